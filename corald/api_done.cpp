// Completions of the changing routes: answer the REST call once the node has
// replied (or the request timed out), then refresh what the change touched.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <event2/buffer.h>
#include <event2/http.h>

#include "api_int.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"
#include "zkhmac.h"
#include <endian.h>
#include <stdarg.h>

// Offset at which the reply's text begins; the byte at ZK_HDR_STATUS is the node's status, where
// zero means success.
#define ZK_HDR_LEN 80
#define ZK_HDR_STATUS 16

// ORDER_A needs the node: it is looked up first, a missing one gives 500, and the follow-up runs
// before the answer is sent. ORDER_B answers first, and a missing node merely skips the follow-up.
enum order { ORDER_A, ORDER_B };

/* The reply fragment with the lowest offset of the first acknowledged packet. */
static struct rawbuf *first_fragment(struct transaction *t)
{
	// -1 asks the tree macro for its minimum, the leftmost entry. NULL comes back when no packet
	// was acknowledged or it has no fragments.
	struct packet *pkt = TAILQ_FIRST(&t->pkts_acked);
	return pkt == NULL ? NULL : rawbuf_tree_RB_MINMAX(&pkt->rbufs, -1);
}

static const char *reply_text(struct rawbuf *rb)
{
	// A reply that is no longer than the header yields an empty string, so callers can parse the
	// result without a null check.
	return rb != NULL && rb->size > ZK_HDR_LEN ? (const char *)rb->data + ZK_HDR_LEN : "";
}

/* Steps shared by every completion up to the node's status. The record is taken
 * out of the transaction; NULL when the answer (504 or 500) has been sent. */
static struct api_args *take(struct transaction *t, const char *fn)
{
	// Clearing the pointer moves the record to this function, so freeing the transaction
	// afterwards cannot reach it. The transaction itself stays with the caller, which frees it on
	// both results.
	struct api_args *a = (struct api_args *)t->api_data.ptr;
	t->api_data.ptr = NULL;
	if (a == NULL)
		return NULL;
	// The timeout is tested before the reply is looked at, since there may be no acknowledged
	// packet at all.
	if (t->flags & TXN_F_TIMEDOUT) {
		api_fail(a, 504, "TIMEOUT");
		return NULL;
	}
	struct rawbuf *rb = first_fragment(t);
	// A missing reply, or one too short to contain the status byte, counts as a failure and is
	// logged as status=0.
	if (rb == NULL || rb->size <= ZK_HDR_STATUS || rb->data[ZK_HDR_STATUS] != 0) {
		unsigned long long tag = 0;
		if (rb != NULL && rb->size >= ZKPKT_HDR_LEN) {
			uint64_t le;
			// The tag is copied out byte by byte because the buffer need not be aligned for a
			// 64-bit read, and it is little-endian on the wire.
			memcpy(&le, rb->data + offsetof(struct zkpkt, hdr) + offsetof(struct zkmgt_hdr, tag), 8);
			tag = le64toh(le);
		}
		log_error_fn(fn, "zk returned status=%u tag=%#llx",
			     rb != NULL && rb->size > ZK_HDR_STATUS ? rb->data[ZK_HDR_STATUS] : 0u, tag);
		api_500(a);
		return NULL;
	}
	return a;
}

static void finish(struct transaction *t, struct api_args *a)
{
	// For the success path only, where the answer was sent directly; the error paths hand the
	// record to api_500 or api_fail and do not use it again.
	transaction_free(t);
	api_args_free(a);
}

static void add_location(struct api_args *a, const std::string &loc)
{
	// An empty string means no Location header, which is how the DELETE completions and a failed
	// fmt leave it out.
	if (!loc.empty())
		evhttp_add_header(evhttp_request_get_output_headers(a->req), "Location", loc.c_str());
}

static std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
static std::string fmt(const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	char *s = NULL;
	int n = vasprintf(&s, f, ap);
	va_end(ap);
	// A formatting failure gives an empty string; otherwise the text is copied, so the allocated
	// buffer can be freed right away.
	std::string out = n < 0 ? std::string() : std::string(s, (size_t)n);
	free(s);
	return out;
}

