// JSON views of the model. Each view adds one entry to the object it is given,
// keys in insertion order; 0, or -1 at the first value that cannot be made.
#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "api_int.h"
#include "object.h"
#include "syslog.h"
#include "utf8.h"
#include "vevent.h"

/* ---- small setters: -1 when the value cannot be made ---- */

static int set(json_t *o, const char *key, json_t *v)
{
	// Callers pass the result of a json constructor directly, so a failed allocation arrives here
	// as NULL and becomes -1. That lets the views chain setters with || and stop at the first
	// failure.
	if (v == NULL)
		return -1;
	// json_object_set_new takes over the reference to v even when it fails, so v must not be
	// released here.
	return json_object_set_new(o, key, v) < 0 ? -1 : 0;
}

static int set_int(json_t *o, const char *key, json_int_t v) { return set(o, key, json_integer(v)); }

/* A JSON string of text from the model: bytes that are not UTF-8 become U+FFFD, so that one bad
 * field does not make the whole answer fail. */
static json_t *text(const char *v)
{
	char *owned;
	const char *t = utf8_sanitize(v, &owned);
	// json_string makes its own copy, so the repaired text can be freed right after it.
	json_t *s = t == NULL ? NULL : json_string(t);
	free(owned);
	return s;
}

static int set_str(json_t *o, const char *key, const char *v) { return set(o, key, text(v)); }

