// REST front: request records, routing by method, the usage text, shared
// helpers and the GET routes that answer from the model.
#include "api.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "api_int.h"
#include "object.h"
#include "syslog.h"
#include "vevent.h"

struct api_args *api_starting;

/* ------------------------------------------------------------------ usage text */

static const char help_main[] =
    "Usage:\n"
    "\n"
    "Zelkovas:\n"
    "GET    /zkNode\n"
    "GET    /zkNode/<zkNodeID>\n"
    "PUT    /zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_numa' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_cpupools' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_mregs' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_nws' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_vms' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_mods' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_vifs' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_vbds' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_luns' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'refresh_livepatches' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'reboot' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "       curl -X PUT -d 'host_ctrl=1' http://127.0.0.1:8000/zkNode/<zkNodeID>\n"
    "\n"
    "Virtual networks:\n"
    "GET    /zkNode/<zkNodeID>/vNet\n"
    "GET    /zkNode/<zkNodeID>/vNet/<vNetID>\n"
    "POST   /zkNode/<zkNodeID>/vNet/<vNetID>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vNetID>\n"
    "       curl -X PUT -d 'dedicated_set' http://127.0.0.1:8000/zkNode/<zkNodeID>/vNet/<vNetID>\n"
    "       curl -X PUT -d 'dedicated_unset' http://127.0.0.1:8000/zkNode/<zkNodeID>/vNet/<vNetID>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vNetID>/filter/<filter>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vNetID>/physnetif/<netif>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vNetID>/rmphysnetif/<netif>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vNetID>/sfcnetif/<netif>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vNetID>/sfc/<enable|disable>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vNetID>/macMasking/<enable|disable>\n"
    "DELETE /zkNode/<zkNodeID>/vNet/<vNetID>\n"
    "\n"
    "NUMA nodes:\n"
    "GET    /zkNode/<zkNodeID>/Node\n"
    "GET    /zkNode/<zkNodeID>/Node/<numaNodeID>\n"
    "\n"
    "CPU pools:\n"
    "GET    /zkNode/<zkNodeID>/cpuPool\n"
    "GET    /zkNode/<zkNodeID>/cpuPool/<cpuPoolID>\n"
    "POST   /zkNode/<zkNodeID>/cpuPool\n"
    "PUT    /zkNode/<zkNodeID>/cpuPool/<cpuPoolID>\n"
    "       curl -X PUT -d 'addcpu 2-5' http://127.0.0.1:8000/zkNode/<zkNodeID>/cpuPool/<cpuPoolID>\n"
    "       curl -X PUT -d 'rmcpu 2-5' http://127.0.0.1:8000/zkNode/<zkNodeID>/cpuPool/<cpuPoolID>\n"
    "DELETE /zkNode/<zkNodeID>/cpuPool/<cpuPoolID>\n"
    "\n"
    "RDMA:\n"
    "GET    /zkNode/<zkNodeID>/RDMA\n"
    "GET    /zkNode/<zkNodeID>/RDMA/localExported/<memreg_id>\n"
    "GET    /zkNode/<zkNodeID>/RDMA/remoteAccessed/<memreg_id>\n"
    "POST   /zkNode/<zkNodeID>/RDMA/localExported\n"
    "       curl -X POST -d '0x200000' http://127.0.0.1:8000/zkNode/<zkNodeID>/RDMA/localExported\n"
    "POST   /zkNode/<zkNodeID>/RDMA/remoteAccessed\n"
    "       curl -X POST -d '1b 7f0000000000 200000' http://127.0.0.1:8000/zkNode/<zkNodeID>/RDMA/remoteAccessed\n"
    "DELETE /zkNode/<zkNodeID>/RDMA/localExported/<memreg_id>\n"
    "DELETE /zkNode/<zkNodeID>/RDMA/remoteAccessed/<memreg_id>\n"
    "\n"
    "Virtual machines:\n"
    "GET    /zkNode/<zkNodeID>/VM\n"
    "GET    /zkNode/<zkNodeID>/VM/<VMID>\n"
    "POST   /zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X POST -d '1 -1 512 1024 2 0 pv console=hvc0' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "PUT    /zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'pause' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'unpause' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'reboot' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'shutdown' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'setdc 3' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'addvif 7 02:00:0a:1b:2c:3d' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'addvbd <vbMapID> xvda1 disk 0 w' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'addvbd2 xvda2 0 8 16' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'delvif 3' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'delvbd 51713' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'disconnectvif 3' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'disconnectvbd 51713' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'cpupool 3' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'vcpupin 0 2' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'vcpuunpin 0' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'refresh_vcpuinfo' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "       curl -X PUT -d 'settarget 1024' http://127.0.0.1:8000/zkNode/<zkNodeID>/VM/<VMID>\n"
    "DELETE /zkNode/<zkNodeID>/VM/<VMID>\n"
    "\n"
    "Multiboot modules:\n"
    "GET    /zkNode/<zkNodeID>/Mod\n"
    "GET    /zkNode/<zkNodeID>/Mod/<ModIdx>\n"
    "POST   /zkNode/<zkNodeID>/Mod\n"
    "       curl -X POST -d 'kernel 0x100000 0x200000 console=hvc0' http://127.0.0.1:8000/zkNode/<zkNodeID>/Mod\n"
    "DELETE /zkNode/<zkNodeID>/Mod/<ModIdx>\n"
    "\n"
    "Storage LUNs:\n"
    "GET    /zkNode/<zkNodeID>/LUN\n"
    "GET    /zkNode/<zkNodeID>/LUN/<LUNID>\n"
    "POST   /zkNode/<zkNodeID>/LUN\n"
    "       curl -X POST -d '1a 7 0 2097152 16 02:00:00:00:04:05 0' http://127.0.0.1:8000/zkNode/<zkNodeID>/LUN\n"
    "POST   /zkNode/<zkNodeID>/LUN/<LUNID>\n"
    "PUT    /zkNode/<zkNodeID>/LUN/<LUNID>\n"
    "       curl -X PUT -d 'destroy <LUNID>' http://127.0.0.1:8000/zkNode/<zkNodeID>/LUN/<LUNID>\n"
    "DELETE /zkNode/<zkNodeID>/LUN/<LUNID>\n"
    "GET    /zkNode/<zkNodeID>/vbMap\n"
    "GET    /zkNode/<zkNodeID>/vbMap/<vbMapID>\n"
    "POST   /zkNode/<zkNodeID>/vbMap/<vbMapID>\n"
    "       curl -X POST -d 'mirror,2097152,1,deadbeef0004ff94,aoe' "
    "http://127.0.0.1:8000/zkNode/<zkNodeID>/vbMap/<vbMapID>\n"
    "DELETE /zkNode/<zkNodeID>/vbMap/<vbMapID>\n"
    "\n";

