// The node model: nodes, networks and memberships, the placement hierarchy, the advertisement
// and network-list handling, the request starters and the 1-second model timer.
#include "object.h"
#include "numparse.h"
#include "packet.h"
#include "syslog.h"
#include "vevent.h"
#include "zkhmac.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The roots of the model. A node is owned by Zelkovas, a network lives as long as some node's
// membership points at it, and a chassis as long as it holds a blade. Teardown sets the roots back
// to NULL, which is why several functions test them first.
struct zknode_tree *Zelkovas;
struct zknet_tree *Networks;
struct zkchassis_tree *Chassis;
struct vevent *objvev;

// Compares instead of subtracting because the ids are unsigned and up to 64 bits wide: 1 -
// 0xffffffff wraps to 2 in 32 bits and would give the wrong order.
#define CMP_ID(a, b) ((a)->id < (b)->id ? -1 : (a)->id > (b)->id)
int zknode_cmp(struct zknode *a, struct zknode *b) { return CMP_ID(a, b); }
int zknet_cmp(struct zknet *a, struct zknet *b) { return CMP_ID(a, b); }
int zknetref_cmp(struct zknetref *a, struct zknetref *b) { return CMP_ID(a, b); }
int zknoderef_cmp(struct zknoderef *a, struct zknoderef *b) { return CMP_ID(a, b); }
int zkgroup_cmp(struct zkgroup *a, struct zkgroup *b) { return CMP_ID(a, b); }
int zkblade_cmp(struct zkblade *a, struct zkblade *b) { return CMP_ID(a, b); }
int zkchassis_cmp(struct zkchassis *a, struct zkchassis *b) { return CMP_ID(a, b); }
RB_GENERATE(zknode_tree, zknode, rb_links, zknode_cmp)
RB_GENERATE(zknet_tree, zknet, rb_links, zknet_cmp)
RB_GENERATE(zknetref_tree, zknetref, rb_links, zknetref_cmp)
RB_GENERATE(zknoderef_tree, zknoderef, rb_links, zknoderef_cmp)
RB_GENERATE(zkgroup_tree, zkgroup, rb_links, zkgroup_cmp)
RB_GENERATE(zkblade_tree, zkblade, rb_links, zkblade_cmp)
RB_GENERATE(zkchassis_tree, zkchassis, rb_links, zkchassis_cmp)

// ---- creation ------------------------------------------------------------------------------

template <class T> static T *obj_calloc(const char *fn)
{
	// Zeroed memory is relied on: reference counts start at 0, and request times of 0 make
	// object_timer treat those requests as due on its first pass. fn is the allocator's name, so
	// that the log shows it and not this template.
	T *p = (T *)calloc(1, sizeof(T));
	if (!p)
		log_error_fn(fn, "malloc(%zu): %s", sizeof(T), strerror(errno));
	return p;
}

struct zknode *zknode_alloc(void)
{
	struct zknode *n = obj_calloc<struct zknode>(__func__);
	if (!n)
		return NULL;
	// Zeroed memory is not enough for a TAILQ: its tail pointer must point at the head's own first
	// field before anything can be appended.
	TAILQ_INIT(&n->macs);
	TAILQ_INIT(&n->devs);
	TAILQ_INIT(&n->numanodes);
	TAILQ_INIT(&n->livepatches);
	RB_INIT(&n->cpupools);
	RB_INIT(&n->memregions);
	RB_INIT(&n->domains);
	RB_INIT(&n->modules);
	RB_INIT(&n->vifs);
	RB_INIT(&n->luns);
	RB_INIT(&n->vbmaps);
	RB_INIT(&n->networks);
	return n;
}

struct zknet *zknet_alloc(void)
{
	struct zknet *n = obj_calloc<struct zknet>(__func__);
	if (n)
		RB_INIT(&n->zelkovas);
	return n;
}

struct zknetref *zknetref_alloc(void)
{
	struct zknetref *r = obj_calloc<struct zknetref>(__func__);
	// Both start at -1 instead of the zero that calloc left, and keep it until a network-list
	// reply supplies values.
	if (r)
		r->physnetif = r->sfcnetif = -1;
	return r;
}

struct zknoderef *zknoderef_alloc(void) { return obj_calloc<struct zknoderef>(__func__); }

struct zkgroup *zkgroup_alloc(void)
{
	struct zkgroup *g = obj_calloc<struct zkgroup>(__func__);
	if (g)
		RB_INIT(&g->zelkovas);
	return g;
}

struct zkblade *zkblade_alloc(void)
{
	struct zkblade *b = obj_calloc<struct zkblade>(__func__);
	if (b)
		RB_INIT(&b->groups);
	return b;
}

struct zkchassis *zkchassis_alloc(void)
{
	struct zkchassis *c = obj_calloc<struct zkchassis>(__func__);
	if (c)
		RB_INIT(&c->blades);
	return c;
}

// ---- lookup --------------------------------------------------------------------------------

#define LOOKUP(type, tree_type, tree, key)             \
	do {                                           \
		struct type k;                         \
		k.id = (key);                          \
		return RB_FIND(tree_type, (tree), &k); \
	} while (0)

