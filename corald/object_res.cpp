// Per-node resource records: allocation, release, lookup, insert, flush.
#include "object_res.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "object.h"
#include "syslog.h"

// Gives a node's resource records their whole life cycle: creation with "unknown" defaults, keyed
// lookup, insertion, and release of what each record owns. Records with a tree are ordered by the
// comparators below, and a lookup builds a key record on the stack with just the compared field
// filled in. Other records sit in tail queues and are found by linear scan. The usual order is
// allocate, set the key, look it up, insert; a linked record's key must stay unchanged, because
// the tree is not reordered. Flushes unlink each record before its release function runs, and
// those functions flush nested lists in turn.
RB_GENERATE(cpupool_tree, cpupool, link, cpupool_cmp)
RB_GENERATE(memregion_tree, memregion, link, mreg_cmp)
RB_GENERATE(mbmod_tree, mbmod, link, mbmod_cmp)
RB_GENERATE(viface_tree, viface, link, viface_cmp)
RB_GENERATE(vmachine_tree, vmachine, link, vmachine_cmp)
RB_GENERATE(aoelun_tree, aoelun, link, aoelun_cmp)
RB_GENERATE(vbmap_tree, zk_vbmap, link, vbmap_cmp)

template <typename T> static int cmp_num(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

// Comparing instead of subtracting keeps the order right across the full unsigned range: 0 against
// 4294967295 gives -1, where a wrapped difference would give 1.
int cpupool_cmp(struct cpupool *a, struct cpupool *b) { return cmp_num(a->id, b->id); }
int mreg_cmp(struct memregion *a, struct memregion *b) { return cmp_num(a->id, b->id); }
// The index is signed, so a module still at -1 sorts before module 0.
int mbmod_cmp(struct mbmod *a, struct mbmod *b) { return cmp_num(a->idx, b->idx); }
int viface_cmp(struct viface *a, struct viface *b) { return cmp_num(a->id, b->id); }
// 40 characters decide the order, which covers the longest name vm_setname accepts; the
// comparators below also take in the terminator's position.
int vmachine_cmp(struct vmachine *a, struct vmachine *b) { return strncmp(a->name, b->name, VM_NAME_MAX); }
int aoelun_cmp(struct aoelun *a, struct aoelun *b) { return strncmp(a->name, b->name, LUN_NAME_MAX + 1); }
int vbmap_cmp(struct zk_vbmap *a, struct zk_vbmap *b) { return strncmp(a->uuid, b->uuid, VBMAP_UUID_MAX + 1); }

/* One zeroed record, or NULL after the allocation message under the allocator's name. */
template <typename T> static T *zalloc(const char *fn)
{
	T *p = (T *)calloc(1, sizeof(T));
	if (p == NULL)
		log_error_fn(fn, "malloc(%zu): %s", sizeof(T), strerror(errno));
	return p;
}

struct cpucore *cpucore_alloc(void)
{
	struct cpucore *c = zalloc<struct cpucore>(__func__);
	if (c != NULL) {
		// -1 marks values not yet known, since 0 is a possible id. The zeroed numa pointer means
		// "on no node's list", which cpucore_free relies on.
		c->id = -1;
		c->cpu_count = -1;
	}
	return c;
}

struct numanode *numanode_alloc(void)
{
	struct numanode *n = zalloc<struct numanode>(__func__);
	if (n != NULL) {
		n->id = -1;
		n->node_count = -1;
		// A zeroed tail queue head is not a valid empty list: its tail pointer must point back at
		// the head, or the first tail insert would write through NULL.
		TAILQ_INIT(&n->cores);
	}
	return n;
}

struct cpupool *cpupool_alloc(void) { return zalloc<struct cpupool>(__func__); }
struct memregion *mreg_alloc(void) { return zalloc<struct memregion>(__func__); }

struct mbmod *mod_alloc(void)
{
	struct mbmod *m = zalloc<struct mbmod>(__func__);
	if (m != NULL)
		m->idx = -1;
	return m;
}

struct viface *vif_alloc(void)
{
	struct viface *v = zalloc<struct viface>(__func__);
	if (v != NULL) {
		v->id = -1;
		v->domid = -1;
		// Network and domain start as unknown, while the link is presumed up until something sets
		// it otherwise.
		v->netid = UINT64_MAX;
		strcpy(v->type, "unavailable");
		v->link_is_up = 1;
	}
	return v;
}

struct vblockdev *vbd_alloc(void) { return zalloc<struct vblockdev>(__func__); }

struct vmachine *vm_alloc(void)
{
	struct vmachine *vm = zalloc<struct vmachine>(__func__);
	if (vm != NULL) {
		// All bits set stands for "pool unknown", because 0 is a valid key for cpupool_lookup.
		vm->cpupool = UINT32_MAX;
		TAILQ_INIT(&vm->vbds);
	}
	return vm;
}

struct macaddr *macaddr_alloc(void) { return zalloc<struct macaddr>(__func__); }
struct pcidev *pcidev_alloc(void) { return zalloc<struct pcidev>(__func__); }
struct aoereplica *replica_alloc(void) { return zalloc<struct aoereplica>(__func__); }

struct aoelun *lun_alloc(void)
{
	struct aoelun *l = zalloc<struct aoelun>(__func__);
	if (l != NULL)
		TAILQ_INIT(&l->replicas);
	return l;
}

struct zk_vblun *vblun_alloc(void) { return zalloc<struct zk_vblun>(__func__); }

struct zk_vbmap *vbmap_alloc(void)
{
	struct zk_vbmap *v = zalloc<struct zk_vbmap>(__func__);
	if (v != NULL) {
		v->domid = -1;
		TAILQ_INIT(&v->vbluns);
	}
	return v;
}

struct livepatch *livepatch_alloc(struct zknode *node, const char *name)
{
	struct livepatch *l = zalloc<struct livepatch>(__func__);
	if (l != NULL) {
		// At most 127 characters are copied into a zeroed 128-byte field, so the last byte stays
		// NUL even when a longer name is cut.
		strncpy(l->name, name, LIVEPATCH_NAME_MAX);
		// The record is linked at once without a search for an equal name; a caller wanting unique
		// names calls livepatch_lookup first. From here the node's list owns it, so freeing it
		// requires unlinking first.
		TAILQ_INSERT_TAIL(&node->livepatches, l, link);
	}
	return l;
}

void cpucore_free(struct cpucore *c)
{
	// A set numa pointer means the core is linked in that node's cores list, so it is taken out
	// before its memory goes.
	if (c->numa != NULL) {
		TAILQ_REMOVE(&c->numa->cores, c, link);
		c->numa = NULL;
	}
	free(c->distance);
	free(c);
}

void cpucore_list_flush(struct cpucore_list *list)
{
	struct cpucore *c;
	while ((c = TAILQ_FIRST(list)) != NULL) {
		TAILQ_REMOVE(list, c, link);
		// The core is already unlinked, so the pointer is cleared to stop cpucore_free from
		// removing it a second time, which would corrupt the list. This is why cores do not use
		// the generic list_flush.
		c->numa = NULL;
		cpucore_free(c);
	}
}

void numanode_free(struct numanode *n)
{
	// Cores go first, while the list head inside the node still exists.
	cpucore_list_flush(&n->cores);
	free(n->distance);
	free(n);
}

void cpupool_free(struct cpupool *p) { free(p); }
void mreg_free(struct memregion *m) { free(m); }

void mod_free(struct mbmod *m)
{
	// Both texts may be NULL, which free accepts.
	free(m->cmdline);
	free(m->name);
	free(m);
}

void vif_free(struct viface *v) { free(v); }
void vbd_free(struct vblockdev *v) { free(v); }

void vm_free(struct vmachine *vm)
{
	free(vm->vcpus);
	vbd_list_flush(&vm->vbds);
	free(vm);
}

void macaddr_free(struct macaddr *m) { free(m); }
void pcidev_free(struct pcidev *p) { free(p); }
void replica_free(struct aoereplica *r) { free(r); }

void lun_free(struct aoelun *l)
{
	replica_list_flush(&l->replicas);
	free(l);
}

void vblun_free(struct zk_vblun *v) { free(v); }

void vbmap_free(struct zk_vbmap *v)
{
	// Frees the membership records; the LUNs they point to belong to the node and stay.
	vblun_list_flush(&v->vbluns);
	free(v);
}

void livepatch_free(struct livepatch *l) { free(l); }

/* ---- lookups ---- */

struct cpucore *cpucore_lookup(struct cpucore_list *list, int32_t id)
{
	struct cpucore *c;
	TAILQ_FOREACH(c, list, link)
	if (c->id == id)
		return c;
	return NULL;
}

struct numanode *numanode_lookup(struct numanode_list *list, int32_t id)
{
	struct numanode *n;
	TAILQ_FOREACH(n, list, link)
	if (n->id == id)
		return n;
	return NULL;
}

struct cpupool *cpupool_lookup(struct zknode *node, uint32_t id)
{
	// The rest of the key is left uninitialised, which is fine as long as cpupool_cmp reads
	// nothing but id. The other tree lookups depend on their comparators in the same way.
	struct cpupool key;
	key.id = id;
	return cpupool_tree_RB_FIND(&node->cpupools, &key);
}

struct memregion *mreg_lookup(struct zknode *node, uint32_t id)
{
	struct memregion key;
	key.id = id;
	return memregion_tree_RB_FIND(&node->memregions, &key);
}

struct mbmod *mod_lookup(struct zknode *node, int32_t idx)
{
	struct mbmod key;
	key.idx = idx;
	return mbmod_tree_RB_FIND(&node->modules, &key);
}

struct viface *vif_lookup(struct zknode *node, int32_t id)
{
	struct viface key;
	key.id = id;
	return viface_tree_RB_FIND(&node->vifs, &key);
}

struct vblockdev *vbd_lookup(struct vblockdev_list *list, const char *name)
{
	struct vblockdev *v;
	TAILQ_FOREACH(v, list, link)
	if (strcmp(v->name, name) == 0)
		return v;
	return NULL;
}

struct vmachine *vm_lookup(struct zknode *node, const char *name)
{
	struct vmachine key;
	// The empty name is refused here because vm_setname accepts it. A name over 40 characters
	// fails in vm_setname, so it finds nothing instead of matching a shortened one.
	if (name == NULL || name[0] == '\0' || vm_setname(&key, name) < 0)
		return NULL;
	return vmachine_tree_RB_FIND(&node->domains, &key);
}

struct macaddr *macaddr_lookup(struct macaddr_list *list, uint64_t addr)
{
	struct macaddr *m;
	TAILQ_FOREACH(m, list, link)
	if (m->addr == addr)
		return m;
	return NULL;
}

struct aoelun *lun_lookup(struct zknode *node, const char *name)
{
	struct aoelun key;
	// Empty and overlong names are both turned away by lun_setname, so no separate empty check is
	// needed.
	if (name == NULL || lun_setname(&key, name) < 0)
		return NULL;
	return aoelun_tree_RB_FIND(&node->luns, &key);
}

struct zk_vblun *vblun_lookup(struct vblun_list *list, uint64_t lun_id)
{
	struct zk_vblun *v;
	// Members are matched through the LUN they point to, and those without a LUN are skipped. The
	// pointer is followed, so a member must not outlive its LUN if it can still be searched.
	TAILQ_FOREACH(v, list, link)
	if (v->lun != NULL && v->lun->id == lun_id)
		return v;
	return NULL;
}

struct zk_vbmap *vbmap_lookup(struct zknode *node, const char *uuid)
{
	struct zk_vbmap key;
	if (uuid == NULL || vbmap_setuuid(&key, uuid) < 0)
		return NULL;
	return vbmap_tree_RB_FIND(&node->vbmaps, &key);
}

struct livepatch *livepatch_lookup(struct zknode *node, const char *name)
{
	struct livepatch *l;
	TAILQ_FOREACH(l, &node->livepatches, link)
	if (strcmp(l->name, name) == 0)
		return l;
	return NULL;
}

/* ---- inserts ---- */

void cpupool_insert(struct zknode *node, struct cpupool *p)
{
	// RB_INSERT returns the record already holding the key and leaves the tree unchanged, so NULL
	// means p was linked. The other inserts check the same way.
	ZK_ASSERT(cpupool_tree_RB_INSERT(&node->cpupools, p) == NULL);
	log_debug("ADD CPUPOOL %u TO NODE %#x", p->id, node->id);
}

void mreg_insert(struct zknode *node, struct memregion *m)
{
	ZK_ASSERT(memregion_tree_RB_INSERT(&node->memregions, m) == NULL);
	log_debug("ADD MREG %#llx TO NODE %#x", (unsigned long long)m->id, node->id);
}

void mod_insert(struct zknode *node, struct mbmod *m)
{
	// The index has to be set beforehand: two modules still at mod_alloc's -1 would have equal
	// keys.
	ZK_ASSERT(mbmod_tree_RB_INSERT(&node->modules, m) == NULL);
	log_debug("ADD MOD %d/%s TO NODE %#x", m->idx, m->name ? m->name : "", node->id);
}

void vif_insert(struct zknode *node, struct viface *v)
{
	ZK_ASSERT(viface_tree_RB_INSERT(&node->vifs, v) == NULL);
	log_debug("ADD VIF %d TO NODE %#x", v->id, node->id);
}

void vm_insert(struct zknode *node, struct vmachine *vm)
{
	// Name the VM before this: vm_lookup refuses the empty name that vm_alloc leaves, so an
	// unnamed VM could not be found again.
	ZK_ASSERT(vmachine_tree_RB_INSERT(&node->domains, vm) == NULL);
	log_debug("ADD VM %u TO NODE %#x", vm->id, node->id);
}

void lun_insert(struct zknode *node, struct aoelun *l)
{
	ZK_ASSERT(aoelun_tree_RB_INSERT(&node->luns, l) == NULL);
	log_debug("ADD LUN %s TO NODE %#x", l->name, node->id);
}

void vbmap_insert(struct zknode *node, struct zk_vbmap *v)
{
	ZK_ASSERT(vbmap_tree_RB_INSERT(&node->vbmaps, v) == NULL);
	log_debug("ADD VBMAP %s TO NODE %#x", v->uuid, node->id);
}

/* ---- setters ---- */

static int copy_name(char *dst, size_t cap, const char *src, size_t min)
{
	// cap counts the terminator. For a LUN, cap is 20: 19 characters pass, while a longer text
	// stops the scan at 20 and is refused. The scan never reads past cap characters.
	size_t len = strnlen(src, cap);
	if (len >= cap || len < min)
		return -1;
	// Reached after the length check, so a refused name leaves the old one intact. Clearing the
	// tail terminates the text and removes remains of a longer earlier name.
	memcpy(dst, src, len);
	memset(dst + len, 0, cap - len);
	return 0;
}

int vm_setname(struct vmachine *vm, const char *name) { return copy_name(vm->name, sizeof(vm->name), name, 0); }
int lun_setname(struct aoelun *l, const char *name) { return copy_name(l->name, sizeof(l->name), name, 1); }
int vbmap_setuuid(struct zk_vbmap *v, const char *uuid) { return copy_name(v->uuid, sizeof(v->uuid), uuid, 1); }

/* ---- list flushes ---- */

template <typename Head, typename Elem> static void list_flush(Head *list, void (*release)(Elem *))
{
	Elem *e;
	// The head is fetched afresh each round, so no pointer into a released element is used. An
	// empty list falls straight through.
	while ((e = TAILQ_FIRST(list)) != NULL) {
		TAILQ_REMOVE(list, e, link);
		release(e);
	}
}

// Each release flushes that node's cores as well.
void numanode_list_flush(struct numanode_list *list) { list_flush(list, numanode_free); }
void vbd_list_flush(struct vblockdev_list *list) { list_flush(list, vbd_free); }
void macaddr_list_flush(struct macaddr_list *list) { list_flush(list, macaddr_free); }
void pcidev_list_flush(struct pcidev_list *list) { list_flush(list, pcidev_free); }
void replica_list_flush(struct aoereplica_list *list) { list_flush(list, replica_free); }
void vblun_list_flush(struct vblun_list *list) { list_flush(list, vblun_free); }
void livepatch_list_flush(struct livepatch_list *list) { list_flush(list, livepatch_free); }

void macaddr_list_free(struct macaddr_list *list)
{
	macaddr_list_flush(list);
	free(list);
}

void pcidev_list_free(struct pcidev_list *list)
{
	pcidev_list_flush(list);
	free(list);
}

void replica_list_free(struct aoereplica_list *list)
{
	replica_list_flush(list);
	free(list);
}

/* ---- tree flushes: ascending order, the successor taken before the removal ---- */

#define TREE_FLUSH(fname, tname, type, release)                              \
	void fname(struct tname *tree)                                       \
	{                                                                    \
		struct type *e, *next;                                       \
		for (e = tname##_RB_MINMAX(tree, -1); e != NULL; e = next) { \
			next = tname##_RB_NEXT(e);                           \
			tname##_RB_REMOVE(tree, e);                          \
			release(e);                                          \
		}                                                            \
	}

// Each expansion walks from the smallest key. The successor is read while the element is still
// linked, since removal and release make its links unusable. The tree ends empty and can be filled
// again.
TREE_FLUSH(cpupool_tree_flush, cpupool_tree, cpupool, cpupool_free)
TREE_FLUSH(mreg_tree_flush, memregion_tree, memregion, mreg_free)
TREE_FLUSH(modtree_flush, mbmod_tree, mbmod, mod_free)
TREE_FLUSH(viftree_flush, viface_tree, viface, vif_free)
TREE_FLUSH(vmtree_flush, vmachine_tree, vmachine, vm_free)
TREE_FLUSH(luntree_flush, aoelun_tree, aoelun, lun_free)
TREE_FLUSH(vbmaptree_flush, vbmap_tree, zk_vbmap, vbmap_free)

void vmtree_flush_vbds(struct vmachine_tree *tree)
{
	struct vmachine *vm;
	RB_FOREACH(vm, vmachine_tree, tree)
	vbd_list_flush(&vm->vbds);
}

int vm_init_vcpus(struct vmachine *vm)
{
	size_t n = vm->max_vcpus;
	// Asking for at least one entry keeps NULL meaning failure, as calloc may return NULL for zero
	// entries. With max_vcpus 0 the table has one spare entry and nvcpus is 0.
	struct vcpu *v = (struct vcpu *)calloc(n ? n : 1, sizeof(*v));
	if (v == NULL)
		return -1;
	for (size_t i = 0; i < n; i++)
		strcpy(v[i].affinity, "uninitialised");
	// The old table is dropped after the new one is ready, so a failed allocation leaves the VM as
	// it was. Pointers into the old table become invalid.
	free(vm->vcpus);
	vm->vcpus = v;
	// Loops over vcpus should use this count, because max_vcpus may change later without the table
	// being resized.
	vm->nvcpus = (uint32_t)n;
	return 0;
}

void macaddr_list_rotate(struct macaddr_list *list)
{
	struct macaddr *first = TAILQ_FIRST(list);
	if (first == NULL || TAILQ_NEXT(first, link) == NULL)
		return;
	// A list A, B, C becomes B, C, A, so repeated calls bring each address to the front in turn.
	TAILQ_REMOVE(list, first, link);
	TAILQ_INSERT_TAIL(list, first, link);
}
