// The node model: nodes (zknode), networks (zknet) with their two-sided memberships
// (zknetref in the node, zknoderef in the network) and the placement hierarchy
// chassis -> blades -> groups -> node references. Filled by advertisements and list replies,
// kept fresh and pruned by the 1-second model timer, read by the REST API.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <sys/queue.h>
#include <bsd/sys/tree.h>
#include "object_res.h"
#include "object_list.h"
#include "txn.h"

struct vevent;

struct zknode;
struct zknet;

struct zknetref {
	uint64_t id;
	uint64_t filter;
	int64_t physnetif; // -1 none
	int64_t sfcnetif;  // -1 none
	int32_t nr_vifs;
	int32_t nr_dks;
	uint32_t flags; // bit 0 physical, 2 wired, 3 MAC masking, 0+4 dedicated
	int32_t mtu;
	uint32_t mac[6]; // one byte value in each
	struct {
		uint16_t id;
	} vlan;
	struct zknet *parent;
	RB_ENTRY(zknetref) rb_links;
	int32_t colour; // mark of the last confirming pass
};
RB_HEAD(zknetref_tree, zknetref);

struct zknoderef {
	uint32_t id;
	struct zknode *parent;
	RB_ENTRY(zknoderef) rb_links;
};
RB_HEAD(zknoderef_tree, zknoderef);

struct zknode {
	uint32_t id;
	uint32_t flags; // ZKNODE_F_HOSTCTL
	time_t time_macs_check;
	RB_ENTRY(zknode) rb_links;
	uint32_t nonce;
	struct macaddr_list macs;
	struct pcidev_list devs;
	struct numanode_list numanodes;
	struct livepatch_list livepatches;
	struct cpupool_tree cpupools;
	struct memregion_tree memregions;
	struct vmachine_tree domains;
	struct mbmod_tree modules;
	struct viface_tree vifs;
	struct aoelun_tree luns;
	struct vbmap_tree vbmaps;
	time_t time_sync_time;
	time_t numa_info_time;
	time_t cpupool_list_time;
	time_t mreg_list_time;
	time_t lspci_info_time;
	time_t vm_list_time;
	time_t nw_list_time;
	time_t mod_list_time;
	time_t vif_list_time;
	time_t vbd_list_time;
	time_t lun_list_time;
	time_t livepatch_list_time;
	struct zknetref_tree networks;
	int32_t nnoderefs;
	uint32_t group_id;
	uint32_t blade_id;
	uint32_t chassis_id;
	uint32_t masterdk_id;
	time_t lastseen;
	uint64_t changesetid;
	char *hwinfo;
};
RB_HEAD(zknode_tree, zknode);
#define ZKNODE_F_HOSTCTL 0x01

struct zknet {
	uint64_t id;
	RB_ENTRY(zknet) rb_links;
	struct zknoderef_tree zelkovas;
	int32_t nnetrefs;
};
RB_HEAD(zknet_tree, zknet);

struct zkgroup {
	uint32_t id;
	int32_t nzkrefs;
	RB_ENTRY(zkgroup) rb_links;
	struct zknoderef_tree zelkovas;
};
RB_HEAD(zkgroup_tree, zkgroup);

struct zkblade {
	uint32_t id;
	int32_t ngrouprefs;
	RB_ENTRY(zkblade) rb_links;
	struct zkgroup_tree groups;
};
RB_HEAD(zkblade_tree, zkblade);

struct zkchassis {
	uint32_t id;
	int32_t nbladerefs;
	RB_ENTRY(zkchassis) rb_links;
	struct zkblade_tree blades;
};
RB_HEAD(zkchassis_tree, zkchassis);

int zknode_cmp(struct zknode *a, struct zknode *b);
int zknet_cmp(struct zknet *a, struct zknet *b);
int zknetref_cmp(struct zknetref *a, struct zknetref *b);
int zknoderef_cmp(struct zknoderef *a, struct zknoderef *b);
int zkgroup_cmp(struct zkgroup *a, struct zkgroup *b);
int zkblade_cmp(struct zkblade *a, struct zkblade *b);
int zkchassis_cmp(struct zkchassis *a, struct zkchassis *b);
RB_PROTOTYPE(zknode_tree, zknode, rb_links, zknode_cmp)
RB_PROTOTYPE(zknet_tree, zknet, rb_links, zknet_cmp)
RB_PROTOTYPE(zknetref_tree, zknetref, rb_links, zknetref_cmp)
RB_PROTOTYPE(zknoderef_tree, zknoderef, rb_links, zknoderef_cmp)
RB_PROTOTYPE(zkgroup_tree, zkgroup, rb_links, zkgroup_cmp)
RB_PROTOTYPE(zkblade_tree, zkblade, rb_links, zkblade_cmp)
RB_PROTOTYPE(zkchassis_tree, zkchassis, rb_links, zkchassis_cmp)