// LOOKUP fills in nothing but the id of a key on the stack. That works because the comparators
// read no other field; a comparator that used a second field would read an uninitialised one.
struct zknode *zknode_lookup(struct zknode_tree *tree, uint32_t id) { LOOKUP(zknode, zknode_tree, tree, id); }
struct zknet *zknet_lookup(struct zknet_tree *tree, uint64_t id) { LOOKUP(zknet, zknet_tree, tree, id); }
struct zknetref *zknetref_lookup(struct zknode *node, uint64_t id)
{
	LOOKUP(zknetref, zknetref_tree, &node->networks, id);
}
struct zknoderef *zknoderef_lookup(struct zknoderef_tree *tree, uint32_t id)
{
	LOOKUP(zknoderef, zknoderef_tree, tree, id);
}
// Groups are searched within one blade and blades within one chassis, so the same group or blade
// id may occur again under another parent.
struct zkgroup *zkgroup_lookup(struct zkgroup_tree *tree, uint32_t id) { LOOKUP(zkgroup, zkgroup_tree, tree, id); }
struct zkblade *zkblade_lookup(struct zkblade_tree *tree, uint32_t id) { LOOKUP(zkblade, zkblade_tree, tree, id); }
struct zkchassis *zkchassis_lookup(struct zkchassis_tree *tree, uint32_t id)
{
	LOOKUP(zkchassis, zkchassis_tree, tree, id);
}

// ---- insertion and removal -----------------------------------------------------------------

void zknode_insert(struct zknode_tree *tree, struct zknode *node)
{
	log_info("ADD NODE %x", node->id);
	// RB_INSERT returns the element already holding the id, so a duplicate trips the assertion.
	// The insertion happens inside the macro's argument: ZK_ASSERT must evaluate it in every
	// build. The other insert functions work the same way.
	ZK_ASSERT(RB_INSERT(zknode_tree, tree, node) == NULL);
}

void zknet_insert(struct zknet_tree *tree, struct zknet *net)
{
	log_info("ADD NET %llu", (unsigned long long)net->id);
	ZK_ASSERT(RB_INSERT(zknet_tree, tree, net) == NULL);
}

void zknetref_insert(struct zknode *node, struct zknetref *ref)
{
	log_info("ADD NETREF %llu TO NODE %#x", (unsigned long long)ref->id, node->id);
	ZK_ASSERT(RB_INSERT(zknetref_tree, &node->networks, ref) == NULL);
	// nnetrefs counts the memberships that point at the network, so ref->parent must be set before
	// the insertion. When the count returns to 0 the network may be freed.
	ref->parent->nnetrefs++;
}

void zknoderef_insert(struct zknet *net, struct zknoderef *ref)
{
	log_info("ADD NODEREF %#x TO NET %llu", ref->id, (unsigned long long)net->id);
	ZK_ASSERT(RB_INSERT(zknoderef_tree, &net->zelkovas, ref) == NULL);
	// Counts on the node the references that networks hold to it. The references in placement
	// groups use the same type but are not counted here, since zkgroup_attach_node inserts them
	// directly.
	ref->parent->nnoderefs++;
}

void zknetref_remove(struct zknode *node, struct zknetref *ref, int free_net)
{
	// Read before ref is freed below, as the count still has to be lowered afterwards.
	struct zknet *net = ref->parent;
	log_info("DELETE NETREF %llu FROM NODE %#x", (unsigned long long)ref->id, node->id);
	RB_REMOVE(zknetref_tree, &node->networks, ref);
	zknetref_free(ref);
	ZK_ASSERT(--net->nnetrefs >= 0);
	// With free_net set, the last membership takes the network with it, and the caller must not
	// use the network again. zknet_free passes 0, because it is already freeing that network and
	// would otherwise be entered twice.
	if (free_net && net->nnetrefs == 0) {
		RB_REMOVE(zknet_tree, Networks, net);
		zknet_free(net);
	}
}

void zknoderef_remove(struct zknet *net, struct zknoderef *ref)
{
	// The network stays even if this was its last reference; its lifetime hangs on nnetrefs, which
	// zknetref_remove handles.
	struct zknode *node = ref->parent;
	log_info("DELETE NODEREF %#x FROM NET %llu", ref->id, (unsigned long long)net->id);
	RB_REMOVE(zknoderef_tree, &net->zelkovas, ref);
	zknoderef_free(ref);
	ZK_ASSERT(--node->nnoderefs >= 0);
}

void zkgroup_insert(struct zkgroup_tree *tree, struct zkgroup *g)
{
	log_info("ADD GROUP %#x", g->id);
	ZK_ASSERT(RB_INSERT(zkgroup_tree, tree, g) == NULL);
}
void zkblade_insert(struct zkblade_tree *tree, struct zkblade *b)
{
	log_info("ADD BLADE %#x", b->id);
	ZK_ASSERT(RB_INSERT(zkblade_tree, tree, b) == NULL);
}
void zkchassis_insert(struct zkchassis_tree *tree, struct zkchassis *c)
{
	log_info("ADD CHASSIS %#x", c->id);
	ZK_ASSERT(RB_INSERT(zkchassis_tree, tree, c) == NULL);
}
void zkgroup_remove(struct zkgroup_tree *tree, struct zkgroup *g)
{
	log_info("DELETE GROUP %#x", g->id);
	// Unlinks only; the caller frees the group and lowers the blade's count. The blade and chassis
	// versions follow the same split.
	ZK_ASSERT(g->nzkrefs == 0);
	RB_REMOVE(zkgroup_tree, tree, g);
}
void zkblade_remove(struct zkblade_tree *tree, struct zkblade *b)
{
	log_info("DELETE BLADE %#x", b->id);
	ZK_ASSERT(b->ngrouprefs == 0);
	RB_REMOVE(zkblade_tree, tree, b);
}
void zkchassis_remove(struct zkchassis_tree *tree, struct zkchassis *c)
{
	log_info("DELETE CHASSIS %#x", c->id);
	ZK_ASSERT(c->nbladerefs == 0);
	RB_REMOVE(zkchassis_tree, tree, c);
}