// The attribute makes the compiler check the arguments against fmt. It needs this separate
// declaration because it cannot follow the parameter list of a definition.
static int set_fmt(json_t *o, const char *key, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static int set_fmt(json_t *o, const char *key, const char *fmt, ...)
{
	// Text beyond 127 characters is cut without an error, so this setter suits short numbers and
	// not names or other text of open length.
	char buf[128];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return set_str(o, key, buf);
}

/* A new object under parent[key]; NULL when it cannot be made. A key from the model (a name)
 * is repaired as text() repairs values. */
static json_t *child(json_t *parent, const char *key)
{
	char *owned;
	const char *k = utf8_sanitize(key, &owned);
	json_t *o = k == NULL ? NULL : json_object();
	// The parent owns the new object from here on and the caller gets a borrowed pointer, which
	// must not be released. On failure json_object_set_new has already dropped the object, so
	// clearing the pointer is enough. An existing entry with the same key is replaced.
	if (o != NULL && json_object_set_new(parent, k, o) < 0)
		o = NULL;
	free(owned);
	return o;
}

static json_t *child_fmt(json_t *parent, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static json_t *child_fmt(json_t *parent, const char *fmt, ...)
{
	// Keys are cut at 63 characters. Two longer keys with the same start would then replace each
	// other, so this is for formatted numbers; names go to child() directly.
	char key[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(key, sizeof(key), fmt, ap);
	va_end(ap);
	return child(parent, key);
}

// Takes six separate bytes, highest first. Both MAC forms in the model use it: the byte arrays of
// interfaces and the packed integers that mac48_text splits.
static const char mac_fmt[] = "%02x:%02x:%02x:%02x:%02x:%02x";

// Writes the low 48 bits of m, highest byte first: 0x001122334455 gives "00:11:22:33:44:55". The
// text takes 17 characters and a terminator, so the callers' 32 bytes are enough.
static void mac48_text(uint64_t m, char *buf, size_t len)
{
	snprintf(buf, len, mac_fmt, (unsigned)(m >> 40) & 0xff, (unsigned)(m >> 32) & 0xff, (unsigned)(m >> 24) & 0xff,
		 (unsigned)(m >> 16) & 0xff, (unsigned)(m >> 8) & 0xff, (unsigned)m & 0xff);
}

/* ---- views ---- */

int zkNode_MAC_JSON_build(json_t *array, struct macaddr *mac)
{
	char buf[32];
	mac48_text(mac->addr, buf, sizeof(buf));
	// The text is plain hex digits and colons, so it can skip the UTF-8 repair of text().
	json_t *s = json_string(buf);
	return s == NULL || json_array_append_new(array, s) < 0 ? -1 : 0;
}

int zkNode_Livepatch_JSON_build(json_t *parent, struct livepatch *lp)
{
	// The entry hangs in the parent before its fields are set. A failure below leaves it there
	// half filled, so after -1 the caller must drop the whole answer; the other object views
	// behave the same way.
	json_t *o = child(parent, lp->name);
	if (o == NULL || set_int(o, "state", lp->state) < 0 || set_int(o, "error", lp->err) < 0)
		return -1;
	return 0;
}

int zkNode_pcidev_JSON_build(json_t *parent, struct pcidev *d)
{
	json_t *o = child(parent, d->id);
	// Class, vendor and device ids are strings with at least four hex digits, so 0x10 reads
	// "0x0010". domid stays a number.
	if (o == NULL || set_fmt(o, "class", "0x%04x", (unsigned)d->aclass) < 0 ||
	    set_fmt(o, "vendor", "0x%04x", (unsigned)d->vendor) < 0 ||
	    set_fmt(o, "devid", "0x%04x", (unsigned)d->devid) < 0 || set_int(o, "domid", d->domid) < 0)
		return -1;
	return 0;
}

int zkNode_vNet_JSON_build(json_t *parent, struct zknetref *r)
{
	json_t *o = child_fmt(parent, "%llu", (unsigned long long)r->id);
	if (o == NULL)
		return -1;
	json_t *nodes = json_array();
	// set() hands the array over to o, yet nodes stays usable as a borrowed pointer while o lives.
	// If json_array() failed, set() reports it, so no separate NULL test is needed.
	if (set(o, "zkNode", nodes) < 0)
		return -1;
	// A reference without a parent network still gets a "zkNode" entry, as an empty array.
	// Otherwise -1 asks for the smallest element and the walk goes up in tree order.
	if (r->parent != NULL)
		for (struct zknoderef *nr = zknoderef_tree_RB_MINMAX(&r->parent->zelkovas, -1); nr != NULL;
		     nr = zknoderef_tree_RB_NEXT(nr)) {
			char id[16];
			snprintf(id, sizeof(id), "%x", nr->id);
			json_t *s = json_string(id);
			if (s == NULL || json_array_append_new(nodes, s) < 0)
				return -1;
		}
	char mac[32];
	snprintf(mac, sizeof(mac), mac_fmt, r->mac[0], r->mac[1], r->mac[2], r->mac[3], r->mac[4], r->mac[5]);
	// These numbers are sent as strings, so a 64-bit filter keeps its digits in clients that read
	// JSON numbers as doubles. %#llx writes a zero filter as "0", without the 0x prefix.
	if (set_fmt(o, "filter", "%#llx", (unsigned long long)r->filter) < 0 ||
	    set_fmt(o, "physnetif", "%lld", (long long)r->physnetif) < 0 ||
	    set_fmt(o, "sfcnetif", "%lld", (long long)r->sfcnetif) < 0 ||
	    set(o, "vlan", json_boolean(r->id >= ZKNET_VLAN_BIT)) < 0 ||
	    set(o, "phys", json_boolean(r->flags & 0x01)) < 0 ||
	    set(o, "dedicated", json_boolean((r->flags & 0x11) == 0x11)) < 0 ||
	    set(o, "wired", json_boolean(r->flags & 0x04)) < 0 ||
	    set(o, "mac-masking", json_boolean(r->flags & 0x08)) < 0 || set_fmt(o, "mtu", "%u", (unsigned)r->mtu) < 0 ||
	    set_str(o, "mac", mac) < 0)
		return -1;
	return 0;
}

int zkNode_vLan_JSON_build(json_t *parent, uint16_t vlan_id)
{
	// The key carries all the information; its value is an empty object.
	return child_fmt(parent, "%u", (unsigned)vlan_id) == NULL ? -1 : 0;
}

int zkNode_Mod_JSON_build(json_t *parent, struct mbmod *m)
{
	json_t *o = child_fmt(parent, "%d", m->idx);
	// A missing name or command line is shown as an empty string, so the keys are present either
	// way and text() is not given NULL.
	if (o == NULL || set_str(o, "name", m->name ? m->name : "") < 0 ||
	    set_fmt(o, "region", "%#x", (unsigned)m->region) < 0 ||
	    set_str(o, "cmdline", m->cmdline ? m->cmdline : "") < 0)
		return -1;
	return 0;
}

int zkNode_VIF_JSON_build(json_t *parent, struct viface *v)
{
	// o may be NULL here, but it is not tested until the chain below. Formatting the MAC in
	// between does not touch it.
	json_t *o = child_fmt(parent, "%d", v->id);
	char mac[32];
	snprintf(mac, sizeof(mac), mac_fmt, v->mac[0], v->mac[1], v->mac[2], v->mac[3], v->mac[4], v->mac[5]);
	if (o == NULL || set_int(o, "domid", v->domid) < 0 ||
	    set_fmt(o, "netid", "%llu", (unsigned long long)v->netid) < 0 || set_int(o, "xdevid", v->xdev_id) < 0 ||
	    set_int(o, "xdevstate", v->xdev_state) < 0 || set_int(o, "txpkts", (json_int_t)v->txpkts) < 0 ||
	    set_int(o, "txbytes", (json_int_t)v->txbytes) < 0 || set_int(o, "rxpkts", (json_int_t)v->rxpkts) < 0 ||
	    set_int(o, "rxbytes", (json_int_t)v->rxbytes) < 0 || set_str(o, "type", v->type) < 0 ||
	    set_int(o, "mtu", v->mtu) < 0 || set_str(o, "mac", mac) < 0 || set_int(o, "link_is_up", v->link_is_up) < 0)
		return -1;
	return 0;
}

int zkNode_VBD_JSON_build(json_t *parent, struct vblockdev *b)
{
	// Keyed by name within the given parent, so the name tells devices apart only inside one VM.
	json_t *o = child(parent, b->name);
	if (o == NULL || set_str(o, "vbmap", b->vbmap_name) < 0 || set_int(o, "sectsize", b->sectsize) < 0 ||
	    set_int(o, "nsectors", b->nsectors) < 0 || set_int(o, "xdevid", b->xdev_id) < 0 ||
	    set_int(o, "xdevstate", b->xdev_state) < 0)
		return -1;
	return 0;
}

int zkNode_VM_JSON_build(json_t *parent, struct zknode *node, struct vmachine *vm)
{
	json_t *o = child(parent, vm->name);
	if (o == NULL)
		return -1;
	// Six state characters and the terminator, the size api_vm_state writes.
	char state[7];
	api_vm_state(vm, state);
	// VCPUS is added as an empty object and not filled here. VIF, VBD and pcidev are created even
	// when the VM has none, so clients find the same keys for each VM.
	if (set_int(o, "domid", vm->id) < 0 || set_int(o, "memmb", vm->memmb) < 0 ||
	    set_int(o, "max_vcpus", vm->max_vcpus) < 0 || set_str(o, "state", state) < 0 ||
	    set_int(o, "cpupool", vm->cpupool) < 0 || set_int(o, "cputime", (json_int_t)vm->cputime) < 0 ||
	    child(o, "VCPUS") == NULL)
		return -1;
	json_t *vifs = child(o, "VIF");
	if (vifs == NULL)
		return -1;
	// Interfaces are kept per node, so the whole tree is searched for those of this VM. The sign
	// is tested before the cast because -1 would become 4294967295 and could match an id of that
	// value. The same interface also appears in the node's own VIF list.
	for (struct viface *v = viface_tree_RB_MINMAX(&node->vifs, -1); v != NULL; v = viface_tree_RB_NEXT(v))
		if (v->domid >= 0 && (uint32_t)v->domid == vm->id && zkNode_VIF_JSON_build(vifs, v) < 0)
			return -1;
	json_t *vbds = child(o, "VBD");
	if (vbds == NULL)
		return -1;
	struct vblockdev *b;
	// Block devices hang on the VM itself, so no owner test is needed, unlike for interfaces and
	// PCI devices.
	TAILQ_FOREACH(b, &vm->vbds, link)
	if (zkNode_VBD_JSON_build(vbds, b) < 0)
		return -1;
	json_t *pci = child(o, "pcidev");
	if (pci == NULL)
		return -1;
	struct pcidev *d;
	TAILQ_FOREACH(d, &node->devs, link)
	if (d->domid >= 0 && (uint32_t)d->domid == vm->id && zkNode_pcidev_JSON_build(pci, d) < 0)
		return -1;
	return 0;
}

// Each flag has a fixed position and shows '-' when clear, so clients can read it by index. With
// just the running flag set the text starts with "r---". Position 4 is no flag: it takes the
// shutdown reason as stored.
void api_vm_state(const struct vmachine *vm, char state[7])
{
	state[0] = vm->state & VM_STATE_RUNNING ? 'r' : '-';
	state[1] = vm->state & VM_STATE_BLOCKED ? 'b' : '-';
	state[2] = vm->state & VM_STATE_PAUSED ? 'p' : '-';
	state[3] = vm->state & VM_STATE_SHUTDOWN ? 's' : '-';
	state[4] = vm->shutdown_reason;
	state[5] = vm->state & VM_STATE_DYING ? 'd' : '-';
	state[6] = '\0';
}

// Bits 0 to 3 select the words and the top byte holds the resync percentage, shown only with bit
// 2. For example 0x32000006 gives "master,active,resync,pct-50". buf must hold the whole text,
// since each later part is written at the offset n of the earlier ones. The longest text takes 36
// characters, well within the 64 bytes of the caller below.
void api_replica_flags(uint32_t flags, char *buf, size_t len)
{
	int n = snprintf(buf, len, "%s,%s", flags & 0x02 ? "master" : "slave", flags & 0x01 ? "inactive" : "active");
	if (flags & 0x04)
		n += snprintf(buf + n, len - (size_t)n, ",resync,pct-%u", flags >> 24);
	if (flags & 0x08)
		snprintf(buf + n, len - (size_t)n, ",local");
}

int zkNode_LUN_JSON_build(json_t *parent, struct aoelun *l)
{
	json_t *o = child(parent, l->name);
	if (o == NULL || set_int(o, "seqno", (json_int_t)l->seqno) < 0 || set_int(o, "nsect", l->nsect) < 0 ||
	    set_int(o, "qlen", l->qlen) < 0 || set_int(o, "msgsect", l->msgsect) < 0)
		return -1;
	json_t *reps = json_array();
	if (set(o, "replicas", reps) < 0)
		return -1;
	struct aoereplica *r;
	TAILQ_FOREACH(r, &l->replicas, link)
	{
		// Replicas form an array, so their list order is kept. Each object is appended before it
		// is filled; reps owns it from then on and an error path has nothing to release.
		json_t *ro = json_object();
		if (ro == NULL || json_array_append_new(reps, ro) < 0)
			return -1;
		char mac[32], flags[64];
		mac48_text(r->mac, mac, sizeof(mac));
		api_replica_flags(r->flags, flags, sizeof(flags));
		if (set_int(ro, "index", r->index) < 0 || set_str(ro, "mac", mac) < 0 ||
		    set_int(ro, "slot", r->slot) < 0 || set_int(ro, "shelf", r->shelf) < 0 ||
		    set_str(ro, "flags", flags) < 0)
			return -1;
	}
	return 0;
}

int zkNode_vbMap_JSON_build(json_t *parent, struct zk_vbmap *m)
{
	json_t *o = child(parent, m->uuid);
	if (o == NULL || set_int(o, "domid", m->domid) < 0 || set_int(o, "nsect", (json_int_t)m->nsect) < 0 ||
	    set_int(o, "luncount", m->luncount) < 0 || set_int(o, "suspend", m->suspend) < 0 ||
	    set_int(o, "rrios", m->rrios) < 0 || set_int(o, "priodev", m->priodev) < 0 ||
	    set_str(o, "mode", m->mode) < 0 || set_str(o, "rdpolicy", m->rdpolicy) < 0 ||
	    set_int(o, "rdios_total", (json_int_t)m->rdios_total) < 0 ||
	    set_int(o, "rdios_pending", m->rdios_pending) < 0 ||
	    set_int(o, "wrios_total", (json_int_t)m->wrios_total) < 0 ||
	    set_int(o, "wrios_pending", m->wrios_pending) < 0)
		return -1;
	json_t *luns = json_array();
	if (set(o, "vbLun", luns) < 0)
		return -1;
	struct zk_vblun *v;
	TAILQ_FOREACH(v, &m->vbluns, link)
	{
		// An entry without a LUN becomes an empty string instead of being left out, so array
		// positions still match the order of the vbluns list.
		json_t *s = text(v->lun != NULL ? v->lun->name : "");
		if (s == NULL || json_array_append_new(luns, s) < 0)
			return -1;
	}
	return 0;
}

int zkNode_Core_JSON_build(json_t *parent, struct cpucore *c)
{
	return child_fmt(parent, "%d", c->id) == NULL ? -1 : 0;
}

int zkNode_Node_JSON_build(json_t *parent, struct numanode *n)
{
	json_t *o = child_fmt(parent, "%d", n->id);
	if (o == NULL || set_int(o, "memtotal", (json_int_t)n->mem_total) < 0 ||
	    set_int(o, "memavail", (json_int_t)n->mem_avail) < 0)
		return -1;
	json_t *cores = child(o, "Core");
	if (cores == NULL)
		return -1;
	struct cpucore *c;
	// The result is ignored on purpose: this is the one place in the views where a failed child
	// does not fail its parent.
	TAILQ_FOREACH(c, &n->cores, link)
	zkNode_Core_JSON_build(cores, c); /* a core that cannot be made is skipped */
	return 0;
}

int zkNode_cpuPool_JSON_build(json_t *parent, struct zknode *node, struct cpupool *p)
{
	json_t *o = child_fmt(parent, "%u", p->id);
	if (o == NULL)
		return -1;
	// The pool record holds no vCPU total, so it is summed over the node's VMs on each call. VMs
	// with 2 and 4 max_vcpus in this pool give 6. The sum counts configured maximums, not vCPUs in
	// use.
	json_int_t vcpus = 0;
	struct vmachine *vm;
	RB_FOREACH(vm, vmachine_tree, &node->domains)
	if (vm->cpupool == p->id)
		vcpus += vm->max_vcpus;
	if (set_int(o, "ncpus", p->ncpus) < 0 || set_str(o, "sched", p->sched) < 0 ||
	    set_int(o, "domcnt", p->domcnt) < 0 || set_str(o, "cpulist", p->cpulist) < 0 ||
	    set_int(o, "vcpus", vcpus) < 0)
		return -1;
	return 0;
}

int zkNode_RDMA_JSON_build(json_t *parent, struct memregion *m)
{
	json_t *o = child_fmt(parent, "%x", m->id);
	// The width of 16 includes the 0x prefix, leaving 14 digits: 0x1000 becomes
	// "0x00000000001000". Zero has no prefix and prints as 16 zeros. A longer value is not cut.
	if (o == NULL || set_fmt(o, "vaddr", "%#016llx", (unsigned long long)m->vaddr) < 0 ||
	    set_fmt(o, "size", "%#016llx", (unsigned long long)m->size) < 0 || set_fmt(o, "zk", "%x", m->zk) < 0)
		return -1;
	return 0;
}

int zkGroup_JSON_build(json_t *parent, struct zkgroup *g)
{
	json_t *o = child_fmt(parent, "%x", g->id);
	if (o == NULL)
		return -1;
	// The group lists its members by id only, as hex strings of the same form as the keys of the
	// node view. Full node details come from zkNode_JSON_build.
	json_t *nodes = json_array();
	if (set(o, "zkNode", nodes) < 0)
		return -1;
	for (struct zknoderef *r = zknoderef_tree_RB_MINMAX(&g->zelkovas, -1); r != NULL;
	     r = zknoderef_tree_RB_NEXT(r)) {
		char id[16];
		snprintf(id, sizeof(id), "%x", r->id);
		json_t *s = json_string(id);
		if (s == NULL || json_array_append_new(nodes, s) < 0)
			return -1;
	}
	return 0;
}

int Blade_JSON_build(json_t *parent, struct zkblade *b)
{
	json_t *o = child_fmt(parent, "%x", b->id);
	// Both steps share one failure test: without o no child is tried, and groups stays NULL. The
	// walk below then nests one level per call, from chassis to blade to group.
	json_t *groups = o == NULL ? NULL : child(o, "zkGroup");
	if (groups == NULL)
		return -1;
	for (struct zkgroup *g = zkgroup_tree_RB_MINMAX(&b->groups, -1); g != NULL; g = zkgroup_tree_RB_NEXT(g))
		if (zkGroup_JSON_build(groups, g) < 0)
			return -1;
	return 0;
}

int Chassis_JSON_build(json_t *parent, struct zkchassis *c)
{
	// Same shape as Blade_JSON_build one level up. A failure in a single group comes back through
	// each level and ends the whole chassis view.
	json_t *o = child_fmt(parent, "%x", c->id);
	json_t *blades = o == NULL ? NULL : child(o, "Blade");
	if (blades == NULL)
		return -1;
	for (struct zkblade *b = zkblade_tree_RB_MINMAX(&c->blades, -1); b != NULL; b = zkblade_tree_RB_NEXT(b))
		if (Blade_JSON_build(blades, b) < 0)
			return -1;
	return 0;
}

/* The node view; every failing step logs what it was making. */
int zkNode_JSON_build(json_t *parent, struct zknode *node)
{
	// Reused for several values in turn. That works because the key and string setters copy the
	// text before the next snprintf overwrites it.
	char buf[64];
	snprintf(buf, sizeof(buf), "%x", node->id);
	json_t *o = child(parent, buf);
	if (o == NULL) {
		log_error("json_object(node)");
		return -1;
	}
	// The key is left out when there is no hardware text, so clients must accept its absence.
	if (node->hwinfo != NULL && set_str(o, "hwinfo", node->hwinfo) < 0) {
		log_error("json_string(hwinfo): <<<%s>>>", node->hwinfo);
		return -1;
	}
	// Padded to at least seven hex digits, so 0x1a2b reads "0001a2b".
	snprintf(buf, sizeof(buf), "%07llx", (unsigned long long)node->changesetid);
	if (set_str(o, "changeset", buf) < 0) {
		log_error("json_string(changesetid): <<<%s>>>", buf);
		return -1;
	}
	// c is reused for each section that follows and always points to the one being filled. Its
	// objects belong to o, so overwriting c releases nothing.
	json_t *c = child(o, "livepatch");
	if (c == NULL) {
		log_error("json_object(livepatches)");
		return -1;
	}
	struct livepatch *lp;
	TAILQ_FOREACH(lp, &node->livepatches, link)
	if (zkNode_Livepatch_JSON_build(c, lp) < 0) {
		log_error("zknode_Livepatch_JSON_build()");
		return -1;
	}
	snprintf(buf, sizeof(buf), "%x", node->group_id);
	if (set_str(o, "zkgroupid", buf) < 0) {
		log_error("json_string(group_id): <<<%s>>>", buf);
		return -1;
	}
	snprintf(buf, sizeof(buf), "%x", node->masterdk_id);
	if (set_str(o, "masterdkid", buf) < 0) {
		log_error("json_string(masterdk_id): <<<%s>>>", buf);
		return -1;
	}
	// hostctrl is the number 0 or 1 and not a JSON boolean. lastseen is the time passed since the
	// node was last seen, in the units of vevent_now(), and not a timestamp.
	if (set_int(o, "hostctrl", (node->flags & ZKNODE_F_HOSTCTL) ? 1 : 0) < 0 ||
	    set_int(o, "lastseen", (json_int_t)(vevent_now() - node->lastseen)) < 0)
		return -1;
	json_t *macs = json_array();
	if (set(o, "MAC", macs) < 0) {
		log_error("json_array(macs)");
		return -1;
	}
	struct macaddr *m;
	TAILQ_FOREACH(m, &node->macs, link)
	if (zkNode_MAC_JSON_build(macs, m) < 0) {
		log_error("zknode_MAC_JSON_build()");
		return -1;
	}
	if ((c = child(o, "pcidev")) == NULL) {
		log_error("json_object(pcidevs)");
		return -1;
	}
	struct pcidev *d;
	TAILQ_FOREACH(d, &node->devs, link)
	if (zkNode_pcidev_JSON_build(c, d) < 0) {
		log_error("zknode_pcidev_JSON_build()");
		return -1;
	}
	if ((c = child(o, "vNet")) == NULL) {
		log_error("json_object(vnets)");
		return -1;
	}
	for (struct zknetref *r = zknetref_tree_RB_MINMAX(&node->networks, -1); r != NULL; r = zknetref_tree_RB_NEXT(r))
		if (zkNode_vNet_JSON_build(c, r) < 0) {
			log_error("zknode_vNet_JSON_build()");
			return -1;
		}
	if ((c = child(o, "Mod")) == NULL) {
		log_error("json_object(mods)");
		return -1;
	}
	for (struct mbmod *e = mbmod_tree_RB_MINMAX(&node->modules, -1); e != NULL; e = mbmod_tree_RB_NEXT(e))
		if (zkNode_Mod_JSON_build(c, e) < 0) {
			log_error("zknode_Mod_JSON_build()");
			return -1;
		}
	if ((c = child(o, "VIF")) == NULL) {
		log_error("json_object(vifs)");
		return -1;
	}
	// This list holds all interfaces of the node, including those whose domid matches no VM and
	// which the per-VM lists therefore leave out.
	for (struct viface *e = viface_tree_RB_MINMAX(&node->vifs, -1); e != NULL; e = viface_tree_RB_NEXT(e))
		if (zkNode_VIF_JSON_build(c, e) < 0) {
			log_error("zknode_VIF_JSON_build()");
			return -1;
		}
	if ((c = child(o, "VM")) == NULL) {
		log_error("json_object(vms)");
		return -1;
	}
	// The VM view needs the node as well, because interfaces and PCI devices are stored there and
	// matched by domid.
	for (struct vmachine *e = vmachine_tree_RB_MINMAX(&node->domains, -1); e != NULL; e = vmachine_tree_RB_NEXT(e))
		if (zkNode_VM_JSON_build(c, node, e) < 0) {
			log_error("zknode_VM_JSON_build()");
			return -1;
		}
	if ((c = child(o, "LUN")) == NULL) {
		log_error("json_object(luns)");
		return -1;
	}
	for (struct aoelun *e = aoelun_tree_RB_MINMAX(&node->luns, -1); e != NULL; e = aoelun_tree_RB_NEXT(e))
		if (zkNode_LUN_JSON_build(c, e) < 0) {
			log_error("zknode_LUN_JSON_build()");
			return -1;
		}
	if ((c = child(o, "vbMap")) == NULL) {
		log_error("json_object(vbmaps)");
		return -1;
	}
	for (struct zk_vbmap *e = vbmap_tree_RB_MINMAX(&node->vbmaps, -1); e != NULL; e = vbmap_tree_RB_NEXT(e))
		if (zkNode_vbMap_JSON_build(c, e) < 0) {
			log_error("zknode_vbMap_JSON_build()");
			return -1;
		}
	if ((c = child(o, "Node")) == NULL) {
		log_error("json_object(numanodes)");
		return -1;
	}
	struct numanode *n;
	TAILQ_FOREACH(n, &node->numanodes, link)
	if (zkNode_Node_JSON_build(c, n) < 0) {
		log_error("zknode_Node_JSON_build()");
		return -1;
	}
	if ((c = child(o, "cpuPool")) == NULL) {
		log_error("json_object(cpupools)");
		return -1;
	}
	// Each pool walks all VMs for its vCPU sum, so this section costs pools times VMs.
	for (struct cpupool *e = cpupool_tree_RB_MINMAX(&node->cpupools, -1); e != NULL; e = cpupool_tree_RB_NEXT(e))
		if (zkNode_cpuPool_JSON_build(c, node, e) < 0) {
			log_error("zknode_cpuPool_JSON_build()");
			return -1;
		}
	json_t *rdma = child(o, "RDMA");
	if (rdma == NULL) {
		log_error("json_object(rdma)");
		return -1;
	}
	// Both groups are created before the walk, so they are present even when empty and the loop
	// only has to choose between them.
	json_t *local = child(rdma, "localExported");
	if (local == NULL) {
		log_error("json_object(rdma_local)");
		return -1;
	}
	json_t *remote = child(rdma, "remoteAccessed");
	if (remote == NULL) {
		log_error("json_object(rdma_remote)");
		return -1;
	}
	for (struct memregion *e = memregion_tree_RB_MINMAX(&node->memregions, -1); e != NULL;
	     e = memregion_tree_RB_NEXT(e)) {
		// A region whose zk is this node's own id goes under localExported, one with another
		// node's id under remoteAccessed.
		int is_local = e->zk == node->id;
		if (zkNode_RDMA_JSON_build(is_local ? local : remote, e) < 0) {
			log_error("zknode_RDMA_JSON_build(%s)", is_local ? "local" : "remote");
			return -1;
		}
	}
	return 0;
}