/* The common pattern: success code, order, Location, follow-ups. */
static void complete(struct transaction *t, const char *fn, int code, enum order order, const std::string &loc,
		     void (*followup)(struct zknode *, struct api_args *))
{
	// loc was built by the caller beforehand, because take empties the pointer that the path
	// segments are read through.
	struct api_args *a = take(t, fn);
	if (a == NULL) {
		transaction_free(t);
		return;
	}
	if (order == ORDER_A) {
		struct zknode *node = zknode_lookup(Zelkovas, a->zknode_id);
		if (node == NULL) {
			api_500(a);
			transaction_free(t);
			return;
		}
		if (followup != NULL)
			followup(node, a);
		add_location(a, loc);
		evhttp_send_reply(a->req, code, "OK", NULL);
	} else {
		add_location(a, loc);
		evhttp_send_reply(a->req, code, "OK", NULL);
		struct zknode *node = zknode_lookup(Zelkovas, a->zknode_id);
		// The request has been answered by now, so a follow-up may use the path segments, which
		// live in the record's own copy of the target, but not a->req.
		if (node != NULL && followup != NULL)
			followup(node, a);
	}
	finish(t, a);
}

static struct api_args *args_of(struct transaction *t) { return (struct api_args *)t->api_data.ptr; }
// Returns an empty string for a null record or a missing segment, so the completions can format a
// Location before take has checked the record.
static const char *seg(struct api_args *a, size_t i) { return a != NULL && i < a->len ? a->ary[i] : ""; }

/* ---- follow-ups ---- */

static void fu_nw(struct zknode *n, struct api_args *) { object_node_nw_list(n, NULL, NULL); }
static void fu_vm_numa(struct zknode *n, struct api_args *)
{
	object_node_vm_list(n, NULL, NULL);
	object_node_info_numa(n, NULL, NULL);
}
static void fu_lun(struct zknode *n, struct api_args *) { object_node_lun_list(n, NULL, NULL); }
static void fu_pool(struct zknode *n, struct api_args *) { object_node_cpupool_list(n, NULL, NULL); }
static void fu_mreg(struct zknode *n, struct api_args *) { object_node_mreg_list(n, NULL, NULL); }
static void fu_mod(struct zknode *n, struct api_args *) { object_node_mod_list(n, NULL, NULL); }
static void fu_lp(struct zknode *n, struct api_args *) { object_node_livepatch_list(n, NULL, NULL); }

static bool netid_is_vlan(struct api_args *a)
{
	unsigned long long id = 0;
	num_whole_u(seg(a, 3), 10, UINT64_MAX, &id);
	// Network ids from ZKNET_VLAN_BIT upwards count as VLANs; the two vNet follow-ups branch on
	// this.
	return id >= ZKNET_VLAN_BIT;
}

static void fu_vnet_post(struct zknode *n, struct api_args *a)
{
	// A network that is not a VLAN is advertised as well; the network list is refreshed in both
	// cases.
	if (!netid_is_vlan(a))
		packet_zk_advertise(n);
	object_node_nw_list(n, NULL, NULL);
}

static void fu_vnet_delete(struct zknode *n, struct api_args *a)
{
	// Here it is one or the other: a VLAN refreshes the list, another network is only advertised.
	if (netid_is_vlan(a))
		object_node_nw_list(n, NULL, NULL);
	else
		packet_zk_advertise(n);
}

/* ---- the node PUT, called by the list, reboot or control completion ---- */

void zkNode_PUT_cb(struct transaction *t)
{
	// Unlike the other completions this one does not free t, since it runs inside another
	// completion. It also judges success by api_data.status and not by the status byte of a reply.
	struct api_args *a = args_of(t);
	t->api_data.ptr = NULL;
	if (a == NULL)
		return;
	// The completion was entered while the starter was still sending. Clearing api_starting tells
	// the starter that the record has been used up.
	if (a == api_starting) {
		/* the starter could not send the request */
		api_starting = NULL;
		api_500(a);
		return;
	}
	if (t->flags & TXN_F_TIMEDOUT) {
		api_fail(a, 504, "TIMEOUT");
		return;
	}
	if ((int32_t)t->api_data.status != 0) {
		api_500(a);
		return;
	}
	struct zknode *node = zknode_lookup(Zelkovas, a->zknode_id);
	if (node == NULL) {
		api_500(a);
		return;
	}
	packet_zk_advertise(node);
	evhttp_send_reply(a->req, 201, "OK", NULL);
	api_args_free(a);
}

/* ---- networks ---- */

void zkNode_vNet_POST_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_A, fmt("/zkNode/%s/vNet/%s", seg(a, 1), seg(a, 3)), fu_vnet_post);
}

void zkNode_vLan_POST_cb(struct transaction *t)
{
	// Segment 2 is taken from the request, so the Location repeats the route word that the client
	// used.
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_A, fmt("/zkNode/%s/%s/%s", seg(a, 1), seg(a, 2), seg(a, 3)), fu_nw);
}

void zkNode_vNet_PUT_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_A, fmt("/zkNode/%s/vNet/%s", seg(a, 1), seg(a, 3)), fu_nw);
}

void zkNode_vLan_PUT_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_A, fmt("/zkNode/%s/%s/%s", seg(a, 1), seg(a, 2), seg(a, 3)), fu_nw);
}