// ---- release -------------------------------------------------------------------------------

void zknoderef_free(struct zknoderef *ref) { free(ref); }
void zknetref_free(struct zknetref *ref) { free(ref); }
void zkgroup_free(struct zkgroup *g)
{
	ZK_ASSERT(g->nzkrefs == 0 && RB_EMPTY(&g->zelkovas));
	free(g);
}
void zkblade_free(struct zkblade *b)
{
	ZK_ASSERT(b->ngrouprefs == 0 && RB_EMPTY(&b->groups));
	free(b);
}
void zkchassis_free(struct zkchassis *c)
{
	ZK_ASSERT(c->nbladerefs == 0 && RB_EMPTY(&c->blades));
	free(c);
}

void zknet_free(struct zknet *net)
{
	// The network must already be out of the Networks tree, since nothing here unlinks it.
	// Whatever memberships are left are dissolved from both sides before the memory goes.
	log_info("DELETE NET %llu", (unsigned long long)net->id);
	struct zknoderef *ref, *next;
	for (ref = RB_MIN(zknoderef_tree, &net->zelkovas); ref; ref = next) {
		next = RB_NEXT(zknoderef_tree, &net->zelkovas, ref);
		struct zknetref *nr = zknetref_lookup(ref->parent, net->id);
		// A membership left one-sided by a failed allocation only has this half to drop.
		if (nr && nr->parent == net)
			zknetref_remove(ref->parent, nr, 0);
		zknoderef_remove(net, ref);
	}
	// Memberships of nodes whose back reference never got made still point here.
	if (net->nnetrefs > 0 && Zelkovas) {
		struct zknode *n;
		// Removing a membership changes the node's own tree and not Zelkovas, so the plain
		// RB_FOREACH can go on safely.
		RB_FOREACH(n, zknode_tree, Zelkovas)
		{
			struct zknetref *nr = zknetref_lookup(n, net->id);
			if (nr && nr->parent == net)
				zknetref_remove(n, nr, 0);
		}
	}
	ZK_ASSERT(net->nnetrefs == 0 && RB_EMPTY(&net->zelkovas));
	free(net);
}

// Removes both halves of one membership (either may be missing); frees an emptied network.
static void membership_drop(struct zknode *node, struct zknetref *nr)
{
	log_info("NODE %#x NO LONGER BELONGS TO NET %llu", node->id, (unsigned long long)nr->id);
	// The network's half goes first: zknetref_remove may free the network, after which nr->parent
	// could no longer be searched. Both nr and possibly its network are gone on return.
	struct zknoderef *ref = zknoderef_lookup(&nr->parent->zelkovas, node->id);
	if (ref)
		zknoderef_remove(nr->parent, ref);
	zknetref_remove(node, nr, 1);
}

void zknode_free(struct zknode *node)
{
	// The caller must have taken the node out of Zelkovas, because this function does not, and the
	// clean-up of networks may walk that tree.
	log_info("DELETE NODE %#x", node->id);
	vbmaptree_flush(&node->vbmaps);
	luntree_flush(&node->luns);
	viftree_flush(&node->vifs);
	modtree_flush(&node->modules);
	vmtree_flush(&node->domains);

	struct zknetref *nr, *next;
	for (nr = RB_MIN(zknetref_tree, &node->networks); nr; nr = next) {
		// The successor is fetched first because membership_drop frees nr.
		next = RB_NEXT(zknetref_tree, &node->networks, nr);
		membership_drop(node, nr);
	}
	// References in networks whose matching membership was never made.
	if (node->nnoderefs > 0 && Networks) {
		struct zknet *net, *nnext;
		for (net = RB_MIN(zknet_tree, Networks); net; net = nnext) {
			// The network may be freed in this round, so its successor is read beforehand.
			nnext = RB_NEXT(zknet_tree, Networks, net);
			struct zknoderef *ref = zknoderef_lookup(&net->zelkovas, node->id);
			if (ref && ref->parent == node)
				zknoderef_remove(net, ref);
			// A network that holds neither kind of reference has no owner left to free it later,
			// so it goes now.
			if (net->nnetrefs == 0 && RB_EMPTY(&net->zelkovas)) {
				RB_REMOVE(zknet_tree, Networks, net);
				zknet_free(net);
			}
		}
	}
	ZK_ASSERT(node->nnoderefs == 0 && RB_EMPTY(&node->networks));

	// Finds the group through the node's placement ids, so it has to run while the node is intact.
	// Its reference is not part of nnoderefs, which is why the assertion above can already hold.
	zkgroup_detach_node(node);
	mreg_tree_flush(&node->memregions);
	cpupool_tree_flush(&node->cpupools);
	numanode_list_flush(&node->numanodes);
	pcidev_list_flush(&node->devs);
	macaddr_list_flush(&node->macs);
	livepatch_list_flush(&node->livepatches);
	free(node->hwinfo);
	free(node);
}

// ---- the placement hierarchy ---------------------------------------------------------------

