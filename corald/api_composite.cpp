// Routes that take a small command language: VM PUT, vNet PUT and LUN POST.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api_int.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"

/* ---------------------------------------------------------------- VM PUT */

typedef int (*vm_op_fn)(struct transaction *, struct zknode *, uint32_t);
// The third argument is the VM id and the fourth the device id; the vdev table in vm_put_command
// relies on the four remove and disconnect builders sharing this shape.
typedef int (*vdev_fn)(struct transaction *, struct zknode *, uint32_t, uint32_t);

/* Outcome of one VM command: the builder's result, or an answer to send. */
enum { VMPUT_SENT = 0, VMPUT_500 = -1, VMPUT_404 = -2, VMPUT_400 = -3 };

// Matches cmd against the known words, reads the operands from rest, records in a->flags what the
// completion has to refresh, and hands the request to a packet builder. VMPUT_SENT means that
// zkNode_VM_PUT_cb will answer later. On the other results the caller still has to dispose of t
// and send the error itself. An unknown word falls through to VMPUT_500.
static int vm_put_command(struct api_args *a, struct transaction *t, struct zknode *node, struct vmachine *vm,
			  char *cmd, char *rest)
{
	static const struct {
		const char *cmd;
		vm_op_fn fn;
	} power[] = {{"pause", packet_vm_pause},
		     {"unpause", packet_vm_unpause},
		     {"reboot", packet_vm_reboot},
		     {"shutdown", packet_vm_shutdown}};
	for (const auto &p : power)
		if (strcmp(cmd, p.cmd) == 0) {
			// Flags are stored before the builder runs because fu_vm_put reads them from the same
			// record once the node has replied.
			a->flags = VMPUT_F_VMLIST;
			return p.fn(t, node, vm->id) < 0 ? VMPUT_500 : VMPUT_SENT;
		}
	uint32_t domid = vm->id;
	if (strcmp(cmd, "setdc") == 0) {
		unsigned long long vif;
		if (num_scan_u(rest, 10, &vif) < 0)
			return VMPUT_500;
		a->flags = VMPUT_F_VIFLIST;
		return packet_set_daisy_chain(t, node, vif) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "addvif") == 0) {
		unsigned long long netid;
		unsigned m[6];
		// All seven conversions must succeed. For example "5 0:16:3e:1:2:3" gives netid 5 and the
		// bytes 0, 22, 62, 1, 2, 3, since the network id is decimal and the address hexadecimal.
		if (sscanf(rest, "%llu %x:%x:%x:%x:%x:%x", &netid, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 7)
			return VMPUT_500;
		uint32_t mac[6];
		for (int i = 0; i < 6; i++) {
			// %x takes more than two digits, so a part such as 100 (256) gets through sscanf and
			// has to be refused here.
			if (m[i] > 0xff)
				return VMPUT_500;
			mac[i] = m[i];
		}
		// VMPUT_F_LOCATION tells zkNode_VM_PUT_cb that the reply text carries the new interface's
		// id, from which it builds the Location header.
		a->flags = VMPUT_F_VIFLIST | VMPUT_F_LOCATION;
		return packet_vm_add_vnic(t, node, domid, netid, mac) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "addvbd") == 0) {
		char *map = api_token(&rest), *dev = api_token(&rest);
		if (map == NULL || dev == NULL)
			return VMPUT_500;
		// The map must already be known on this node; an unknown name ends in 500, not 404.
		if (vbmap_lookup(node, map) == NULL) {
			log_warn_fn("zkNode_VM_PUT", "No such vbmap %s", map);
			return VMPUT_500;
		}
		// The optional operands are positional, so a later one can be given only with those before
		// it. "map1 xvda cdrom" changes type alone and keeps removable "0" and ro "w".
		const char *type = "disk", *removable = "0", *ro = "w";
		char *tok;
		if ((tok = api_token(&rest)) != NULL) {
			type = tok;
			if ((tok = api_token(&rest)) != NULL) {
				removable = tok;
				if ((tok = api_token(&rest)) != NULL)
					ro = tok;
			}
		}
		/* every one of these becomes a comma-separated field of the payload */
		if (!api_payload_word_ok(map, 1) || !api_payload_word_ok(dev, 1) || !api_payload_word_ok(type, 1) ||
		    !api_payload_word_ok(removable, 1) || !api_payload_word_ok(ro, 1))
			return VMPUT_400;
		a->flags = VMPUT_F_VBDLIST;
		return packet_vm_add_vbd(t, node, domid, map, dev, type, removable, ro) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "addvbd2") == 0) {
		// The declarators are evaluated from left to right, so each call takes the next word;
		// changing their order would change the command's syntax.
		char *dev = api_token(&rest), *bdom = api_token(&rest), *major = api_token(&rest),
		     *minor = api_token(&rest);
		if (dev == NULL || bdom == NULL || major == NULL || minor == NULL)
			return VMPUT_500;
		// Only dev goes on to the builder as text; the other three operands are converted to
		// numbers first.
		if (!api_payload_word_ok(dev, 1))
			return VMPUT_400;
		a->flags = VMPUT_F_VBDLIST;
		return packet_vm_add_vbd_local(t, node, domid, dev, (uint32_t)num_atoull(bdom, 10),
					       (uint32_t)num_atoull(major, 10), (uint32_t)num_atoull(minor, 10)) < 0
			   ? VMPUT_500
			   : VMPUT_SENT;
	}
	// These four commands differ only in builder and device kind; is_vif selects both the
	// ownership check and the list to refresh.
	static const struct {
		const char *cmd;
		vdev_fn fn;
		int is_vif;
	} vdev[] = {{"delvif", packet_vm_rm_vnic, 1},
		    {"delvbd", packet_vm_rm_vbd, 0},
		    {"disconnectvif", packet_vm_disconn_vnic, 1},
		    {"disconnectvbd", packet_vm_disconn_vbd, 0}};
	for (const auto &d : vdev) {
		if (strcmp(cmd, d.cmd) != 0)
			continue;
		char *tok = api_token(&rest);
		long long id;
		// The range spans signed and unsigned 32-bit ids, so "-1" and "4294967295" are both
		// accepted and become the same value in the uint32_t cast below.
		if (tok == NULL || num_whole_s(tok, INT32_MIN, UINT32_MAX, &id) < 0)
			return VMPUT_500;
		if (d.is_vif) {
			// vif_lookup takes a signed 32-bit id, so a larger one is treated as not found instead
			// of being narrowed to some other interface's id.
			struct viface *v = id > INT32_MAX ? NULL : vif_lookup(node, (int32_t)id);
			// The interface must belong to the VM named in the path. A negative domid is rejected
			// first, because the cast to unsigned could otherwise make it equal a large VM id.
			if (v == NULL || v->domid < 0 || (uint32_t)v->domid != domid)
				return VMPUT_404;
		}
		a->flags = d.is_vif ? VMPUT_F_VIFLIST : VMPUT_F_VBDLIST;
		return d.fn(t, node, domid, (uint32_t)id) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "cpupool") == 0) {
		char *tok = api_token(&rest);
		unsigned long long pool;
		// A missing or malformed pool id gets the same 404 as a pool that the node does not have.
		if (tok == NULL || num_whole_u(tok, 10, UINT32_MAX, &pool) < 0 ||
		    cpupool_lookup(node, (uint32_t)pool) == NULL)
			return VMPUT_404;
		a->flags = VMPUT_F_CPUPOOLLIST;
		return packet_cpupool_movedomain(t, node, (uint32_t)pool, domid) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "vcpupin") == 0) {
		unsigned vcpu, cpu;
		if (sscanf(rest, "%u %u", &vcpu, &cpu) != 2)
			return VMPUT_500;
		a->flags = VMPUT_F_VCPUINFO;
		return packet_vm_vcpu_pin(t, node, domid, vcpu, cpu) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "vcpuunpin") == 0) {
		unsigned long long vcpu;
		if (num_scan_u(rest, 10, &vcpu) < 0)
			return VMPUT_500;
		a->flags = VMPUT_F_VCPUINFO;
		return packet_vm_vcpu_unpin(t, node, domid, (uint32_t)vcpu) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "refresh_vcpuinfo") == 0) {
		a->flags = VMPUT_F_VCPUINFO;
		return packet_info_vm_vcpuinfo(t, node, domid) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	if (strcmp(cmd, "settarget") == 0) {
		// With no bits set, fu_vm_put refreshes nothing after this command.
		a->flags = 0;
		return packet_vm_set_target(t, node, domid, rest) < 0 ? VMPUT_500 : VMPUT_SENT;
	}
	return VMPUT_500;
}

