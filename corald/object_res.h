// Per-node resource records of the node model: NUMA nodes and cores, CPU pools,
// memory regions, VMs with their block devices and vCPUs, boot modules, virtual
// interfaces, PCI devices, LUNs with replicas, vbMaps with member LUNs, live
// patches and the node's MAC addresses, with the intrusive lists and red-black
// trees that hold them inside a zknode.
//
// Ownership: a container owns its records; a record's release frees what the
// record owns but does not unlink it (the caller unlinks first), except
// cpucore_free, which detaches the core from its NUMA node.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>
#include <sys/queue.h>
#include <bsd/sys/tree.h>

struct zknode;

/* Text limits (characters, without the NUL). */
#define CPUPOOL_SCHED_MAX 7
#define CPUPOOL_CPULIST_MAX 63
#define VBD_NAME_MAX 7
#define VBMAP_UUID_MAX 31
#define VCPU_AFFINITY_MAX 255
#define VM_NAME_MAX 40
#define VIF_TYPE_MAX 15
#define PCIDEV_ID_MAX 15
#define LUN_NAME_MAX 19
#define VBMAP_MODE_MAX 7
#define LIVEPATCH_NAME_MAX 127

/* ---- NUMA nodes and their cores (lists, reply order) ---- */
struct numanode;

struct cpucore {
	int32_t id;
	int32_t cpu_count;     /* entries in distance; -1 unknown */
	struct numanode *numa; /* NUMA node whose cores list holds it */
	int32_t *distance;     /* owned, cpu_count entries */
	TAILQ_ENTRY(cpucore) link;
};
TAILQ_HEAD(cpucore_list, cpucore);

struct numanode {
	int32_t id;
	int32_t node_count; /* entries in distance; -1 unknown */
	uint64_t mem_total;
	uint64_t mem_avail;
	int32_t *distance; /* owned, node_count entries */
	struct cpucore_list cores;
	TAILQ_ENTRY(numanode) link;
};
TAILQ_HEAD(numanode_list, numanode);

/* ---- CPU pools (tree by unsigned id) ---- */
struct cpupool {
	uint32_t id;
	uint32_t ncpus;
	char sched[CPUPOOL_SCHED_MAX + 1];
	uint32_t domcnt;
	int32_t colour; /* refresh mark, not the tree colour */
	char cpulist[CPUPOOL_CPULIST_MAX + 1];
	RB_ENTRY(cpupool) link;
};
RB_HEAD(cpupool_tree, cpupool);

/* ---- memory regions (tree by unsigned id) ---- */
struct memregion {
	uint32_t id;
	uint32_t zk; /* owning node id */
	uint64_t vaddr;
	uint64_t size;
	RB_ENTRY(memregion) link;
	int32_t colour;
};
RB_HEAD(memregion_tree, memregion);

/* ---- VMs, their block devices and vCPUs ---- */
struct vblockdev {
	char name[VBD_NAME_MAX + 1];
	char vbmap_name[VBMAP_UUID_MAX + 1];
	uint32_t sectsize;
	uint32_t nsectors;
	uint32_t xdev_id;
	uint32_t xdev_state;
	TAILQ_ENTRY(vblockdev) link;
};
TAILQ_HEAD(vblockdev_list, vblockdev);

struct vcpu {
	uint32_t id;
	uint32_t cpu;
	uint64_t state;
	uint64_t uptime;
	char affinity[VCPU_AFFINITY_MAX + 1];
};

#define VM_STATE_RUNNING 0x01
#define VM_STATE_BLOCKED 0x02
#define VM_STATE_PAUSED 0x04
#define VM_STATE_SHUTDOWN 0x08
#define VM_STATE_DYING 0x10

struct vmachine {
	char name[VM_NAME_MAX + 1];
	uint32_t id; /* domain id */
	uint32_t memmb;
	uint32_t max_vcpus;
	uint32_t state;
	char shutdown_reason;
	RB_ENTRY(vmachine) link;
	int32_t colour;
	uint32_t cpupool; /* all bits set when unknown */
	uint64_t cputime;
	struct vblockdev_list vbds;
	struct vcpu *vcpus; /* owned, nvcpus entries, or NULL */
	uint32_t nvcpus;    /* entries of vcpus (max_vcpus when it was made) */
};
RB_HEAD(vmachine_tree, vmachine);

/* ---- multiboot modules (tree by signed index) ---- */
struct mbmod {
	int32_t idx;
	char *name;    /* owned or NULL */
	char *cmdline; /* owned or NULL */
	int32_t region;
	RB_ENTRY(mbmod) link;
	int32_t colour;
};
RB_HEAD(mbmod_tree, mbmod);