void zkgroup_attach_node(struct zknode *node)
{
	// These record which levels this call created, so that a failed allocation further down undoes
	// those and leaves levels shared with other nodes alone.
	int new_chassis = 0, new_blade = 0, new_group = 0;
	struct zkchassis *c = zkchassis_lookup(Chassis, node->chassis_id);
	if (!c) {
		if (!(c = zkchassis_alloc()))
			return;
		c->id = node->chassis_id;
		zkchassis_insert(Chassis, c);
		new_chassis = 1;
	}
	struct zkblade *b = zkblade_lookup(&c->blades, node->blade_id);
	if (!b) {
		if (!(b = zkblade_alloc()))
			goto undo_chassis;
		b->id = node->blade_id;
		zkblade_insert(&c->blades, b);
		c->nbladerefs++;
		new_blade = 1;
	}
	{
		// The block ends the scope of g and ref before the labels: C++ does not let a goto jump
		// past an initialised variable that is still in scope at its target.
		struct zkgroup *g = zkgroup_lookup(&b->groups, node->group_id);
		if (!g) {
			if (!(g = zkgroup_alloc()))
				goto undo_blade;
			g->id = node->group_id;
			zkgroup_insert(&b->groups, g);
			b->ngrouprefs++;
			new_group = 1;
		}
		struct zknoderef *ref = zknoderef_alloc();
		if (!ref) {
			// The blade's count has to be back at 0 before undo_blade, since zkblade_remove
			// asserts it for a blade made by this call.
			if (new_group) {
				zkgroup_remove(&b->groups, g);
				zkgroup_free(g);
				b->ngrouprefs--;
			}
			goto undo_blade;
		}
		ref->id = node->id;
		ref->parent = node;
		ZK_ASSERT(RB_INSERT(zknoderef_tree, &g->zelkovas, ref) == NULL);
		g->nzkrefs++;
		log_info("ADD NODE %#x TO GROUP %#x", node->id, g->id);
		return;
	}
// Unwinds from the inside out. If chassis 2 and blade 5 were both new, the chassis count drops
// from 1 to 0 here, which lets the assertion in zkchassis_remove hold. If only the blade was new,
// the chassis stays.
undo_blade:
	if (new_blade) {
		c->nbladerefs--;
		zkblade_remove(&c->blades, b);
		zkblade_free(b);
	}
undo_chassis:
	if (new_chassis) {
		zkchassis_remove(Chassis, c);
		zkchassis_free(c);
	}
}

void zkgroup_detach_node(struct zknode *node)
{
	// Walks down by the ids now stored in the node, so a caller that moves a node must detach it
	// before overwriting them. A node without a reference in its group is left as it is.
	struct zkchassis *c = zkchassis_lookup(Chassis, node->chassis_id);
	struct zkblade *b = c ? zkblade_lookup(&c->blades, node->blade_id) : NULL;
	struct zkgroup *g = b ? zkgroup_lookup(&b->groups, node->group_id) : NULL;
	struct zknoderef *ref = g ? zknoderef_lookup(&g->zelkovas, node->id) : NULL;
	if (!ref)
		return;
	log_info("DELETE NODE %#x FROM GROUP %#x", node->id, g->id);
	RB_REMOVE(zknoderef_tree, &g->zelkovas, ref);
	zknoderef_free(ref);
	ZK_ASSERT(--g->nzkrefs >= 0);
	// Empty levels are removed upwards: the last node takes its group along, the last group its
	// blade, the last blade its chassis. The climb stops at the first level that still has another
	// child.
	if (g->nzkrefs == 0) {
		zkgroup_remove(&b->groups, g);
		zkgroup_free(g);
		ZK_ASSERT(--b->ngrouprefs >= 0);
		if (b->ngrouprefs == 0) {
			zkblade_remove(&c->blades, b);
			zkblade_free(b);
			ZK_ASSERT(--c->nbladerefs >= 0);
			if (c->nbladerefs == 0) {
				zkchassis_remove(Chassis, c);
				zkchassis_free(c);
			}
		}
	}
}

void object_module_teardown(void)
{
	if (objvev) {
		// The event is deleted only if it was initialised, so a set-up that stopped early can be
		// torn down too.
		if (event_initialized(&objvev->ev))
			vevent_del(objvev);
		vevent_free(objvev);
		objvev = NULL;
	}
	if (Zelkovas) {
		struct zknode *n;
		// Takes the root again each round instead of iterating, and unlinks the node before
		// freeing it. Nodes have to go before Networks and Chassis, because zknode_free searches
		// both.
		while ((n = RB_ROOT(Zelkovas)) != NULL) {
			RB_REMOVE(zknode_tree, Zelkovas, n);
			zknode_free(n);
		}
		free(Zelkovas);
		Zelkovas = NULL;
	}
	if (Networks) {
		// No loop is needed here: every network went with its last membership in zknode_free, and
		// the chassis tree emptied the same way. A leftover means that a reference count went
		// wrong.
		ZK_ASSERT(RB_EMPTY(Networks));
		free(Networks);
		Networks = NULL;
	}
	if (Chassis) {
		ZK_ASSERT(RB_EMPTY(Chassis));
		free(Chassis);
		Chassis = NULL;
	}
}

// ---- memberships ---------------------------------------------------------------------------

// Finds or makes network id, the node's membership of it and the network's reference to the
// node, marks the membership with colour. NULL when a creation failed (the next pass completes
// what this one left half made).
static struct zknetref *membership_confirm(struct zknode *node, uint64_t id, int32_t colour)
{
	struct zknet *net = zknet_lookup(Networks, id);
	if (!net) {
		if (!(net = zknet_alloc()))
			return NULL;
		net->id = id;
		zknet_insert(Networks, net);
	}
	struct zknetref *nr = zknetref_lookup(node, id);
	if (!nr) {
		if (!(nr = zknetref_alloc())) {
			// Takes back a network that nobody refers to, as when it was made just above; a
			// network used by other nodes is kept.
			if (net->nnetrefs == 0 && RB_EMPTY(&net->zelkovas)) {
				RB_REMOVE(zknet_tree, Networks, net);
				zknet_free(net);
			}
			return NULL;
		}
		nr->id = id;
		nr->parent = net;
		zknetref_insert(node, nr);
	}
	// Set before the back reference is tried: if that allocation fails, the membership still
	// counts as confirmed and is not pruned, and the next pass finds it and adds the missing half.
	nr->colour = colour;
	if (!zknoderef_lookup(&net->zelkovas, node->id)) {
		struct zknoderef *ref = zknoderef_alloc();
		if (!ref)
			return NULL;
		ref->id = node->id;
		ref->parent = node;
		zknoderef_insert(net, ref);
	}
	return nr;
}