static const char help_livepatch[] =
    "Livepatches:\n"
    "GET    /zkNode/<zkNodeID>/livepatch\n"
    "GET    /zkNode/<zkNodeID>/livepatch/<name>\n"
    "POST   /zkNode/<zkNodeID>/livepatch/<name>\n"
    "       curl -X POST -d '3f' http://127.0.0.1:8000/zkNode/<zkNodeID>/livepatch/<name>\n"
    "PUT    /zkNode/<zkNodeID>/livepatch/<name>\n"
    "       curl -X PUT -d 'apply 5000' http://127.0.0.1:8000/zkNode/<zkNodeID>/livepatch/<name>\n"
    "       curl -X PUT -d 'revert 5000' http://127.0.0.1:8000/zkNode/<zkNodeID>/livepatch/<name>\n"
    "       curl -X PUT -d 'replace 5000' http://127.0.0.1:8000/zkNode/<zkNodeID>/livepatch/<name>\n"
    "DELETE /zkNode/<zkNodeID>/livepatch/<name>\n"
    "       curl -X DELETE -d '5000' http://127.0.0.1:8000/zkNode/<zkNodeID>/livepatch/<name>\n"
    "\n";

// The vNet routes in this text reach a VLAN network by adding 2^63 to its number, so VLAN 5 is
// written as 9223372036854775813.
static const char help_vlan[] =
    "VLAN networks:\n"
    "GET    /zkNode/<zkNodeID>/vLan\n"
    "GET    /zkNode/<zkNodeID>/vLan/<vlanid>\n"
    "POST   /zkNode/<zkNodeID>/vLan/<vlanid>\n"
    "PUT    /zkNode/<zkNodeID>/vLan/<vlanid>\n"
    "       curl -X PUT -d 'addphysnetif 2' http://127.0.0.1:8000/zkNode/<zkNodeID>/vLan/<vlanid>\n"
    "       curl -X PUT -d 'addsfcnetif 2' http://127.0.0.1:8000/zkNode/<zkNodeID>/vLan/<vlanid>\n"
    "       curl -X PUT -d 'rmphysnetif 2' http://127.0.0.1:8000/zkNode/<zkNodeID>/vLan/<vlanid>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vlanid + 2^63>/physnetif/<netif>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vlanid + 2^63>/rmphysnetif/<netif>\n"
    "PUT    /zkNode/<zkNodeID>/vNet/<vlanid + 2^63>/sfcnetif/<netif>\n"
    "DELETE /zkNode/<zkNodeID>/vLan/<vlanid>\n";