// Roots, allocated by object_module_setup and freed by object_module_teardown.
extern struct zknode_tree *Zelkovas;
extern struct zknet_tree *Networks;
extern struct zkchassis_tree *Chassis;
extern struct vevent *objvev; // the model timer

// Network id ranges
#define ZKNET_PHYS_MAX 15ULL
#define ZKNET_VLAN_BIT (1ULL << 63)
static inline int zknet_is_virtual(uint64_t id) { return id > ZKNET_PHYS_MAX && !(id & ZKNET_VLAN_BIT); }

// Model timer constants (seconds)
#define OBJ_MAC_CHECK_INTERVAL 12
#define OBJ_STALE_ZK_TIMEOUT 183
#define OBJ_TIME_SYNC_INTERVAL 300
#define OBJ_LIST_INTERVAL 60

struct zknode *zknode_alloc(void);
struct zknet *zknet_alloc(void);
struct zknetref *zknetref_alloc(void);
struct zknoderef *zknoderef_alloc(void);
struct zkgroup *zkgroup_alloc(void);
struct zkblade *zkblade_alloc(void);
struct zkchassis *zkchassis_alloc(void);

struct zknode *zknode_lookup(struct zknode_tree *tree, uint32_t id);
struct zknet *zknet_lookup(struct zknet_tree *tree, uint64_t id);
struct zknetref *zknetref_lookup(struct zknode *node, uint64_t id);
struct zknoderef *zknoderef_lookup(struct zknoderef_tree *tree, uint32_t id);
struct zkgroup *zkgroup_lookup(struct zkgroup_tree *tree, uint32_t id);
struct zkblade *zkblade_lookup(struct zkblade_tree *tree, uint32_t id);
struct zkchassis *zkchassis_lookup(struct zkchassis_tree *tree, uint32_t id);

void zknode_insert(struct zknode_tree *tree, struct zknode *node);
void zknet_insert(struct zknet_tree *tree, struct zknet *net);
void zknetref_insert(struct zknode *node, struct zknetref *ref);
void zknoderef_insert(struct zknet *net, struct zknoderef *ref);
void zknetref_remove(struct zknode *node, struct zknetref *ref, int free_net);
void zknoderef_remove(struct zknet *net, struct zknoderef *ref);
void zkgroup_insert(struct zkgroup_tree *tree, struct zkgroup *g);
void zkblade_insert(struct zkblade_tree *tree, struct zkblade *b);
void zkchassis_insert(struct zkchassis_tree *tree, struct zkchassis *c);
void zkgroup_remove(struct zkgroup_tree *tree, struct zkgroup *g);
void zkblade_remove(struct zkblade_tree *tree, struct zkblade *b);
void zkchassis_remove(struct zkchassis_tree *tree, struct zkchassis *c);

void zknoderef_free(struct zknoderef *ref);
void zknetref_free(struct zknetref *ref);
void zkgroup_free(struct zkgroup *g);
void zkblade_free(struct zkblade *b);
void zkchassis_free(struct zkchassis *c);
void zknet_free(struct zknet *net);    // the caller has taken it out of Networks
void zknode_free(struct zknode *node); // the caller has taken it out of Zelkovas

void zkgroup_attach_node(struct zknode *node);
void zkgroup_detach_node(struct zknode *node);

// Teardown at shutdown (the set-up is object_module_setup, object_list.h).
void object_module_teardown(void);

// Advertisements (frame after any unwrap, NUL behind its last byte) and the network list.
void handle_advertise_nws_frame(const uint8_t *frame, size_t len);
void object_node_nw_list_cb(struct transaction *txn);
// The network-list reply text read into the node (parse and prune); exposed for tests/fuzzers.
void object_node_nw_list_parse(struct zknode *node, char *text);

// Starters: make a transaction with the kind's completion, build the request, stamp the time.
void object_node_info_numa(struct zknode *node, transaction_cb fun, void *arg);
void object_node_cpupool_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_mreg_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_nw_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_vm_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_mod_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_vif_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_vbd_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_lun_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_livepatch_list(struct zknode *node, transaction_cb fun, void *arg);
void object_node_reboot(struct zknode *node, transaction_cb fun, void *arg);
void object_node_control(struct zknode *node, transaction_cb fun, void *arg, const char *command);
void object_node_vcpuinfo(struct zknode *node, struct vmachine *vm);
void object_node_vbd_refresh(struct zknode *node);
void object_timer(int fd, short events, void *vev);

// When a starter cannot build its request it runs the completion at once on the transaction
// marked TXN_F_TIMEDOUT, so a follow-up (and the REST request behind it) is always answered, with
// status -1. The completions, handle_transaction and object_module_setup: object_list.h.