// Drops the memberships of the range that the pass did not confirm.
static void membership_prune(struct zknode *node, int32_t colour, int virtual_range)
{
	struct zknetref *nr, *next;
	for (nr = RB_MIN(zknetref_tree, &node->networks); nr; nr = next) {
		next = RB_NEXT(zknetref_tree, &node->networks, nr);
		// Two sources report memberships: advertisements prune the virtual range and network-list
		// replies the other one. Skipping the foreign range keeps each from deleting what only the
		// other reports.
		if (nr->colour == colour || zknet_is_virtual(nr->id) != virtual_range)
			continue;
		membership_drop(node, nr);
	}
}

// One serial number per kind of pass, shared by all nodes and raised before use. A membership
// whose colour differs from the current number was not named in this pass.
static int32_t adv_colour, nwlist_colour;

void handle_advertise_nws_frame(const uint8_t *frame, size_t len)
{
	if (len < ZKPKT_HDR_LEN)
		return;
	// The cast needs no alignment of frame, since zkpkt is packed.
	const struct zkpkt *z = (const struct zkpkt *)frame;
	if (z->hdr.flags != ZKMGT_ADV) {
		log_warn("Wrong flags %#x", z->hdr.flags);
		return;
	}
	uint32_t zkid = ntohl(z->hdr.zkid);
	if (zkid == 0)
		return;
	uint32_t group = ntohl(z->hdr.zkgroup), blade = ntohs(z->hdr.blade), chassis = ntohs(z->hdr.chassis);
	uint32_t master = ntohl(z->hdr.masterdkid);
	log_debug("zk=%#x chassis=%#x blade=%#x group=%#x master=%#x flags=%#x op=%#x auxflags=%#x num=%u offset=%u "
		  "tag=%#llx dlen=%zu",
		  zkid, chassis, blade, group, master, z->hdr.flags, z->hdr.op, z->hdr.auxflags, ntohs(z->hdr.num),
		  ntohl(z->hdr.offset), (unsigned long long)le64toh(z->hdr.tag), len - ZKPKT_HDR_LEN);

	// The header is applied in full before the payload is looked at, so a frame with a broken
	// payload still creates, moves and refreshes its node and only leaves the memberships alone.
	int is_new = 0;
	struct zknode *node = zknode_lookup(Zelkovas, zkid);
	if (!node) {
		if (!(node = zknode_alloc()))
			return;
		// The id must be set before the insertion, being the tree key, and the three placement ids
		// before the attachment, which looks them up.
		node->id = zkid;
		node->group_id = group;
		node->blade_id = blade;
		node->chassis_id = chassis;
		log_debug("CREATE NODE %#x GROUP %#x BLADE %#x CHASSIS %#x", zkid, group, blade, chassis);
		zknode_insert(Zelkovas, node);
		zkgroup_attach_node(node);
		is_new = 1;
	}
	if (node->group_id != group || node->blade_id != blade || node->chassis_id != chassis) {
		// Detaching needs the old ids and attaching the new ones, so the order of these steps is
		// fixed.
		zkgroup_detach_node(node);
		node->group_id = group;
		node->blade_id = blade;
		node->chassis_id = chassis;
		zkgroup_attach_node(node);
	}

	// Packs the source address with its first byte highest: 02:00:00:00:00:01 becomes
	// 0x020000000001.
	uint64_t addr = 0;
	for (int i = 0; i < 6; i++)
		addr = (addr << 8) | z->eth.h_source[i];
	struct macaddr *m = macaddr_lookup(&node->macs, addr);
	if (!m) {
		if (!(m = macaddr_alloc()))
			return;
		m->addr = addr;
		TAILQ_INSERT_TAIL(&node->macs, m, link);
		log_info("ADD MAC %012llx TO NODE %#x", (unsigned long long)addr, node->id);
	}
	time_t now = vevent_now();
	// The MAC's own time decides its expiry in object_mac_check, and a node stays as long as one
	// of its MACs does.
	m->lastseen = node->lastseen = now;
	// A new node is asked for its network list right away, because advertisements prune and
	// maintain the virtual range only. The other lists wait for the timer.
	if (is_new)
		object_node_nw_list(node, NULL, NULL);

	// The bit is copied without a shift, so ZKNODE_F_HOSTCTL and ZKMGT_AUX_HOSTCTL must have the
	// same value.
	node->flags = (node->flags & ~ZKNODE_F_HOSTCTL) | (z->hdr.auxflags & ZKMGT_AUX_HOSTCTL);
	node->masterdk_id = master;

	if (len < ZKPKT_HDR_LEN + 8) {
		log_warn("Broken packet #1");
		return;
	}
	// The change set is hexadecimal text inside 8 bytes; read it from a terminated copy so that
	// a field without its NUL cannot run into the bytes behind it.
	char cs[9];
	memcpy(cs, frame + ZKPKT_HDR_LEN, 8);
	cs[8] = '\0';
	node->changesetid = num_atoull(cs, 16);
	log_debug("ZK CHANGESET :%#llx %s", (unsigned long long)node->changesetid, cs);
	if (len < ZKPKT_HDR_LEN + 16) {
		log_warn("Broken packet #1.5");
		return;
	}
	// The count lies at byte 88 and the ids start at byte 96. A frame of 120 bytes has room for
	// (120 - 96) / 8 = 3 ids, at 96, 104 and 112; a larger count is refused. memcpy avoids
	// unaligned 64-bit reads.
	uint64_t nids;
	memcpy(&nids, frame + ZKPKT_HDR_LEN + 8, 8);
	nids = le64toh(nids);
	// Compared by division: 96 + 8 * N overflows for a large announced count.
	if (nids > (len - (ZKPKT_HDR_LEN + 16)) / 8) {
		log_warn("Broken packet #2");
		return;
	}
	// Raised only once the count has been checked, so that a malformed frame prunes nothing.
	adv_colour++;
	for (uint64_t i = 0; i < nids; i++) {
		uint64_t id;
		memcpy(&id, frame + ZKPKT_HDR_LEN + 16 + 8 * i, 8);
		// The result can be ignored: a membership that already existed is coloured even when NULL
		// comes back. An id given twice just finds the same membership again.
		membership_confirm(node, le64toh(id), adv_colour);
	}
	// A valid frame with a count of 0 therefore removes all of the node's virtual memberships.
	membership_prune(node, adv_colour, 1);
}