// Answers without an api_args record, so the helpers that reply and free one do not apply here,
// and the failure reply is written out by hand.
void api_help_cb(struct evhttp_request *req, void *arg)
{
	struct evbuffer *evb = evbuffer_new();
	if (evb == NULL) {
		evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
		evhttp_send_reply(req, 500, "ERROR", NULL);
		return;
	}
	// The texts are passed as arguments and not as the format, so a percent sign added to one of
	// them would be printed as it stands.
	evbuffer_add_printf(evb, "%s%s%s\n", help_main, help_livepatch, help_vlan);
	evhttp_send_reply(req, 200, "OK", evb);
	// Sending moves the contents out of the buffer but leaves the buffer itself with the caller.
	evbuffer_free(evb);
}

/* ------------------------------------------------------------------ records and answers */

void api_args_free(struct api_args *a)
{
	if (a == NULL)
		return;
	free(a->ary);
	free(a->uri);
	free(a);
}

// evhttp_add_header appends without looking for an existing entry, so the search keeps a reply
// from carrying two Connection headers.
static void add_close(struct evhttp_request *req)
{
	struct evkeyvalq *h = evhttp_request_get_output_headers(req);
	if (evhttp_find_header(h, "Connection") == NULL)
		evhttp_add_header(h, "Connection", "close");
}

// Ends the request: it sends an empty reply with the code and frees the record. The caller must
// not touch a afterwards, nor answer a second time.
void api_fail(struct api_args *a, int code, const char *reason)
{
	add_close(a->req);
	evhttp_send_reply(a->req, code, reason, NULL);
	api_args_free(a);
}

// Takes over the caller's reference to root and drops it on success and failure alike. A return of
// -1 means that nothing has been sent, so the caller still owes an answer. The record a is not
// freed in either case.
int api_send_json(struct api_args *a, json_t *root, int close)
{
	char *text = json_dumps(root, JSON_INDENT(4));
	// The text is a separate allocation, so the tree can go before the result is checked, and one
	// release covers each way out.
	json_decref(root);
	if (text == NULL) {
		log_error("json_dumps()");
		return -1;
	}
	struct evbuffer *evb = evbuffer_new();
	if (evb == NULL) {
		log_error("evbuffer_new()");
		free(text);
		return -1;
	}
	evbuffer_add_printf(evb, "%s\n", text);
	free(text);
	api_send_body(a, evb, close);
	evbuffer_free(evb);
	return 0;
}

// Frees neither a nor evb; both stay with the caller, though the buffer has been emptied by the
// send.
void api_send_body(struct api_args *a, struct evbuffer *evb, int close)
{
	if (close)
		add_close(a->req);
	evhttp_send_reply(a->req, 200, "OK", evb);
}

