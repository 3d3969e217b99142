// POST routes: create a network, VLAN, VM, vbMap, CPU pool, memory region,
// module or live patch on a node; the completion answers once the node replied.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api_int.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"

// Turns a request into one packet for a node, after checking the path and body against what is
// held for that node. A handler finds the node from a->ary[1], refuses an object that already
// exists where the path names one that can be looked up, and parses the body if the route has one.
// Only then does it open a transaction with its completion callback, so a refused request leaves
// no transaction behind. The result of the packet call goes straight to api_txn_sent, and a NULL
// transaction ends the handler with nothing sent. A handler that gets a body owns it and must free
// it on every path.
void zkNode_vNet_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/vNet/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long id;
	if (node == NULL || num_whole_u(a->ary[3], 10, UINT64_MAX, &id) < 0) {
		api_404(a);
		return;
	}
	if (zknetref_lookup(node, id) != NULL) {
		api_409(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_vNet_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_nw_create(t, node, id));
}

void zkNode_vLan_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/vLan/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 1);
	unsigned long long vlan;
	if (node == NULL || num_lead_u(a->ary[3], 10, UINT64_MAX, &vlan) < 0) {
		api_404(a);
		return;
	}
	// The tagged id, not the bare VLAN number, is used for both the duplicate check and the create
	// packet, so the two must keep using the same value.
	unsigned long long id = vlan | ZKNET_VLAN_BIT;
	if (zknetref_lookup(node, id) != NULL) {
		api_409(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_vLan_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_nw_create(t, node, id));
}

/* One VM body token: NULL after logging "Missing <what>". */
static char *vm_token(char **cur, const char *what)
{
	char *t = api_token(cur);
	// Logged under the handler's name, so the log points at the route and not at this helper.
	if (t == NULL)
		log_error_fn("zkNode_VM_POST", "Missing %s", what);
	return t;
}

void zkNode_VM_POST(struct api_args *a)
{
	static const char *const fn = "zkNode_VM_POST";
	log_debug("POST /zkNode/%s/VM/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	const char *name = a->ary[3];
	// The longest accepted name has VM_NAME_MAX - 1 characters, unlike the vbMap uuid, which may
	// be exactly VBMAP_UUID_MAX long.
	if (strlen(name) > VM_NAME_MAX - 1) {
		log_warn("Wrong VM name %s", name);
		api_500(a);
		return;
	}
	if (vm_lookup(node, name) != NULL) {
		api_409(a);
		return;
	}
	char *body = api_body(a, fn);
	if (body == NULL)
		return;
	/* the six numbers of the body, in order */
	static const struct {
		const char *what, *wrong;
		// Inclusive limits that also make the later narrowing casts lossless. A min of 0
		// additionally marks a field that may not carry a sign.
		long long min, max;
	} nums[6] = {{"kernel idx", "Wrong kernel idx", 0, UINT32_MAX},
		     {"ramdisk idx", "Wrong ramdisk idx", INT32_MIN, INT32_MAX},
		     {"mem", "Wrong mem", 0, UINT32_MAX},
		     {"mem", "Wrong mem", 0, UINT32_MAX},
		     {"vcpus", "Wrong vcpus", 0, UINT32_MAX},
		     {"poolid", "Wrong poolid", INT32_MIN, INT32_MAX}};
	long long v[6];
	char *cur = body, *tok;
	// Stays NULL when a token is missing, because vm_token has already logged that; the exit at
	// bad then adds no second message.
	const char *err = NULL;
	for (int i = 0; i < 6; i++) {
		if ((tok = vm_token(&cur, nums[i].what)) == NULL)
			goto bad;
		// With a min of 0 even "+5" or "-0" is refused, while a poolid of "-1" goes on to the
		// range check.
		if ((*tok == '+' || *tok == '-') && nums[i].min == 0) {
			err = nums[i].wrong;
			goto bad;
		}
		if (num_whole_s(tok, nums[i].min, nums[i].max, &v[i]) < 0) {
			err = nums[i].wrong;
			goto bad;
		}
		/* the kernel must be a module of the node, and so must a ramdisk of 0 or more */
		if (i < 2 && (i == 0 || v[i] >= 0) && (v[i] > INT32_MAX || mod_lookup(node, (int32_t)v[i]) == NULL)) {
			// The INT32_MAX test comes before the cast: a kernel idx of 4294967295 would otherwise
			// be looked up as module -1. A negative ramdisk idx skips the lookup and is sent as it
			// is.
			err = "No such mod";
			goto bad;
		}
	}
	{
		// The inner block keeps these initialised variables out of scope at the bad label, since
		// C++ forbids a goto past their initialisation.
		char *type = vm_token(&cur, "type");
		if (type == NULL)
			goto bad;
		// Whatever follows the type token is sent as the command line. It skips the word check
		// below, so it may contain blanks.
		const char *cmdline = cur;
		/* name and type sit between blank-separated fields of the payload */
		if (!api_payload_word_ok(name, 0) || !api_payload_word_ok(type, 0)) {
			log_warn("refused VM name or type with a blank or control character");
			free(body);
			api_400(a);
			return;
		}
		log_debug("kidx=%u ridx=%d mem=%u max_mem=%u vcpus=%u poolid=%d name=%s type=%s cmdline=%s",
			  (unsigned)v[0], (int)v[1], (unsigned)v[2], (unsigned)v[3], (unsigned)v[4], (int)v[5], name,
			  type, cmdline);
		struct transaction *t = api_txn(a, node, zkNode_VM_POST_cb);
		if (t != NULL)
			api_txn_sent(a, t,
				     packet_vm_create(t, node, (uint32_t)v[0], (int)v[1], (uint32_t)v[2],
						      (uint32_t)v[3], (uint32_t)v[4], (int)v[5], name, type, cmdline));
		// Freed only after the packet call, because cmdline points into body.
		free(body);
		return;
	}
bad:
	if (err != NULL)
		log_error_fn(fn, "%s", err);
	free(body);
	api_500(a);
}

void zkNode_vbMap_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/vbMap/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	const char *uuid = a->ary[3];
	if (strlen(uuid) > VBMAP_UUID_MAX) {
		log_error("Wrong VBMAP uuid");
		api_500(a);
		return;
	}
	if (vbmap_lookup(node, uuid) != NULL) {
		api_409(a);
		return;
	}
	/* the uuid is the first comma-separated field of the payload */
	if (!api_payload_word_ok(uuid, 1)) {
		log_warn("refused vbMap uuid %s with a payload separator", uuid);
		api_400(a);
		return;
	}
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	log_debug("uuid=%s args=%s", uuid, body);
	struct transaction *t = api_txn(a, node, zkNode_vbMap_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_zk_vbmap_create(t, node, uuid, body));
	free(body);
}