// ---- the network-list reply ----------------------------------------------------------------

static char *next_token(char **p)
{
	// Cuts the token out of the text in place by writing a NUL over the space after it. From "phys
	// 1 flags=1" it returns "phys" and leaves *p at "1 flags=1"; at the end of the text it returns
	// NULL, and does so again if called again.
	char *s = *p;
	while (*s == ' ')
		s++;
	if (!*s) {
		*p = s;
		return NULL;
	}
	char *e = s;
	while (*e && *e != ' ')
		e++;
	if (*e)
		*e++ = '\0';
	*p = e;
	return s;
}

// Reads the eight attributes into the membership; 0 when all were read.
static int nw_attrs(char **p, struct zknetref *nr)
{
	// The attributes must come in exactly this order. Each is stored as soon as it is read, so a
	// failure part way leaves the earlier ones updated and the later ones at their old values.
	char *t;
	unsigned int x;
	unsigned long long ull;
	int i;
	long long ll;
	// flags and filter are hexadecimal without a prefix, so flags=10 stores 16; the counts,
	// interface numbers and MTU that follow are decimal.
	if (!(t = next_token(p)) || sscanf(t, "flags=%x", &x) != 1)
		return -1;
	nr->flags = x;
	if (!(t = next_token(p)) || sscanf(t, "filter=%llx", &ull) != 1)
		return -1;
	nr->filter = ull;
	if (!(t = next_token(p)) || sscanf(t, "nr_vifs=%d", &i) != 1)
		return -1;
	nr->nr_vifs = i;
	if (!(t = next_token(p)) || sscanf(t, "nr_dks=%d", &i) != 1)
		return -1;
	nr->nr_dks = i;
	if (!(t = next_token(p)) || sscanf(t, "physnetif=%lld", &ll) != 1)
		return -1;
	nr->physnetif = ll;
	if (!(t = next_token(p)) || sscanf(t, "sfcnetif=%lld", &ll) != 1)
		return -1;
	nr->sfcnetif = ll;
	if (!(t = next_token(p)) || sscanf(t, "mtu=%d", &i) != 1)
		return -1;
	nr->mtu = i;
	unsigned m[6];
	if (!(t = next_token(p)) ||
	    sscanf(t, "mac=%02x:%02x:%02x:%02x:%02x:%02x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
		return -1;
	for (int k = 0; k < 6; k++)
		nr->mac[k] = m[k] & 0xff;
	log_debug_fn("object_node_nw_list_cb",
		     "netid=%llu filter=%#llx flags=%#x mtu=%d physnetif=%lld sfcnetif=%lld nr_vifs=%d nr_dks=%d "
		     "mac=%02x:%02x:%02x:%02x:%02x:%02x",
		     (unsigned long long)nr->id, (unsigned long long)nr->filter, nr->flags, nr->mtu,
		     (long long)nr->physnetif, (long long)nr->sfcnetif, nr->nr_vifs, nr->nr_dks, nr->mac[0], nr->mac[1],
		     nr->mac[2], nr->mac[3], nr->mac[4], nr->mac[5]);
	return 0;
}

void object_node_nw_list_parse(struct zknode *node, char *text)
{
	// Lines are cut apart inside text, which is therefore used up by the call. An empty text
	// counts as a complete reply naming no networks, and so drops every membership outside the
	// virtual range.
	nwlist_colour++;
	int complete = 1;
	char *line = text;
	while (line && *line) {
		char *nl = strchr(line, '\n');
		if (nl)
			*nl = '\0';
		char *rest = nl ? nl + 1 : NULL;
		char *p = line;
		char *type = next_token(&p);
		if (!type)
			break; // an empty line ends the reply
		char *idt = next_token(&p);
		unsigned long long id;
		// The id must be the whole token, so "12x" ends the reading and marks the reply as
		// incomplete.
		if (!idt || num_whole_u(idt, 10, UINT64_MAX, &id) < 0) {
			complete = 0;
			break;
		}
		struct zknetref *nr = NULL;
		// Virtual networks are only looked up here, since advertisements decide who belongs to
		// them; for an unknown one the line is skipped. A line of an unrecognised type is passed
		// over too, without making the reply incomplete.
		if (!strcmp(type, "dk-virt")) {
			nr = zknetref_lookup(node, id);
		} else if (!strcmp(type, "phys") || !strcmp(type, "vlan")) {
			nr = membership_confirm(node, id, nwlist_colour);
		}
		// Without a membership to fill, the attributes are not even checked.
		if (nr && nw_attrs(&p, nr) < 0) {
			complete = 0;
			break;
		}
		line = rest;
	}
	// A reply cut short names only some of the node's networks: pruning on it would drop
	// memberships the reply never got to. Only a reply read to its end prunes.
	if (complete)
		membership_prune(node, nwlist_colour, 0);
}

void object_node_nw_list_cb(struct transaction *t)
{
	char *text = NULL;
	size_t len = 0;
	int status = -1;
	if (handle_transaction(t, &text, &len, &status) == 0) {
		log_debug("nwlist=%s", text);
		if (status != 0) {
			log_error("STATUS=%#x", status);
		} else {
			// Looked up by id instead of through a kept pointer, because the node may have been
			// removed while the request was under way. That case is reported to the caller as
			// status -1.
			struct zknode *node = Zelkovas ? zknode_lookup(Zelkovas, t->api_data.uint) : NULL;
			if (!node) {
				status = -1;
			} else {
				object_node_nw_list_parse(node, text);
				// Stamped again on arrival, so the next periodic request counts from the reply and
				// not from the sending.
				node->nw_list_time = vevent_now();
			}
		}
		free(text);
	} else {
		status = -1;
	}
	// The follow-up runs before the transaction is freed, so it may read t but must neither keep
	// nor free it.
	if (t->api_data.fun) {
		t->api_data.status = (uint32_t)status;
		t->api_data.fun(t);
	}
	transaction_free(t);
}

// ---- starters --------------------------------------------------------------------------------

typedef int (*builder_fn)(struct transaction *, struct zknode *);

// The request could not be built: the completion runs at once as for a time-out, so that a
// follow-up learns of the failure (status -1) and the transaction is freed by its owner.
static void object_send_failed(struct transaction *t)
{
	// The flag must be set before the completion runs, as it is what marks the failure. The
	// completion frees the transaction, as object_node_nw_list_cb does, so the caller must not
	// touch t afterwards.
	t->flags |= TXN_F_TIMEDOUT;
	t->api_cb(t);
}

static struct transaction *object_txn(struct zknode *node, transaction_cb cb, transaction_cb fun, void *arg)
{
	struct transaction *t = transaction_alloc();
	if (!t) {
		// No memory for a transaction: a waiting caller still learns of the failure, through a
		// record on the stack that no completion frees.
		if (fun) {
			// The lists are initialised so that fun can walk them as in a real transaction. The
			// record disappears when this block ends, so fun must not keep its address.
			struct transaction failed;
			memset(&failed, 0, sizeof failed);
			TAILQ_INIT(&failed.pkts_all);
			TAILQ_INIT(&failed.pkts_acked);
			TAILQ_INIT(&failed.pkts_failed);
			failed.flags = TXN_F_TIMEDOUT;
			failed.api_data.ptr = arg;
			failed.api_data.fun = fun;
			failed.api_data.uint = node->id;
			failed.api_data.status = (uint32_t)-1;
			fun(&failed);
		}
		// NULL tells the starter that there is nothing left to do: a waiting fun has already been
		// called, before the starter returns.
		return NULL;
	}
	t->api_cb = cb;
	t->api_data.ptr = arg;
	t->api_data.fun = fun;
	// Stores the id and not the pointer, because the node can be freed before the answer comes.
	t->api_data.uint = node->id;
	return t;
}

static void object_start(struct zknode *node, transaction_cb cb, transaction_cb fun, void *arg, builder_fn build,
			 time_t *stamp)
{
	struct transaction *t = object_txn(node, cb, fun, arg);
	if (!t)
		return;
	// On failure the stamp keeps its old value, so a periodic request that was due is tried again
	// at the timer's next pass.
	if (build(t, node) < 0) {
		object_send_failed(t);
		return;
	}
	// Stamped at sending, so a request without an answer is not repeated every second but only
	// after its interval.
	if (stamp)
		*stamp = vevent_now();
}

void object_node_info_numa(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_info_numa_cb, fun, arg, packet_info_numa, &n->numa_info_time);
}
void object_node_cpupool_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_cpupool_list_cb, fun, arg, packet_cpupool_list, &n->cpupool_list_time);
}
void object_node_mreg_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_mreg_list_cb, fun, arg, packet_vm_mem_region_list, &n->mreg_list_time);
}
void object_node_nw_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_nw_list_cb, fun, arg, packet_nw_list, &n->nw_list_time);
}
void object_node_vm_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_vm_list_cb, fun, arg, packet_info_vm_list, &n->vm_list_time);
}
void object_node_mod_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_mod_list_cb, fun, arg, packet_vm_mod_list, &n->mod_list_time);
}
void object_node_vif_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_vif_list_cb, fun, arg, packet_info_lsvifs, &n->vif_list_time);
}
void object_node_vbd_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_vbd_list_cb, fun, arg, packet_info_lsvbds, &n->vbd_list_time);
}
void object_node_lun_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_lun_list_cb, fun, arg, packet_info_lsluns, &n->lun_list_time);
}
void object_node_livepatch_list(struct zknode *n, transaction_cb fun, void *arg)
{
	object_start(n, object_node_livepatch_list_cb, fun, arg, packet_livepatch_list, &n->livepatch_list_time);
}
void object_node_reboot(struct zknode *n, transaction_cb fun, void *arg)
{
	// No stamp is given: a reboot is sent on demand and never repeated by the timer.
	object_start(n, object_node_reboot_cb, fun, arg, packet_dk_reboot, NULL);
}