// Returns a copy of the request body that the caller frees. NULL means that the request has
// already been answered with 500, so the caller just returns. An empty body gives an empty string,
// not NULL. fn is the caller's name, so that the log lines appear under it.
char *api_body(struct api_args *a, const char *fn)
{
	struct evbuffer *evb = evhttp_request_get_input_buffer(a->req);
	if (evb == NULL) {
		api_500(a);
		return NULL;
	}
	size_t len = evbuffer_get_length(evb);
	log_debug_fn(fn, "evb=%p, len=%zu", (void *)evb, len);
	char *body = (char *)malloc(len + 1);
	if (body == NULL) {
		log_error_fn(fn, "malloc(%zu): %s", len + 1, strerror(errno));
		api_500(a);
		return NULL;
	}
	// Copying leaves the input buffer as it was, so the body can be read again. A failed copy ends
	// as an empty string. The extra byte allocated above holds the terminator.
	ev_ssize_t n = evbuffer_copyout(evb, body, len);
	body[n < 0 ? 0 : n] = '\0';
	return body;
}

// Cuts the next word out of the text in place and moves *cur behind it. "addcpu 2-5\n" gives
// "addcpu", then "2-5", then NULL. Just space and newline separate words; a tab or carriage return
// stays inside one. The words point into the caller's buffer and are valid as long as it is.
char *api_token(char **cur)
{
	char *s = *cur;
	while (*s == ' ' || *s == '\n')
		s++;
	// The cursor is left on the terminator, so further calls keep returning NULL.
	if (*s == '\0') {
		*cur = s;
		return NULL;
	}
	char *t = s;
	while (*s != '\0' && *s != ' ' && *s != '\n')
		s++;
	// Steps over the separator after replacing it, but not over the terminator of the whole text,
	// which would send the next call beyond the buffer.
	if (*s != '\0')
		*s++ = '\0';
	*cur = s;
	return t;
}

// Refuses control characters, space and DEL, and a comma when asked to: "xvda1,w" passes with
// comma 0 and fails with comma 1. The bytes are read as unsigned, because with a signed char those
// from 0x80 up would be negative and be refused as control characters. An empty string passes.
int api_payload_word_ok(const char *s, int comma)
{
	for (const unsigned char *p = (const unsigned char *)s; *p; p++)
		if (*p <= ' ' || *p == 0x7f || (comma && *p == ','))
			return 0;
	return 1;
}

/* ------------------------------------------------------------------ parameters */

struct zknode *api_node(const char *seg, int lead)
{
	unsigned long long id;
	int rc = lead ? num_lead_u(seg, 16, UINT32_MAX, &id) : num_whole_u(seg, 16, UINT32_MAX, &id);
	if (rc < 0)
		return NULL;
	return zknode_lookup(Zelkovas, (uint32_t)id);
}

// Reads segment 1 without a check, so the request must have at least two segments; the bounds in
// change_routes guarantee that for the changing routes. On NULL the 404 has been sent and the
// caller just returns.
struct zknode *api_node_or_404(struct api_args *a, int lead)
{
	struct zknode *node = api_node(a->ary[1], lead);
	if (node == NULL)
		api_404(a);
	return node;
}

/* ------------------------------------------------------------------ transactions */

struct transaction *api_txn(struct api_args *a, struct zknode *node, void (*cb)(struct transaction *))
{
	a->zknode_id = node->id;
	struct transaction *t = transaction_alloc();
	if (t == NULL) {
		api_500(a);
		return NULL;
	}
	t->api_cb = cb;
	t->api_data.ptr = a;
	return t;
}

// Settles ownership after an attempt to send. On success nothing happens here, and a stays
// attached for the callback. On failure the transaction is freed and the request answered, so the
// handler must use neither of them again.
void api_txn_sent(struct api_args *a, struct transaction *t, int rc)
{
	if (rc < 0) {
		// Detached first, so that freeing the transaction cannot reach the record, which api_500
		// still needs.
		t->api_data.ptr = NULL;
		transaction_free(t);
		api_500(a);
	}
}

/* ------------------------------------------------------------------ the front */