void zkNode_cpuPool_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/cpuPool", a->ary[1]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	log_debug("args=%s", body);
	// Can go before the transaction opens, as the packet is built from the node alone.
	free(body);
	struct transaction *t = api_txn(a, node, zkNode_cpuPool_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_cpupool_create(t, node));
}

void zkNode_RDMAlocalExported_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/RDMA/localExported", a->ary[1]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	unsigned long long size;
	// Keeping the result lets one free serve both the failure and the success path.
	int rc = num_scan_u(body, 16, &size);
	free(body);
	if (rc < 0) {
		api_500(a);
		return;
	}
	log_debug("size=%#llx", size);
	struct transaction *t = api_txn(a, node, zkNode_RDMAlocalExported_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_vm_mem_region_alloc(t, node, size));
}

void zkNode_RDMAremoteAccessed_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/RDMA/remoteAccessed", a->ary[1]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	unsigned long long zk, vaddr, size;
	// Reads three hex numbers: "5 1000 2000" gives zk 5, vaddr 0x1000 and size 0x2000. A short
	// body yields fewer than 3 conversions, an empty one EOF, and both end in the 500 below.
	int n = sscanf(body, "%llx %llx %llx", &zk, &vaddr, &size);
	free(body);
	if (n != 3) {
		api_500(a);
		return;
	}
	log_debug("zk_id=%llx mreg_vaddr=%llx size=%#llx", zk, vaddr, size);
	// Must precede the cast to uint32_t, which would turn 100000005 hex into ZK ID 5.
	if (zk > UINT32_MAX) {
		log_error("Wrong ZK ID %llx", zk);
		api_500(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_RDMAremoteAccessed_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_vm_mem_region_register(t, node, (uint32_t)zk, vaddr, size));
}

void zkNode_Mod_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/Mod", a->ary[1]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	char *cur = body;
	// start and size begin as NULL and the chain stops at the first missing token, so a non-NULL
	// size proves that all three were found.
	char *name = api_token(&cur), *start = NULL, *size = NULL;
	unsigned long long vstart, vsize;
	if (name == NULL)
		log_error("Missing modname");
	else if ((start = api_token(&cur)) == NULL)
		log_error("Missing modstart");
	else if ((size = api_token(&cur)) == NULL)
		log_error("Missing modsize");
	// The size test has to come first, as it keeps a NULL start or size away from the number
	// parser. Both are hex, so "2a" means 42.
	if (size == NULL || num_whole_u(start, 16, UINT64_MAX, &vstart) < 0 ||
	    num_whole_u(size, 16, UINT64_MAX, &vsize) < 0) {
		free(body);
		api_500(a);
		return;
	}
	if (!api_payload_word_ok(name, 0)) {
		log_warn("refused module name with a blank or control character");
		free(body);
		api_400(a);
		return;
	}
	log_debug("modname=%s modstart=%#llx modsize=%#llx modcmdline=%s", name, vstart, vsize, cur);
	struct transaction *t = api_txn(a, node, zkNode_Mod_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_mod_add(t, node, name, vstart, vsize, cur));
	// cur, the rest of the body after the size, was passed as the module command line, so body has
	// to outlive the packet call.
	free(body);
}

void zkNode_livepatch_POST(struct api_args *a)
{
	log_debug("POST /zkNode/%s/livepatch/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node_or_404(a, 1);
	if (node == NULL)
		return;
	// Comes from the path, not the body, so it stays usable after the free below.
	const char *name = a->ary[3];
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	unsigned long long v;
	int rc = num_scan_u(body, 16, &v);
	free(body);
	if (rc < 0) {
		api_500(a);
		return;
	}
	unsigned memreg = (unsigned)v;
	// Checked after the body, so a request with both a bad number and a bad name gets 500, not
	// 400.
	if (!api_payload_word_ok(name, 0)) {
		log_warn("refused live patch name with a blank or control character");
		api_400(a);
		return;
	}
	log_debug("livepatch: name=%s memreg=%x", name, memreg);
	struct transaction *t = api_txn(a, node, zkNode_livepatch_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_livepatch_add(t, node, name, memreg));
}