void object_node_control(struct zknode *n, transaction_cb fun, void *arg, const char *command)
{
	// Does the work of object_start by hand, because the command is an extra argument that
	// builder_fn has no place for; object_node_vcpuinfo does so for the VM's id.
	struct transaction *t = object_txn(n, object_node_control_cb, fun, arg);
	if (!t)
		return;
	if (packet_dk_control(t, n, command) < 0)
		object_send_failed(t);
}

void object_node_vcpuinfo(struct zknode *n, struct vmachine *vm)
{
	struct transaction *t = object_txn(n, object_vm_info_vcpuinfo_cb, NULL, NULL);
	if (!t)
		return;
	if (packet_info_vm_vcpuinfo(t, n, vm->id) < 0)
		object_send_failed(t);
}

// Backdates the stamp so that the list falls due one second from now: stamp + OBJ_LIST_INTERVAL
// equals now + 1. Several calls within the same second thus lead to a single request, sent by the
// timer.
void object_node_vbd_refresh(struct zknode *n) { n->vbd_list_time = vevent_now() - (OBJ_LIST_INTERVAL - 1); }

// Fits packet_time_sync to builder_fn by supplying the current time and the final argument itself.
static int build_time_sync_first(struct transaction *t, struct zknode *n)
{
	return packet_time_sync(t, n, (unsigned long long)vevent_now(), 1);
}