static struct api_args *uri_parse(const char *target)
{
	static const char *const fn = "uri_parse";
	struct api_args *a = (struct api_args *)calloc(1, sizeof(*a));
	if (a == NULL) {
		log_error_fn(fn, "malloc(%zu): %s", sizeof(*a), strerror(errno));
		return NULL;
	}
	if ((a->uri = strdup(target)) == NULL) {
		log_error_fn(fn, "strdup(%s): %s", target, strerror(errno));
		free(a);
		return NULL;
	}
	size_t n = 0;
	char *save = NULL;
	// strtok_r writes terminators into the string, so this pass ruins the copy and the second pass
	// needs a fresh one.
	for (char *s = strtok_r(a->uri, "/", &save); s != NULL; s = strtok_r(NULL, "/", &save))
		n++;
	// An empty target or a bare "/" returns a valid record with len 0 and no array. api_cb must
	// test for this before it reads ary[0].
	if (n == 0)
		return a;
	free(a->uri);
	a->uri = NULL;
	a->ary = (char **)calloc(n, sizeof(char *));
	if (a->ary == NULL) {
		log_error_fn(fn, "malloc(%zu): %s", n * sizeof(char *), strerror(errno));
		free(a);
		return NULL;
	}
	if ((a->uri = strdup(target)) == NULL) {
		log_error_fn(fn, "strdup(%s): %s", target, strerror(errno));
		free(a->ary);
		free(a);
		return NULL;
	}
	save = NULL;
	for (char *s = strtok_r(a->uri, "/", &save); s != NULL && a->len < n; s = strtok_r(NULL, "/", &save)) {
		log_debug_fn(fn, "args[%zu]=%s", a->len, s);
		// The segment is not copied; it points into a->uri, which has to live as long as the
		// array.
		a->ary[a->len++] = s;
	}
	log_debug_fn(fn, "HTTP REQUEST %s", target);
	return a;
}

/* The routes that change a node: POST, PUT and DELETE under /zkNode/<zkNodeID>. A
 * route matches when segment 2 is its word (none: the node itself, two segments),
 * the number of segments is within its bounds and, where it names one, segment 3 is
 * its sub-word. A request that matches none is answered 500 by the caller. */
struct change_route {
	enum evhttp_cmd_type method;
	const char *word;
	size_t min_len, max_len;
	const char *sub;
	void (*handler)(struct api_args *);
};

// The first matching row wins. POST on LUN takes 3 or 4 segments, as the LUN ID is optional there.
// PUT on vNet has no upper bound, since its actions add segments: /zkNode/1b/vNet/5/sfc/enable has
// six. Both RDMA sub-words share one DELETE handler, while each has its own for POST.
static const struct change_route change_routes[] = {
    {EVHTTP_REQ_POST, "vNet", 4, 4, NULL, zkNode_vNet_POST},
    {EVHTTP_REQ_POST, "vLan", 4, 4, NULL, zkNode_vLan_POST},
    {EVHTTP_REQ_POST, "VM", 4, 4, NULL, zkNode_VM_POST},
    {EVHTTP_REQ_POST, "LUN", 3, 4, NULL, zkNode_LUN_POST},
    {EVHTTP_REQ_POST, "vbMap", 4, 4, NULL, zkNode_vbMap_POST},
    {EVHTTP_REQ_POST, "cpuPool", 3, 3, NULL, zkNode_cpuPool_POST},
    {EVHTTP_REQ_POST, "RDMA", 4, 4, "localExported", zkNode_RDMAlocalExported_POST},
    {EVHTTP_REQ_POST, "RDMA", 4, 4, "remoteAccessed", zkNode_RDMAremoteAccessed_POST},
    {EVHTTP_REQ_POST, "Mod", 3, 3, NULL, zkNode_Mod_POST},
    {EVHTTP_REQ_POST, "livepatch", 4, 4, NULL, zkNode_livepatch_POST},

    {EVHTTP_REQ_PUT, NULL, 2, 2, NULL, zkNode_PUT},
    {EVHTTP_REQ_PUT, "vNet", 4, SIZE_MAX, NULL, zkNode_vNet_PUT},
    {EVHTTP_REQ_PUT, "cpuPool", 4, 4, NULL, zkNode_cpuPool_PUT},
    {EVHTTP_REQ_PUT, "VM", 4, 4, NULL, zkNode_VM_PUT},
    {EVHTTP_REQ_PUT, "LUN", 4, 4, NULL, zkNode_LUN_PUT},
    {EVHTTP_REQ_PUT, "vLan", 4, 4, NULL, zkNode_vLan_PUT},
    {EVHTTP_REQ_PUT, "livepatch", 4, 4, NULL, zkNode_livepatch_PUT},

    {EVHTTP_REQ_DELETE, "vNet", 4, 4, NULL, zkNode_vNet_DELETE},
    {EVHTTP_REQ_DELETE, "vLan", 4, 4, NULL, zkNode_vLan_DELETE},
    {EVHTTP_REQ_DELETE, "VM", 4, 4, NULL, zkNode_VM_DELETE},
    {EVHTTP_REQ_DELETE, "LUN", 4, 4, NULL, zkNode_LUN_DELETE},
    {EVHTTP_REQ_DELETE, "vbMap", 4, 4, NULL, zkNode_vbMap_DELETE},
    {EVHTTP_REQ_DELETE, "cpuPool", 4, 4, NULL, zkNode_cpuPool_DELETE},
    {EVHTTP_REQ_DELETE, "RDMA", 5, 5, "localExported", zkNode_RDMA_DELETE},
    {EVHTTP_REQ_DELETE, "RDMA", 5, 5, "remoteAccessed", zkNode_RDMA_DELETE},
    {EVHTTP_REQ_DELETE, "Mod", 4, 4, NULL, zkNode_Mod_DELETE},
    {EVHTTP_REQ_DELETE, "livepatch", 4, 4, NULL, zkNode_livepatch_DELETE},
};

