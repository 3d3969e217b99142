// PUT and DELETE routes: refresh, reboot and control a node; change or remove
// its resources. The completion answers once the node replied.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api_int.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"

/* ---------------------------------------------------------------- node PUT */

typedef void (*starter_fn)(struct zknode *, transaction_cb, void *);

// Maps a command word to the call that starts it. A word without a row here is not an error:
// zkNode_PUT hands it to object_node_control as it stands, so adding a row takes that word away
// from the generic control path.
static const struct {
	const char *cmd;
	starter_fn start;
} node_commands[] = {
    {"refresh_numa", object_node_info_numa},  {"refresh_cpupools", object_node_cpupool_list},
    {"refresh_mregs", object_node_mreg_list}, {"refresh_nws", object_node_nw_list},
    {"refresh_vms", object_node_vm_list},     {"refresh_mods", object_node_mod_list},
    {"refresh_vifs", object_node_vif_list},   {"refresh_vbds", object_node_vbd_list},
    {"refresh_luns", object_node_lun_list},   {"refresh_livepatches", object_node_livepatch_list},
    {"reboot", object_node_reboot},
};

// The first word of the body picks the action. Both ways of starting it pass zkNode_PUT_cb as
// follow-up and the request as its argument, so once an action is started the answer comes from
// there.
void zkNode_PUT(struct api_args *a)
{
	log_debug("PUT /zkNode/%s", a->ary[1]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	char *cur = body;
	char *cmd = api_token(&cur);
	if (cmd == NULL) {
		log_warn("Missing cmd");
		free(body);
		api_500(a);
		return;
	}
	// Stored before the start because the follow-up may run inside that call, and the record must
	// not be touched once the call returns.
	a->zknode_id = node->id;
	starter_fn start = NULL;
	// The loop runs to the end, so of two rows with the same word the last would win. start stays
	// NULL when no row matches.
	for (const auto &c : node_commands)
		if (strcmp(cmd, c.cmd) == 0)
			start = c.start;
	/* A starter that cannot send runs the follow-up at once; zkNode_PUT_cb
	 * recognises the record and answers 500. Nothing may touch the record after
	 * the call: it belongs to the request now. */
	api_starting = a;
	if (start != NULL)
		start(node, zkNode_PUT_cb, a);
	else
		object_node_control(node, zkNode_PUT_cb, a, cmd);
	// The mark covers just the span of the start call, so a follow-up that runs later does not
	// find its record there. The body is freed last because cmd is still in use during the call.
	api_starting = NULL;
	free(body);
}

/* ---------------------------------------------------------------- resource PUTs */

void zkNode_cpuPool_PUT(struct api_args *a)
{
	log_debug("PUT /zkNode/%s/cpuPool/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long id;
	// The tests run left to right, so id is set before the lookup reads it. The UINT32_MAX limit
	// keeps the cast exact: without it 4294967296 would turn into 0 and match pool 0.
	if (node == NULL || num_whole_u(a->ary[3], 10, UINT32_MAX, &id) < 0 ||
	    cpupool_lookup(node, (uint32_t)id) == NULL) {
		api_404(a);
		return;
	}
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	char *cur = body;
	char *cmd = api_token(&cur);
	if (cmd == NULL) {
		log_error("Missing cmd");
		free(body);
		api_500(a);
		return;
	}
	// The CPU list is read just for the two known commands. Another command leaves list NULL and
	// ends in the same 500 as a missing list.
	int add = strcmp(cmd, "addcpu") == 0;
	char *list = (add || strcmp(cmd, "rmcpu") == 0) ? api_token(&cur) : NULL;
	if (list == NULL) {
		free(body);
		api_500(a);
		return;
	}
	// The list is client text that goes into the packet, so it is checked before a transaction
	// exists. A refused list answers 400, a missing one 500.
	if (!api_payload_word_ok(list, 0)) {
		free(body);
		api_400(a);
		return;
	}
	// The transaction has to exist before a packet can be built on it, and the result of the
	// packet call goes straight to api_txn_sent. With NULL nothing is sent, but the body is still
	// freed below.
	struct transaction *t = api_txn(a, node, zkNode_cpuPool_PUT_cb);
	if (t != NULL)
		api_txn_sent(a, t,
			     add ? packet_cpupool_addcpu(t, node, (uint32_t)id, list)
				 : packet_cpupool_rmcpu(t, node, (uint32_t)id, list));
	free(body);
}

// The body is not split into words here: the whole text is the command given to
// packet_lun_control, so it must stay allocated until that call has returned.
void zkNode_LUN_PUT(struct api_args *a)
{
	log_debug("PUT /zkNode/%s/LUN/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	if (node == NULL || lun_lookup(node, a->ary[3]) == NULL) {
		api_404(a);
		return;
	}
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	struct transaction *t = api_txn(a, node, zkNode_LUN_PUT_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_lun_control(t, node, body));
	free(body);
}

void zkNode_vLan_PUT(struct api_args *a)
{
	log_debug("PUT /zkNode/%s/vLan/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 1);
	unsigned long long vlan;
	// The path holds the bare VLAN number, while the model keeps such networks under an id with
	// ZKNET_VLAN_BIT set. Path 5 therefore means network 5 | ZKNET_VLAN_BIT.
	if (node == NULL || num_lead_u(a->ary[3], 10, UINT64_MAX, &vlan) < 0 ||
	    zknetref_lookup(node, vlan | ZKNET_VLAN_BIT) == NULL) {
		api_404(a);
		return;
	}
	unsigned long long id = vlan | ZKNET_VLAN_BIT;
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	// One byte more than the 64 characters that %64s may store, for the terminator.
	char action[65];
	long long netif;
	int n = sscanf(body, "%64s %lld", action, &netif);
	free(body);
	// The builders share one signature, so the action becomes a pointer. NULL stands for each kind
	// of bad body: a missing field, an overlong word or an unknown word, and they share one 500.
	int (*build)(struct transaction *, struct zknode *, unsigned long long, long long) = NULL;
	// n is tested first because action and netif have no defined content unless both fields were
	// read.
	if (n == 2 && strlen(action) <= 63) {
		if (strcmp(action, "addphysnetif") == 0)
			build = packet_add_nw_physnetif;
		else if (strcmp(action, "addsfcnetif") == 0)
			build = packet_set_nw_sfcnetif;
		else if (strcmp(action, "rmphysnetif") == 0)
			build = packet_rm_nw_physnetif;
	}
	if (build == NULL) {
		api_500(a);
		return;
	}
	// Path 5 with the body "addsfcnetif 3" ends in packet_set_nw_sfcnetif with the id 5 |
	// ZKNET_VLAN_BIT and netif 3.
	struct transaction *t = api_txn(a, node, zkNode_vLan_PUT_cb);
	if (t != NULL)
		api_txn_sent(a, t, build(t, node, id, netif));
}

void zkNode_livepatch_PUT(struct api_args *a)
{
	log_debug("PUT /zkNode/%s/livepatch/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 1);
	struct livepatch *lp = node == NULL ? NULL : livepatch_lookup(node, a->ary[3]);
	if (lp == NULL) {
		api_404(a);
		return;
	}
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	char action[17];
	unsigned timeout;
	int n = sscanf(body, "%16s %u", action, &timeout);
	free(body);
	// Both fields are required, and n is checked before action is read. A word of 16 or more
	// characters fills the buffer to 16 and is refused by the length test.
	if (n != 2 || strlen(action) > 15 ||
	    (strcmp(action, "apply") != 0 && strcmp(action, "revert") != 0 && strcmp(action, "replace") != 0)) {
		api_500(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_livepatch_PUT_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_livepatch_action(t, node, lp->name, action, timeout));
}

/* ---------------------------------------------------------------- DELETE */

void zkNode_vNet_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/vNet/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long id;
	// The path holds the full 64-bit network id, in the decimal form that zkNode_vNet_JSON_build
	// uses for its keys. Nothing is added to it, unlike in the vLan routes.
	if (node == NULL || num_whole_u(a->ary[3], 10, UINT64_MAX, &id) < 0 || zknetref_lookup(node, id) == NULL) {
		api_404(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_vNet_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_nw_destroy(t, node, id));
}

void zkNode_vLan_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/vLan/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long vlan;
	// The lookup and the destroy packet below must set the same bit, or the network checked would
	// not be the network removed.
	if (node == NULL || num_whole_u(a->ary[3], 10, UINT64_MAX, &vlan) < 0 ||
	    zknetref_lookup(node, vlan | ZKNET_VLAN_BIT) == NULL) {
		api_404(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_vLan_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_nw_destroy(t, node, vlan | ZKNET_VLAN_BIT));
}

/* The node of a DELETE that logs why it answers 404. */
static struct zknode *node_logged(struct api_args *a, const char *fn)
{
	unsigned long long id;
	// Node ids are hexadecimal in paths, so "1f" is node 31. On NULL the caller still has to send
	// the 404 itself.
	if (num_whole_u(a->ary[1], 16, UINT32_MAX, &id) < 0) {
		// fn is the name of the calling handler, so the log line points to the route and not to
		// this helper.
		log_warn_fn(fn, "Wrong ZK ID %s", a->ary[1]);
		return NULL;
	}
	struct zknode *node = zknode_lookup(Zelkovas, (uint32_t)id);
	if (node == NULL)
		log_warn_fn(fn, "No such ZK %llx", id);
	return node;
}

void zkNode_VM_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/VM/%s", a->ary[1], a->ary[3]);
	struct zknode *node = node_logged(a, __func__);
	if (node == NULL) {
		api_404(a);
		return;
	}
	// VM_NAME_MAX counts the terminator, so a longer name is refused before the lookup. The client
	// sees the same 404 as for an unknown VM; only the log tells them apart.
	if (strlen(a->ary[3]) > VM_NAME_MAX - 1) {
		log_warn("Wrong VM name %s", a->ary[3]);
		api_404(a);
		return;
	}
	struct vmachine *vm = vm_lookup(node, a->ary[3]);
	if (vm == NULL) {
		log_warn("No such VM %s", a->ary[3]);
		api_404(a);
		return;
	}
	log_info("zk_id=%x vm_id=%x vm_name=%s", node->id, vm->id, vm->name);
	// The path names the VM, but the packet carries the id found in the model.
	struct transaction *t = api_txn(a, node, zkNode_VM_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_vm_destroy(t, node, vm->id));
}

void zkNode_LUN_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/LUN/%s", a->ary[1], a->ary[3]);
	struct zknode *node = node_logged(a, __func__);
	if (node == NULL) {
		api_404(a);
		return;
	}
	struct aoelun *l = lun_lookup(node, a->ary[3]);
	if (l == NULL) {
		log_warn("No such LUN %s", a->ary[3]);
		api_404(a);
		return;
	}
	log_info("zk_id=%x lun_id=%llx", node->id, (unsigned long long)l->id);
	char cmd[64];
	// The id is written in hexadecimal, so LUN 31 gives "destroy 1f". At most 8 characters, 16
	// digits and a terminator are needed, 25 bytes of the 64.
	snprintf(cmd, sizeof(cmd), "destroy %llx", (unsigned long long)l->id);
	struct transaction *t = api_txn(a, node, zkNode_LUN_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_lun_control(t, node, cmd));
}

void zkNode_vbMap_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/vbMap/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	// The lookup needs a node, so an unknown node and an unknown map both leave m NULL and share
	// one 404.
	struct zk_vbmap *m = node == NULL ? NULL : vbmap_lookup(node, a->ary[3]);
	if (m == NULL) {
		api_404(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_vbMap_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_zk_vbmap_destroy(t, node, m->uuid));
}

void zkNode_cpuPool_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/cpuPool/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long id;
	if (node == NULL || num_whole_u(a->ary[3], 10, UINT32_MAX, &id) < 0 ||
	    cpupool_lookup(node, (uint32_t)id) == NULL) {
		api_404(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_cpuPool_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_cpupool_destroy(t, node, (uint32_t)id));
}

void zkNode_RDMA_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/RDMA/%s/%s", a->ary[1], a->ary[3], a->ary[4]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long id;
	// The region id is the fourth index of the path array and hexadecimal, matching the "%x" keys
	// that zkNode_RDMA_JSON_build writes.
	if (node == NULL || num_whole_u(a->ary[4], 16, UINT32_MAX, &id) < 0 ||
	    mreg_lookup(node, (uint32_t)id) == NULL) {
		api_404(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_RDMA_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_vm_mem_region_free(t, node, (uint32_t)id));
}

void zkNode_Mod_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/Mod/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long idx;
	// The limit of 65535 keeps idx within both int32_t, used by the lookup, and uint32_t, used by
	// the packet.
	if (node == NULL || num_whole_u(a->ary[3], 10, 65535, &idx) < 0 || mod_lookup(node, (int32_t)idx) == NULL) {
		api_404(a);
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_Mod_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_mod_rm(t, node, (uint32_t)idx));
}

void zkNode_livepatch_DELETE(struct api_args *a)
{
	log_debug("DELETE /zkNode/%s/livepatch/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 1);
	struct livepatch *lp = node == NULL ? NULL : livepatch_lookup(node, a->ary[3]);
	if (lp == NULL) {
		api_404(a);
		return;
	}
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	unsigned long long timeout;
	// The timeout is optional here, unlike in the PUT route: a body without a readable number
	// means 0.
	if (num_scan_u(body, 10, &timeout) < 0)
		timeout = 0;
	free(body);
	// Unloading uses the same packet as apply, revert and replace, with the action word fixed by
	// the route.
	struct transaction *t = api_txn(a, node, zkNode_livepatch_DELETE_cb);
	if (t != NULL)
		api_txn_sent(a, t, packet_livepatch_action(t, node, lp->name, "unload", (uint32_t)timeout));
}