void zkNode_vNet_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_A, "", fu_vnet_delete); }
void zkNode_vLan_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_A, "", fu_nw); }

/* ---- VMs ---- */

void zkNode_VM_POST_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_A, fmt("/zkNode/%s/VM/%s", seg(a, 1), seg(a, 3)), fu_vm_numa);
}

void zkNode_VM_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_B, "", fu_vm_numa); }

static void fu_vm_put(struct zknode *n, struct api_args *a)
{
	if (a->flags & VMPUT_F_VMLIST)
		object_node_vm_list(n, NULL, NULL);
	if (a->flags & VMPUT_F_VIFLIST)
		object_node_vif_list(n, NULL, NULL);
	if (a->flags & VMPUT_F_VBDLIST)
		object_node_vbd_refresh(n);
	if (a->flags & VMPUT_F_CPUPOOLLIST)
		object_node_cpupool_list(n, NULL, NULL);
	// The VM is looked up again by name because it may have disappeared while the request was in
	// flight; then there is nothing to refresh.
	if (a->flags & VMPUT_F_VCPUINFO) {
		struct vmachine *vm = vm_lookup(n, seg(a, 3));
		if (vm != NULL)
			object_node_vcpuinfo(n, vm);
	}
}

void zkNode_VM_PUT_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	std::string loc;
	// On a timeout there is no reply to read the id from, so loc stays empty and complete sends
	// the 504.
	if (a != NULL && (a->flags & VMPUT_F_LOCATION) && !(t->flags & TXN_F_TIMEDOUT)) {
		/* the reply text is the new interface's id: keep the leading visible
		 * characters, so that no line break of the node's text reaches the header */
		std::string id;
		for (const char *p = reply_text(first_fragment(t)); *p > ' ' && *p < 0x7f; p++)
			id += *p;
		loc = fmt("/zkNode/%s/VM/%s/VIF/%s", seg(a, 1), seg(a, 3), id.c_str());
	}
	complete(t, __func__, 204, ORDER_B, loc, fu_vm_put);
}

/* ---- storage ---- */

void zkNode_LUN_POST_cb(struct transaction *t)
{
	// aux is read directly here, so the null record needs its own test; seg covers that case only
	// for path segments.
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_B,
		 a != NULL ? fmt("/zkNode/%s/LUN/%llx", seg(a, 1), (unsigned long long)a->aux.lun_id) : "", fu_lun);
}

void zkNode_LUN_PUT_cb(struct transaction *t) { complete(t, __func__, 201, ORDER_B, "", fu_lun); }
void zkNode_LUN_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_B, "", fu_lun); }

void zkNode_vbMap_POST_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_B, fmt("/zkNode/%s/vbMap/%s", seg(a, 1), seg(a, 3)), fu_lun);
}

void zkNode_vbMap_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_B, "", fu_lun); }

/* ---- CPU pools, memory regions, modules: some read the new id from the reply ---- */

/* The reply's leading number (after white space) of base, or -1. */
static int reply_number(struct transaction *t, int base, int is_signed, long long *out)
{
	const char *text = reply_text(first_fragment(t));
	const char *p = text;
	// Skips spaces and the range from tab to carriage return, which also covers newline, vertical
	// tab and form feed.
	while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
		p++;
	if (is_signed)
		return num_scan_s(p, base, out);
	unsigned long long v;
	// A leading minus is refused up front, so negative text is never taken as an unsigned id.
	if (*p == '-' || num_scan_u(p, base, &v) < 0)
		return -1;
	*out = (long long)v;
	return 0;
}

static void complete_with_id(struct transaction *t, const char *fn, int base, const char *locfmt,
			     void (*followup)(struct zknode *, struct api_args *))
{
	long long id;
	// A timeout goes to complete without parsing, and id is then left unset and unused. Otherwise
	// a parsed number becomes the last part of the Location: the text "1f" in base 16 gives id 31,
	// which the %x format prints as 1f again.
	if (t->flags & TXN_F_TIMEDOUT || reply_number(t, base, 0, &id) == 0) {
		struct api_args *a = args_of(t);
		complete(t, fn, 201, ORDER_B,
			 a != NULL && !(t->flags & TXN_F_TIMEDOUT) ? fmt(locfmt, seg(a, 1), (unsigned)id) : "",
			 followup);
		return;
	}
	// No number was found. take answers first if the node reported an error; only a reply with
	// good status but unreadable text gets the log line and the 500 here.
	struct api_args *a = take(t, fn);
	if (a != NULL) {
		log_error_fn(fn, "ptr=%s", reply_text(first_fragment(t)));
		api_500(a);
	}
	transaction_free(t);
}