static int change_route_matches(const struct change_route &r, const struct api_args *a)
{
	// This row is for the node itself, so there is no segment 2 to compare.
	if (r.word == NULL)
		return a->len >= r.min_len && a->len <= r.max_len;
	// The length test stands first because a request with two segments has no ary[2].
	if (a->len < 3 || strcmp(a->ary[2], r.word) != 0 || a->len < r.min_len || a->len > r.max_len)
		return 0;
	return r.sub == NULL || strcmp(a->ary[3], r.sub) == 0;
}

/* Runs the route of a changing request; -1 when none matches (nothing answered). */
static int api_args_dispatch_change(struct api_args *a, enum evhttp_cmd_type method)
{
	// Segment 0 exists here, as api_cb has already turned away requests without segments.
	if (strcmp(a->ary[0], "zkNode") != 0)
		return -1;
	for (const struct change_route &r : change_routes) {
		if (r.method == method && change_route_matches(r, a)) {
			// The handler takes over the record and may have answered and freed it, so nothing may
			// read a after this call. The return value 0 says that a route was found, not that the
			// change succeeded.
			r.handler(a);
			return 0;
		}
	}
	return -1;
}

// Handles the requests that have no callback of their own. It builds the record, picks the
// dispatcher by method and answers 500 when no route took the request. Methods other than GET,
// POST, PUT and DELETE end the same way.
void api_cb(struct evhttp_request *req, void *arg)
{
	const char *target = evhttp_request_get_uri(req);
	struct api_args *a = uri_parse(target != NULL ? target : "");
	if (a == NULL) {
		// There is no record to hand to api_500 at this point, so the reply is sent directly.
		evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
		evhttp_send_reply(req, 500, "ERROR", NULL);
		return;
	}
	// Must be set before the first possible api_500, which replies through this request.
	a->req = req;
	if (a->len == 0) {
		api_500(a);
		return;
	}
	enum evhttp_cmd_type method = evhttp_request_get_command(req);
	int rc;
	switch (method) {
	case EVHTTP_REQ_GET:
		rc = api_args_dispatch_get(a);
		break;
	case EVHTTP_REQ_POST:
	case EVHTTP_REQ_PUT:
	case EVHTTP_REQ_DELETE:
		rc = api_args_dispatch_change(a, method);
		break;
	default:
		rc = -1;
		break;
	}
	// A negative result promises that nothing was answered and that the record is still held here.
	// After 0 it may be gone already, so it is not touched.
	if (rc < 0)
		api_500(a);
}

// "/help" gets its own callback, and the general one receives the paths that have none. A new
// fixed path would be registered here; routes below /zkNode belong in the dispatchers.
int api_module_setup(void)
{
	vevhttp_set_cb("/help", api_help_cb, NULL);
	vevhttp_set_gencb(api_cb, NULL);
	return 0;
}

void api_module_teardown(void) {}