/* ---- virtual interfaces (tree by signed id) ---- */
struct viface {
	int32_t id;
	int32_t domid;
	uint64_t netid; /* all bits set when unknown */
	uint32_t xdev_id;
	uint32_t xdev_state;
	RB_ENTRY(viface) link;
	int32_t colour;
	uint64_t txpkts, txbytes, rxpkts, rxbytes;
	char type[VIF_TYPE_MAX + 1];
	uint32_t mac[6];
	int32_t mtu;
	int32_t link_is_up;
};
RB_HEAD(viface_tree, viface);

/* ---- MAC addresses of a node (list, first-seen order, rotated per request) ---- */
struct macaddr {
	uint64_t addr; /* first octet in bits 47..40 */
	time_t lastseen;
	TAILQ_ENTRY(macaddr) link;
};
TAILQ_HEAD(macaddr_list, macaddr);

/* ---- PCI devices (list, reply order) ---- */
struct pcidev {
	char id[PCIDEV_ID_MAX + 1];
	int32_t aclass;
	int32_t vendor;
	int32_t devid;
	int32_t domid;
	TAILQ_ENTRY(pcidev) link;
};
TAILQ_HEAD(pcidev_list, pcidev);

/* ---- LUNs and their replicas ---- */
struct aoereplica {
	uint32_t index;
	uint32_t flags;
	uint64_t mac;
	uint32_t shelf;
	uint32_t slot;
	TAILQ_ENTRY(aoereplica) link;
};
TAILQ_HEAD(aoereplica_list, aoereplica);

struct aoelun {
	char name[LUN_NAME_MAX + 1];
	uint64_t id; /* name read as hexadecimal */
	uint64_t seqno;
	uint32_t nsect;
	uint32_t qlen;
	struct aoereplica_list replicas;
	uint32_t msgsect;
	int32_t colour;
	RB_ENTRY(aoelun) link;
};
RB_HEAD(aoelun_tree, aoelun);

/* ---- vbMaps and their member LUNs ---- */
struct zk_vblun {
	struct aoelun *lun; /* not owned; a LUN of the same node */
	uint32_t flags;
	uint32_t err_count;
	TAILQ_ENTRY(zk_vblun) link;
};
TAILQ_HEAD(vblun_list, zk_vblun);

struct zk_vbmap {
	char uuid[VBMAP_UUID_MAX + 1];
	uint32_t num;
	int32_t domid;
	uint64_t nsect;
	uint8_t luncount;
	uint8_t suspend;
	uint8_t rrios;
	uint8_t priodev;
	char mode[VBMAP_MODE_MAX + 1];
	char rdpolicy[VBMAP_MODE_MAX + 1];
	uint64_t rdios_total;
	uint64_t wrios_total;
	uint32_t rdios_pending;
	uint32_t wrios_pending;
	struct vblun_list vbluns;
	RB_ENTRY(zk_vbmap) link;
	int32_t colour;
};
RB_HEAD(vbmap_tree, zk_vbmap);

/* ---- live patches (list, first-seen order) ---- */
struct livepatch {
	char name[LIVEPATCH_NAME_MAX + 1];
	uint32_t state;
	int32_t err;
	int32_t colour;
	TAILQ_ENTRY(livepatch) link;
};
TAILQ_HEAD(livepatch_list, livepatch);

/* ---- tree families ---- */
int cpupool_cmp(struct cpupool *a, struct cpupool *b);
int mreg_cmp(struct memregion *a, struct memregion *b);
int mbmod_cmp(struct mbmod *a, struct mbmod *b);
int viface_cmp(struct viface *a, struct viface *b);
int vmachine_cmp(struct vmachine *a, struct vmachine *b);
int aoelun_cmp(struct aoelun *a, struct aoelun *b);
int vbmap_cmp(struct zk_vbmap *a, struct zk_vbmap *b);

RB_PROTOTYPE(cpupool_tree, cpupool, link, cpupool_cmp)
RB_PROTOTYPE(memregion_tree, memregion, link, mreg_cmp)
RB_PROTOTYPE(mbmod_tree, mbmod, link, mbmod_cmp)
RB_PROTOTYPE(viface_tree, viface, link, viface_cmp)
RB_PROTOTYPE(vmachine_tree, vmachine, link, vmachine_cmp)
RB_PROTOTYPE(aoelun_tree, aoelun, link, aoelun_cmp)
RB_PROTOTYPE(vbmap_tree, zk_vbmap, link, vbmap_cmp)