// Resolves node and VM, then reads the body and only then creates the transaction, so the early
// exits have nothing to undo. From there on either the builder has sent the request and the
// completion answers, or the transaction is dropped here and the matching error sent.
void zkNode_VM_PUT(struct api_args *a)
{
	log_debug("PUT /zkNode/%s/VM/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node_or_404(a, 0);
	if (node == NULL)
		return;
	if (strlen(a->ary[3]) >= VM_NAME_MAX) {
		log_error("Wrong VM name");
		api_500(a);
		return;
	}
	struct vmachine *vm = vm_lookup(node, a->ary[3]);
	if (vm == NULL) {
		api_404(a);
		return;
	}
	char *body = api_body(a, __func__);
	if (body == NULL)
		return;
	struct transaction *t = api_txn(a, node, zkNode_VM_PUT_cb);
	if (t == NULL) {
		free(body);
		return;
	}
	char *rest = body;
	// api_token moves rest past the command word, leaving only the operands for vm_put_command.
	char *cmd = api_token(&rest);
	int rc;
	if (cmd == NULL) {
		log_warn("Missing cmd");
		rc = VMPUT_500;
	} else {
		rc = vm_put_command(a, t, node, vm, cmd, rest);
	}
	// cmd and the operands point into body, so it can be released only after vm_put_command has
	// returned.
	free(body);
	if (rc == VMPUT_SENT)
		return;
	// The record is detached before the transaction is freed because a is still needed for the
	// error answer below; a completion that finds a null pointer does nothing with the request.
	t->api_data.ptr = NULL;
	transaction_free(t);
	if (rc == VMPUT_404)
		api_404(a);
	else if (rc == VMPUT_400)
		api_400(a);
	else
		api_500(a);
}

/* ---------------------------------------------------------------- vNet PUT */

typedef int (*net_fn)(struct transaction *, struct zknode *, unsigned long long);
// The value is signed here, unlike the filter value, which is parsed as unsigned.
typedef int (*netif_fn)(struct transaction *, struct zknode *, unsigned long long, long long);

// Accepts two forms. With four path segments the command is the first word of the body
// (dedicated_set or dedicated_unset); with more, segment 4 is the command and segment 5 its value.
// The body is fetched in both forms, and a NULL from api_body ends the request.
void zkNode_vNet_PUT(struct api_args *a)
{
	log_debug("PUT /zkNode/%s/vNet/%s", a->ary[1], a->ary[3]);
	struct zknode *node = api_node(a->ary[1], 0);
	unsigned long long id;
	if (node == NULL || num_whole_u(a->ary[3], 10, UINT64_MAX, &id) < 0 || zknetref_lookup(node, id) == NULL) {
		api_404(a);
		return;
	}
	if (a->len == 5) {
		/* a sub-command without its value */
		api_500(a);
		return;
	}
	char *body = api_body(a, __func__);
	if (body == NULL) {
		log_info("Event buffer is NULL!!\n");
		return;
	}
	struct transaction *t = api_txn(a, node, zkNode_vNet_PUT_cb);
	if (t == NULL) {
		free(body);
		return;
	}
	char *cur = body;
	char *word = api_token(&cur);
	// status holds an error decided while parsing, rc the builder's result. Starting rc at -1
	// means that a path which calls no builder can never pass for a sent request.
	int status = 0, rc = -1;
	if (a->len == 4) {
		if (word != NULL && strcmp(word, "dedicated_set") == 0) {
			log_info("Set dedicated came!\n");
			rc = packet_nw_enable_dedicated(t, node, id);
		} else if (word != NULL && strcmp(word, "dedicated_unset") == 0) {
			log_info("UnSet dedicated came!\n");
			rc = packet_nw_disable_dedicated(t, node, id);
		} else {
			status = 404;
		}
	} else {
		const char *cmd = a->ary[4], *val = a->ary[5];
		unsigned long long u;
		long long s;
		// netif doubles as the test for an interface command: it stays NULL for the other words,
		// which the chain below then handles.
		netif_fn netif = NULL;
		if (strcmp(cmd, "physnetif") == 0 || strcmp(cmd, "addphysnetif") == 0)
			netif = packet_add_nw_physnetif;
		else if (strcmp(cmd, "rmphysnetif") == 0)
			netif = packet_rm_nw_physnetif;
		else if (strcmp(cmd, "sfcnetif") == 0)
			netif = packet_set_nw_sfcnetif;
		if (strcmp(cmd, "filter") == 0) {
			if (num_whole_u(val, 10, UINT64_MAX, &u) < 0)
				status = 404;
			else
				rc = packet_set_filter(t, node, id, u);
		} else if (netif != NULL) {
			if (num_whole_s(val, INT64_MIN, INT64_MAX, &s) < 0)
				status = 404;
			else
				rc = netif(t, node, id, s);
		} else if (strcmp(cmd, "sfc") == 0 || strcmp(cmd, "macMasking") == 0) {
			// Only "sfc" and "macMasking" reach this point, so the first letter is enough to tell
			// them apart.
			int sfc = cmd[0] == 's';
			net_fn fn = NULL;
			if (strcmp(val, "enable") == 0)
				fn = sfc ? packet_nw_enable_sfc : packet_nw_enable_mac_masking;
			else if (strcmp(val, "disable") == 0)
				fn = sfc ? packet_nw_disable_sfc : packet_nw_disable_mac_masking;
			if (fn == NULL)
				status = 500;
			else
				rc = fn(t, node, id);
		} else {
			status = 500;
		}
	}
	free(body);
	// The request is on its way and zkNode_vNet_PUT_cb will answer it, so neither t nor a may be
	// touched here.
	if (status == 0 && rc >= 0)
		return;
	t->api_data.ptr = NULL;
	transaction_free(t);
	if (status == 404)
		api_404(a);
	else
		api_500(a);
}

/* ---------------------------------------------------------------- LUN POST */

/* A whole decimal body field; logs "Missing <name>" or the bad message. */
static bool lun_field(char **cur, const char *missing, const char *bad, unsigned long long max, unsigned long long *out)
{
	// Each call consumes one word and advances *cur, so the order of the calls in zkNode_LUN_POST
	// is the order of the fields in the body.
	char *tok = api_token(cur);
	if (tok == NULL) {
		log_warn_fn("zkNode_LUN_POST", "%s", missing);
		return false;
	}
	if (num_whole_u(tok, 10, max, out) < 0) {
		log_warn_fn("zkNode_LUN_POST", "%s", bad);
		return false;
	}
	return true;
}

/* Six hexadecimal bytes separated by colons, the whole token. */
static bool mac_token(const char *s, unsigned m[6])
{
	int n = 0;
	// %n stores how many characters were read, and s[n] must then be the end of the string; this
	// refuses text after the sixth byte. n is written only when all six conversions succeed, hence
	// the test of the count first.
	if (sscanf(s, "%x:%x:%x:%x:%x:%x%n", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &n) != 6 || s[n] != '\0')
		return false;
	for (int i = 0; i < 6; i++)
		if (m[i] > 0xff)
			return false;
	// %x also accepts leading spaces, a sign and a 0x prefix; this pass over the characters rules
	// those out.
	for (const char *p = s; *p; p++)
		if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F') || *p == ':'))
			return false;
	return true;
}

// Serves both /LUN and /LUN/<name>. The whole body is parsed and checked before a transaction is
// created, so a bad field needs only the body freed.
void zkNode_LUN_POST(struct api_args *a)
{
	static const char *const fn = "zkNode_LUN_POST";
	log_debug("POST /zkNode/%s/LUN%s%s", a->ary[1], a->len == 4 ? "/" : "", a->len == 4 ? a->ary[3] : "");
	unsigned long long nid;
	if (num_whole_u(a->ary[1], 16, UINT32_MAX, &nid) < 0) {
		log_warn("Wrong ZK ID %s", a->ary[1]);
		api_404(a);
		return;
	}
	struct zknode *node = zknode_lookup(Zelkovas, (uint32_t)nid);
	if (node == NULL) {
		log_warn("No such ZK %llx", nid);
		api_404(a);
		return;
	}
	// lun stays NULL when the path names no LUN, and that NULL is passed on to packet_lun_inject.
	struct aoelun *lun = NULL;
	if (a->len == 4 && (lun = lun_lookup(node, a->ary[3])) == NULL) {
		log_warn("No such LUN %s", a->ary[3]);
		api_404(a);
		return;
	}
	char *body = api_body(a, fn);
	if (body == NULL)
		return;
	char *cur = body, *tok, *mac = NULL;
	// The last three start at zero because they may be absent from the body and are logged and
	// sent all the same.
	unsigned long long zk, major, minor, size, qlen, chkpnt, vbd_minor = 0, v2p_unit = 0, v2p_mreg = 0;
	unsigned m[6];
	bool ok = false;
	if ((tok = api_token(&cur)) == NULL)
		log_warn_fn(fn, "Missing ZK ID");
	else if (num_whole_u(tok, 16, UINT32_MAX, &zk) < 0)
		log_warn_fn(fn, "Wrong ZK ID %s", tok);
	else if (lun_field(&cur, "Missing major", "Wrong major", 0xffff, &major) &&
		 lun_field(&cur, "Missing minor", "Wrong minor", 0xff, &minor) &&
		 lun_field(&cur, "Missing size", "Wrong size", UINT32_MAX, &size) &&
		 lun_field(&cur, "Missing qlen", "Wrong qlen", UINT32_MAX, &qlen)) {
		if ((mac = api_token(&cur)) == NULL)
			log_warn_fn(fn, "Missing MAC");
		else if (mac_token(mac, m) &&
			 lun_field(&cur, "Missing Checkpoint Number", "Wrong Checkpoint Number", UINT64_MAX, &chkpnt)) {
			// The optional fields are all or nothing: if anything but spaces and newlines follows
			// the checkpoint number, all three must parse.
			if (cur[strspn(cur, " \n")] == '\0')
				ok = true; /* the three optional fields are absent: zeros */
			else
				ok = lun_field(&cur, "", "Wrong VBD minor", UINT64_MAX, &vbd_minor) &&
				     lun_field(&cur, "Missing V2P alloc unit", "Wrong V2P alloc unit", UINT64_MAX,
					       &v2p_unit) &&
				     lun_field(&cur, "Missing V2P memregion id", "Wrong V2P memregion id", UINT64_MAX,
					       &v2p_mreg);
		}
	}
	if (!ok) {
		free(body);
		api_500(a);
		return;
	}
	log_info("zk_id=%llx major=%llu minor=%llu size=%llu qlen=%llu mac=%s chkpnt=%llu vbd_minor=%u "
		 "v2p_alloc_unit=%llu v2p_memregid=%u",
		 zk, major, minor, size, qlen, mac, chkpnt, (unsigned)vbd_minor, v2p_unit, (unsigned)v2p_mreg);
	// Packs the body's zk id into bits 32 and up, the last two MAC bytes into bits 16 to 31 and
	// major into the low 16, which is why major is limited to 0xffff. With zk 1, last MAC bytes
	// 02:03 and major 5 the id is 0x102030005. zkNode_LUN_POST_cb prints it in the Location
	// header.
	a->aux.lun_id = (zk << 32) | ((unsigned long long)m[4] << 24) | ((unsigned long long)m[5] << 16) | major;
	// The same two MAC bytes as one number: 02:03 gives 0x0203, or 515.
	uint32_t target = (m[4] << 8) | m[5];
	struct transaction *t = api_txn(a, node, zkNode_LUN_POST_cb);
	if (t != NULL)
		api_txn_sent(a, t,
			     packet_lun_inject(t, node, (uint32_t)zk, target, (uint32_t)major, (uint32_t)minor,
					       (uint32_t)size, (uint32_t)qlen, mac, chkpnt, (uint32_t)vbd_minor,
					       v2p_unit, (uint32_t)v2p_mreg, lun));
	// mac still points into body, so this has to come after packet_lun_inject.
	free(body);
}