void zkNode_cpuPool_POST_cb(struct transaction *t)
{
	complete_with_id(t, __func__, 10, "/zkNode/%s/cpuPool/%u", fu_pool);
}

void zkNode_cpuPool_PUT_cb(struct transaction *t) { complete(t, __func__, 204, ORDER_B, "", fu_pool); }
void zkNode_cpuPool_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_B, "", fu_pool); }

void zkNode_RDMAremoteAccessed_POST_cb(struct transaction *t)
{
	complete_with_id(t, __func__, 16, "/zkNode/%s/RDMA/remoteAccessed/%x", fu_mreg);
}

void zkNode_RDMA_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_B, "", fu_mreg); }
void zkNode_Mod_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_B, "", fu_mod); }

/* Order A with a JSON answer: the node first, then the reply parsed, the record
 * found or made, its view sent with 200, then the follow-up. */
static void complete_json(struct transaction *t, const char *fn,
			  int (*build)(json_t *root, struct zknode *node, const char *text),
			  void (*followup)(struct zknode *, struct api_args *))
{
	// text points into the transaction's reply, so t must stay alive until build has run and the
	// parse error has been logged.
	struct api_args *a = take(t, fn);
	if (a == NULL) {
		transaction_free(t);
		return;
	}
	struct zknode *node = zknode_lookup(Zelkovas, a->zknode_id);
	if (node == NULL) {
		api_500(a);
		transaction_free(t);
		return;
	}
	json_t *root = json_object();
	int rc = root == NULL ? -2 : build(root, node, reply_text(first_fragment(t)));
	if (rc == -1)
		log_error_fn(fn, "ptr=%s", reply_text(first_fragment(t)));
	if (rc < 0) {
		// root may be NULL here, when json_object failed; json_decref accepts that.
		json_decref(root);
		api_500(a);
		transaction_free(t);
		return;
	}
	// root is not released here after this call, whatever its result.
	if (api_send_json(a, root, 0) < 0) {
		api_500(a);
		transaction_free(t);
		return;
	}
	followup(node, a);
	finish(t, a);
}

/* -1: the text does not parse; -2: no memory or the view failed. */
static int build_mod(json_t *root, struct zknode *node, const char *text)
{
	long long v;
	// mbmod.idx is a signed 32-bit number, so a value outside that range counts as unparsable and
	// is not narrowed.
	if (num_scan_s(text, 10, &v) < 0 || v < INT32_MIN || v > INT32_MAX)
		return -1;
	struct mbmod *m = mod_lookup(node, (int32_t)v);
	if (m == NULL) {
		// A record is made only if the node has none with this index, so a repeated id reuses the
		// existing one. The index is set before mod_insert.
		if ((m = mod_alloc()) == NULL)
			return -2;
		m->idx = (int32_t)v;
		mod_insert(node, m);
	}
	return zkNode_Mod_JSON_build(root, m) < 0 ? -2 : 0;
}

void zkNode_Mod_POST_cb(struct transaction *t) { complete_json(t, __func__, build_mod, fu_mod); }

static int build_mreg(json_t *root, struct zknode *node, const char *text)
{
	unsigned id;
	unsigned long long size, vaddr;
	// All three numbers are hexadecimal: "1f 1000 7f0000" is region 31 with a size of 4096 bytes
	// at 0x7f0000.
	if (sscanf(text, "%x %llx %llx", &id, &size, &vaddr) != 3)
		return -1;
	struct memregion *m = mreg_lookup(node, id);
	// Address and size from the reply fill only a new record; a region already known keeps its
	// stored values, and those are what the answer shows.
	if (m == NULL) {
		if ((m = mreg_alloc()) == NULL)
			return -2;
		m->id = id;
		m->zk = node->id;
		m->vaddr = vaddr;
		m->size = size;
		mreg_insert(node, m);
	}
	return zkNode_RDMA_JSON_build(root, m) < 0 ? -2 : 0;
}

void zkNode_RDMAlocalExported_POST_cb(struct transaction *t) { complete_json(t, __func__, build_mreg, fu_mreg); }

/* ---- live patches ---- */

void zkNode_livepatch_POST_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_A, fmt("/zkNode/%s/livepatch/%s", seg(a, 1), seg(a, 3)), fu_lp);
}

void zkNode_livepatch_PUT_cb(struct transaction *t)
{
	struct api_args *a = args_of(t);
	complete(t, __func__, 201, ORDER_A, fmt("/zkNode/%s/livepatch/%s", seg(a, 1), seg(a, 3)), fu_lp);
}

void zkNode_livepatch_DELETE_cb(struct transaction *t) { complete(t, __func__, 200, ORDER_A, "", fu_lp); }