// ---- the model timer -------------------------------------------------------------------------

// 1 when the node was removed.
static int object_mac_check(struct zknode *node, time_t now)
{
	// Limits the scan to once per interval, so a silent MAC may outlive its time-out by up to that
	// interval.
	if (now < node->time_macs_check + OBJ_MAC_CHECK_INTERVAL)
		return 0;
	node->time_macs_check = now;
	struct macaddr *m, *next;
	for (m = TAILQ_FIRST(&node->macs); m; m = next) {
		next = TAILQ_NEXT(m, link);
		if (now >= m->lastseen + OBJ_STALE_ZK_TIMEOUT) {
			log_info("DELETE MAC %012llx FROM NODE %#x", (unsigned long long)m->addr, node->id);
			TAILQ_REMOVE(&node->macs, m, link);
			macaddr_free(m);
		}
	}
	// Also true for a node that never got a MAC listed, for example after a failed allocation; it
	// is removed in the same way.
	if (!TAILQ_EMPTY(&node->macs))
		return 0;
	// Unlinked first because zknode_free leaves the tree alone and its clean-up may walk Zelkovas,
	// which must not lead back to the dying node.
	RB_REMOVE(zknode_tree, Zelkovas, node);
	zknode_free(node);
	return 1;
}

void object_timer(int fd, short events, void *arg)
{
	time_t now = vevent_now();
	struct zknode *node, *next;
	for (node = Zelkovas ? RB_MIN(zknode_tree, Zelkovas) : NULL; node; node = next) {
		// Taken before the check below, which may free the node.
		next = RB_NEXT(zknode_tree, Zelkovas, node);
		log_debug("Check NODE %#x", node->id);
		if (object_mac_check(node, now))
			continue;
		// A request is due once its interval has passed since its stamp. For a new node the stamps
		// are still 0, so its first pass sends these requests together, except a network list
		// already stamped by the advertisement handler.
		if (now >= node->time_sync_time + OBJ_TIME_SYNC_INTERVAL)
			object_start(node, object_node_time_sync_cb, NULL, NULL, build_time_sync_first,
				     &node->time_sync_time);
		if (now >= node->numa_info_time + OBJ_LIST_INTERVAL)
			object_node_info_numa(node, NULL, NULL);
		if (now >= node->cpupool_list_time + OBJ_LIST_INTERVAL)
			object_node_cpupool_list(node, NULL, NULL);
		if (now >= node->mreg_list_time + OBJ_LIST_INTERVAL)
			object_node_mreg_list(node, NULL, NULL);
		if (now >= node->lspci_info_time + OBJ_LIST_INTERVAL)
			object_start(node, object_node_info_lspci_cb, NULL, NULL, packet_info_lspci,
				     &node->lspci_info_time);
		if (now >= node->nw_list_time + OBJ_LIST_INTERVAL)
			object_node_nw_list(node, NULL, NULL);
		if (now >= node->vm_list_time + OBJ_LIST_INTERVAL)
			object_node_vm_list(node, NULL, NULL);
		if (now >= node->mod_list_time + OBJ_LIST_INTERVAL)
			object_node_mod_list(node, NULL, NULL);
		if (now >= node->vif_list_time + OBJ_LIST_INTERVAL)
			object_node_vif_list(node, NULL, NULL);
		if (now >= node->vbd_list_time + OBJ_LIST_INTERVAL)
			object_node_vbd_list(node, NULL, NULL);
		if (now >= node->lun_list_time + OBJ_LIST_INTERVAL)
			object_node_lun_list(node, NULL, NULL);
		if (now >= node->livepatch_list_time + OBJ_LIST_INTERVAL)
			object_node_livepatch_list(node, NULL, NULL);
		// There is no stamp for this one: it is asked for on each pass for as long as hwinfo is
		// NULL.
		if (!node->hwinfo)
			object_start(node, object_node_info_hwinfo_cb, NULL, NULL, packet_info_hwinfo, NULL);
	}
	// Armed again only after the whole pass, so passes cannot pile up. The guard lets the function
	// run when no event has been set up.
	if (objvev && event_initialized(&objvev->ev)) {
		struct timeval tv = {1, 0};
		vevent_add(objvev, &tv);
	}
}