/* ---- allocation (initial values as documented per record; NULL after logging) ---- */
struct cpucore *cpucore_alloc(void);
struct numanode *numanode_alloc(void);
struct cpupool *cpupool_alloc(void);
struct memregion *mreg_alloc(void);
struct mbmod *mod_alloc(void);
struct viface *vif_alloc(void);
struct vblockdev *vbd_alloc(void);
struct vmachine *vm_alloc(void);
struct macaddr *macaddr_alloc(void);
struct pcidev *pcidev_alloc(void);
struct aoereplica *replica_alloc(void);
struct aoelun *lun_alloc(void);
struct zk_vblun *vblun_alloc(void);
struct zk_vbmap *vbmap_alloc(void);
/* name copied (at most 127 characters); appended to the node's livepatches at once */
struct livepatch *livepatch_alloc(struct zknode *node, const char *name);

/* ---- release (does not unlink, except cpucore_free) ---- */
void cpucore_free(struct cpucore *c);
void numanode_free(struct numanode *n);
void cpupool_free(struct cpupool *p);
void mreg_free(struct memregion *m);
void mod_free(struct mbmod *m);
void vif_free(struct viface *v);
void vbd_free(struct vblockdev *v);
void vm_free(struct vmachine *vm);
void macaddr_free(struct macaddr *m);
void pcidev_free(struct pcidev *p);
void replica_free(struct aoereplica *r);
void lun_free(struct aoelun *l);
void vblun_free(struct zk_vblun *v);
void vbmap_free(struct zk_vbmap *v);
void livepatch_free(struct livepatch *l);

/* ---- lookups (NULL when absent; names that no field can hold find nothing) ---- */
struct cpucore *cpucore_lookup(struct cpucore_list *list, int32_t id);
struct numanode *numanode_lookup(struct numanode_list *list, int32_t id);
struct cpupool *cpupool_lookup(struct zknode *node, uint32_t id);
struct memregion *mreg_lookup(struct zknode *node, uint32_t id);
struct mbmod *mod_lookup(struct zknode *node, int32_t idx);
struct viface *vif_lookup(struct zknode *node, int32_t id);
struct vblockdev *vbd_lookup(struct vblockdev_list *list, const char *name);
struct vmachine *vm_lookup(struct zknode *node, const char *name);
struct macaddr *macaddr_lookup(struct macaddr_list *list, uint64_t addr);
struct aoelun *lun_lookup(struct zknode *node, const char *name);
struct zk_vblun *vblun_lookup(struct vblun_list *list, uint64_t lun_id);
struct zk_vbmap *vbmap_lookup(struct zknode *node, const char *uuid);
struct livepatch *livepatch_lookup(struct zknode *node, const char *name);

/* ---- inserts into the node's trees (the caller looked the key up first) ---- */
void cpupool_insert(struct zknode *node, struct cpupool *p);
void mreg_insert(struct zknode *node, struct memregion *m);
void mod_insert(struct zknode *node, struct mbmod *m);
void vif_insert(struct zknode *node, struct viface *v);
void vm_insert(struct zknode *node, struct vmachine *vm);
void lun_insert(struct zknode *node, struct aoelun *l);
void vbmap_insert(struct zknode *node, struct zk_vbmap *v);

/* ---- setters ---- */
int vm_setname(struct vmachine *vm, const char *name);   /* -1 when longer than 40 */
int lun_setname(struct aoelun *l, const char *name);     /* -1 unless 1..19 characters */
int vbmap_setuuid(struct zk_vbmap *v, const char *uuid); /* -1 unless 1..31 characters */

/* ---- list flushes: unlink and release every element, list left empty ---- */
void cpucore_list_flush(struct cpucore_list *list);
void numanode_list_flush(struct numanode_list *list);
void vbd_list_flush(struct vblockdev_list *list);
void macaddr_list_flush(struct macaddr_list *list);
void pcidev_list_flush(struct pcidev_list *list);
void replica_list_flush(struct aoereplica_list *list);
void vblun_list_flush(struct vblun_list *list);
void livepatch_list_flush(struct livepatch_list *list);
/* flush a list head that was itself allocated, then free the head */
void macaddr_list_free(struct macaddr_list *list);
void pcidev_list_free(struct pcidev_list *list);
void replica_list_free(struct aoereplica_list *list);

/* ---- tree flushes: remove and release every element in ascending key order ---- */
void cpupool_tree_flush(struct cpupool_tree *tree);
void mreg_tree_flush(struct memregion_tree *tree);
void modtree_flush(struct mbmod_tree *tree);
void viftree_flush(struct viface_tree *tree);
void vmtree_flush(struct vmachine_tree *tree);
void luntree_flush(struct aoelun_tree *tree);
void vbmaptree_flush(struct vbmap_tree *tree);
void vmtree_flush_vbds(struct vmachine_tree *tree); /* empties every VM's vbds, keeps the VMs */

/* Makes the VM's vcpus table: max_vcpus cleared entries, affinity "uninitialised". */
int vm_init_vcpus(struct vmachine *vm);

/* Moves the first address to the tail when the list holds two or more. */
void macaddr_list_rotate(struct macaddr_list *list);
