// GET routes: answered at once from the model as JSON.
#include <stdlib.h>
#include <string.h>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "api_int.h"
#include "object.h"
#include "syslog.h"

/* Sends the root (or 500 when it is NULL or fails) and frees the record. */
static void get_answer(struct api_args *a, json_t *root)
{
	// api_send_json releases root whether it succeeds or not, so there is no json_decref here. Its
	// failure means that nothing has gone out yet, which is why a 500 can still be sent. api_500
	// also frees the record, so the return keeps api_args_free from freeing it a second time.
	if (root == NULL || api_send_json(a, root, 1) < 0) {
		api_500(a);
		return;
	}
	api_args_free(a);
}

/* The VLAN number of a reference: the node's list line does not carry one of its
 * own, so it is the network id without the VLAN bit. */
static uint16_t vlan_of(const struct zknetref *r)
{
	// A reference with vlan.id 0 and id ZKNET_VLAN_BIT | 5 gives 5; one with vlan.id 7 gives 7
	// whatever its id is. The cast keeps the low 16 bits.
	return r->vlan.id != 0 ? r->vlan.id : (uint16_t)(r->id & ~ZKNET_VLAN_BIT);
}

// A NULL result is logged but not answered: the caller still owns the record and has to send the
// 500.
static json_t *new_root(void)
{
	json_t *root = json_object();
	if (root == NULL)
		log_error("json_object()");
	return root;
}

/* The node's view of a collection: fill adds the entries to the root. */
template <typename F> static void get_all(struct api_args *a, int lead, F fill)
{
	// NULL means that the 404 is sent and the record freed, so a must not be touched after it.
	// lead is passed on to choose how the node segment is read.
	struct zknode *node = api_node_or_404(a, lead);
	if (node == NULL)
		return;
	json_t *root = new_root();
	// fill is not called without a root. When it fails part way, the entries added so far are
	// dropped with the root, so the client gets a 500 rather than a shortened list. json_decref
	// accepts NULL, which lets both failures share this branch.
	if (root == NULL || fill(root, node) < 0) {
		json_decref(root);
		api_500(a);
		return;
	}
	get_answer(a, root);
}

// Declares node in the scope of the caller and returns from the calling function, so it fits void
// handlers, once per scope and as a statement of its own. After that return the record is already
// freed.
#define NODE_OR_404(a, lead)                            \
	struct zknode *node = api_node_or_404(a, lead); \
	if (node == NULL)                               \
		return;

/* The list as the views below would give it, written in place; by the views when the writer
 * leaves a node to them. */
static void zkNode_GET_all(struct api_args *a)
{
	log_debug("GET /zkNode");
	struct evbuffer *evb = evbuffer_new();
	// Three outcomes: 0 when the list is in evb, 1 when a node has to go through the views, -1
	// when memory ran out. A buffer that could not be allocated counts as -1.
	int rc = evb == NULL ? -1 : zkNode_list_write(evb);
	if (rc == 0)
		api_send_body(a, evb, 1);
	// Sending moves the bytes out but leaves the buffer itself with this function, so it is freed
	// here for all three outcomes, before the views are tried.
	if (evb != NULL)
		evbuffer_free(evb);
	if (rc == 0) {
		api_args_free(a);
		return;
	}
	// A lack of memory ends the request here, since building the tree would need more still. What
	// passes this point is rc 1, with nothing sent and the record still held.
	if (rc < 0) {
		log_error("zkNode_list_write()");
		api_500(a);
		return;
	}
	// A JSON object accepts a key that is set twice: it keeps the first place and takes the last
	// value. A stream cannot go back to do that, so such nodes are answered from here.
	json_t *root = json_object();
	if (root == NULL) {
		log_error("json_object()");
		api_500(a);
		return;
	}
	// Counts from 1 and serves the log line alone, to tell which node of the walk failed.
	int pos = 0;
	// MINMAX with -1 gives the smallest element of the tree and NEXT the following one, so nodes
	// come in key order. An empty tree gives NULL at once and the answer is an empty object.
	for (struct zknode *n = zknode_tree_RB_MINMAX(Zelkovas, -1); n != NULL; n = zknode_tree_RB_NEXT(n)) {
		pos++;
		if (zkNode_JSON_build(root, n) < 0) {
			log_error("zkNode_JSON_build(%d, %x)", pos, n->id);
			json_decref(root);
			api_500(a);
			return;
		}
	}
	get_answer(a, root);
}

// The node is added to a root object by the same view as in the list, so a client can read both
// answers alike.
static void zkNode_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s", a->ary[1]);
	NODE_OR_404(a, 0);
	json_t *root = json_object();
	if (root == NULL) {
		log_error("json_object()");
		api_500(a);
		return;
	}
	if (zkNode_JSON_build(root, node) < 0) {
		log_error("zkNode_JSON_build()");
		json_decref(root);
		api_500(a);
		return;
	}
	get_answer(a, root);
}

/* Walks a tree of the node and applies a view to each element. */
#define GET_ALL_TREE(fname, path, tname, type, field, view)                                                           \
	static void fname(struct api_args *a)                                                                         \
	{                                                                                                             \
		log_debug("GET /zkNode/%s/" path, a->ary[1]);                                                         \
		get_all(a, 0, [](json_t *root, struct zknode *node) {                                                 \
			for (struct type *e = tname##_RB_MINMAX(&node->field, -1); e != NULL; e = tname##_RB_NEXT(e)) \
				if (view < 0)                                                                         \
					return -1;                                                                    \
			return 0;                                                                                     \
		});                                                                                                   \
	}

// The last argument is pasted into the lambda as an expression, so it can name root, node and e,
// which exist only there. The first element whose view gives a negative result stops the walk, and
// get_all turns that into a 500. The path must be a string literal because it is joined to the log
// format.
GET_ALL_TREE(zkNode_VM_GET_all, "VM", vmachine_tree, vmachine, domains, zkNode_VM_JSON_build(root, node, e))
GET_ALL_TREE(zkNode_LUN_GET_all, "LUN", aoelun_tree, aoelun, luns, zkNode_LUN_JSON_build(root, e))
GET_ALL_TREE(zkNode_vbMap_GET_all, "vbMap", vbmap_tree, zk_vbmap, vbmaps, zkNode_vbMap_JSON_build(root, e))
GET_ALL_TREE(zkNode_Mod_GET_all, "Mod", mbmod_tree, mbmod, modules, zkNode_Mod_JSON_build(root, e))
GET_ALL_TREE(zkNode_cpuPool_GET_all, "cpuPool", cpupool_tree, cpupool, cpupools,
	     zkNode_cpuPool_JSON_build(root, node, e))
GET_ALL_TREE(zkNode_vNet_GET_all, "vNet", zknetref_tree, zknetref, networks, zkNode_vNet_JSON_build(root, e))

static void zkNode_vLan_GET_all(struct api_args *a)
{
	log_debug("GET /zkNode/%s/vLan", a->ary[1]);
	get_all(a, 0, [](json_t *root, struct zknode *node) {
		// VLANs live in the same tree as the other networks and are told apart by a bit in the id.
		// The bit is tested first, so a plain network is passed over without calling the view. The
		// vNet list walks this tree without the test and therefore shows both kinds.
		for (struct zknetref *r = zknetref_tree_RB_MINMAX(&node->networks, -1); r != NULL;
		     r = zknetref_tree_RB_NEXT(r))
			if ((r->id & ZKNET_VLAN_BIT) && zkNode_vLan_JSON_build(root, vlan_of(r)) < 0)
				return -1;
		return 0;
	});
}

static void zkNode_Node_GET_all(struct api_args *a)
{
	log_debug("GET /zkNode/%s/Node", a->ary[1]);
	// NUMA nodes are kept in a list, not a tree, so the entries are added in list order.
	get_all(a, 0, [](json_t *root, struct zknode *node) {
		struct numanode *n;
		TAILQ_FOREACH(n, &node->numanodes, link)
		if (zkNode_Node_JSON_build(root, n) < 0)
			return -1;
		return 0;
	});
}

static void zkNode_livepatch_GET_all(struct api_args *a)
{
	log_debug("GET /zkNode/%s/livepatch", a->ary[1]);
	// lead is 1 here, so leading hexadecimal digits are enough in the node segment. The route for
	// a single live patch passes the same value; keep the two alike, or one URL prefix would work
	// for the list and not for its members.
	get_all(a, 1, [](json_t *root, struct zknode *node) {
		struct livepatch *lp;
		TAILQ_FOREACH(lp, &node->livepatches, link)
		if (zkNode_Livepatch_JSON_build(root, lp) < 0)
			return -1;
		return 0;
	});
}

/* One object under the root, or 404 when find gave none. */
static void get_one(struct api_args *a, void *obj, int (*build)(json_t *, void *, void *), void *ctx)
{
	// Callers also pass NULL when the id in the path does not parse, so a malformed id and an
	// unknown one are both answered 404.
	if (obj == NULL) {
		api_404(a);
		return;
	}
	json_t *root = new_root();
	if (root == NULL || build(root, obj, ctx) < 0) {
		json_decref(root);
		api_500(a);
		return;
	}
	get_answer(a, root);
}

// These adapters give the typed views one common signature for get_one. The compiler cannot check
// the casts, so each adapter must be paired with the lookup that returns its type.
static int b_vnet(json_t *r, void *o, void *) { return zkNode_vNet_JSON_build(r, (struct zknetref *)o); }
static int b_vlan(json_t *r, void *o, void *) { return zkNode_vLan_JSON_build(r, vlan_of((struct zknetref *)o)); }
// The third argument is the ctx of get_one. This view and the one for CPU pools need the node as
// well, so their routes must pass it there instead of NULL.
static int b_vm(json_t *r, void *o, void *n)
{
	return zkNode_VM_JSON_build(r, (struct zknode *)n, (struct vmachine *)o);
}
static int b_lun(json_t *r, void *o, void *) { return zkNode_LUN_JSON_build(r, (struct aoelun *)o); }
static int b_vbmap(json_t *r, void *o, void *) { return zkNode_vbMap_JSON_build(r, (struct zk_vbmap *)o); }
static int b_mod(json_t *r, void *o, void *) { return zkNode_Mod_JSON_build(r, (struct mbmod *)o); }
static int b_numa(json_t *r, void *o, void *) { return zkNode_Node_JSON_build(r, (struct numanode *)o); }
static int b_pool(json_t *r, void *o, void *n)
{
	return zkNode_cpuPool_JSON_build(r, (struct zknode *)n, (struct cpupool *)o);
}
static int b_lp(json_t *r, void *o, void *) { return zkNode_Livepatch_JSON_build(r, (struct livepatch *)o); }
static int b_chassis(json_t *r, void *o, void *) { return Chassis_JSON_build(r, (struct zkchassis *)o); }
static int b_blade(json_t *r, void *o, void *) { return Blade_JSON_build(r, (struct zkblade *)o); }
static int b_group(json_t *r, void *o, void *) { return zkGroup_JSON_build(r, (struct zkgroup *)o); }

static void zkNode_vNet_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/vNet/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	unsigned long long id;
	// id is set only when parsing succeeds, and the conditional keeps the lookup from reading it
	// otherwise. The number is used as written, with the VLAN bit included if the client gave it.
	get_one(a, num_whole_u(a->ary[3], 10, UINT64_MAX, &id) < 0 ? NULL : zknetref_lookup(node, id), b_vnet, NULL);
}

static void zkNode_vLan_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/vLan/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	unsigned long long id;
	// The client gives the bare VLAN number and the bit is added for the lookup: vLan/5 searches
	// for 5 | ZKNET_VLAN_BIT, and vlan_of turns the reference found back into a VLAN number.
	get_one(a, num_whole_u(a->ary[3], 10, UINT64_MAX, &id) < 0 ? NULL : zknetref_lookup(node, id | ZKNET_VLAN_BIT),
		b_vlan, NULL);
}

static void zkNode_VM_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/VM/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	get_one(a, vm_lookup(node, a->ary[3]), b_vm, node);
}

static void zkNode_LUN_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/LUN/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	get_one(a, lun_lookup(node, a->ary[3]), b_lun, NULL);
}

static void zkNode_vbMap_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/vbMap/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	get_one(a, vbmap_lookup(node, a->ary[3]), b_vbmap, NULL);
}

static void zkNode_Mod_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/Mod/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	long long idx;
	// The index is signed, so a negative number is accepted in the path. Both limits fit in
	// int32_t, so the cast keeps the value.
	get_one(a, num_whole_s(a->ary[3], INT32_MIN, 65535, &idx) < 0 ? NULL : mod_lookup(node, (int32_t)idx), b_mod,
		NULL);
}

static void zkNode_Node_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/Node/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	unsigned long long id;
	// The limit makes the cast lossless: 4294967296 is refused as out of range instead of being
	// cut to 0 and finding node 0.
	get_one(a,
		num_whole_u(a->ary[3], 10, INT32_MAX, &id) < 0 ? NULL : numanode_lookup(&node->numanodes, (int32_t)id),
		b_numa, NULL);
}

static void zkNode_cpuPool_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/cpuPool/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 0);
	unsigned long long id;
	// Pool ids are decimal and bounded before the cast, as for NUMA nodes. The node goes along as
	// ctx because b_pool hands it to the view.
	get_one(a, num_whole_u(a->ary[3], 10, INT32_MAX, &id) < 0 ? NULL : cpupool_lookup(node, (uint32_t)id), b_pool,
		node);
}

static void zkNode_livepatch_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/livepatch/%s", a->ary[1], a->ary[3]);
	NODE_OR_404(a, 1);
	get_one(a, livepatch_lookup(node, a->ary[3]), b_lp, NULL);
}

static void zkNode_RDMA_GET_all(struct api_args *a)
{
	log_debug("GET /zkNode/%s/RDMA", a->ary[1]);
	get_all(a, 0, [](json_t *root, struct zknode *node) {
		json_t *local = json_object(), *remote = json_object();
		// json_object_set_new takes over the reference, so root owns both objects while local and
		// remote remain usable for filling. It also fails on a NULL value, which covers an
		// allocation that failed above. Both keys are present even when the node has no regions.
		if (json_object_set_new(root, "localExported", local) < 0 ||
		    json_object_set_new(root, "remoteAccessed", remote) < 0)
			return -1;
		// One walk sorts the regions into the two objects: a region whose zk is this node's own id
		// is a local export, any other is remote memory.
		for (struct memregion *m = memregion_tree_RB_MINMAX(&node->memregions, -1); m != NULL;
		     m = memregion_tree_RB_NEXT(m))
			if (zkNode_RDMA_JSON_build(m->zk == node->id ? local : remote, m) < 0)
				return -1;
		return 0;
	});
}

static void zkNode_RDMA_GET_one(struct api_args *a)
{
	log_debug("GET /zkNode/%s/RDMA/%s/%s", a->ary[1], a->ary[3], a->ary[4]);
	NODE_OR_404(a, 0);
	unsigned long long id;
	// Region ids are hexadecimal here, unlike the decimal ids of networks, pools and NUMA nodes:
	// 10 means region 16.
	if (num_whole_u(a->ary[4], 16, UINT32_MAX, &id) < 0) {
		api_404(a);
		return;
	}
	int want_local;
	if (strcmp(a->ary[3], "localExported") == 0)
		want_local = 1;
	else if (strcmp(a->ary[3], "remoteAccessed") == 0)
		want_local = 0;
	else {
		api_500(a);
		return;
	}
	struct memregion *m = mreg_lookup(node, (uint32_t)id);
	// The region must be on the side named in the path. With remoteAccessed, want_local is 0, so a
	// region whose zk equals the node's id compares true against false and is refused.
	if (m == NULL || (m->zk == node->id) != (want_local == 1)) {
		api_500(a);
		return;
	}
	json_t *root = new_root();
	json_t *kind = json_object();
	// The order matters: kind is attached before it is filled, so from then on releasing root
	// releases it too. The path segment can serve as the key because it was matched against the
	// two known words above.
	if (root == NULL || kind == NULL || json_object_set_new(root, a->ary[3], kind) < 0 ||
	    zkNode_RDMA_JSON_build(kind, m) < 0) {
		json_decref(root);
		api_500(a);
		return;
	}
	get_answer(a, root);
}

/* ---- topology ---- */

static struct zkchassis *chassis_of(const char *seg)
{
	unsigned long long id;
	// Chassis ids are hexadecimal and at most 16 bits: 1a finds chassis 26, while 10000 is refused
	// before the lookup.
	return num_whole_u(seg, 16, 0xffff, &id) < 0 ? NULL : zkchassis_lookup(Chassis, (uint32_t)id);
}

static struct zkblade *blade_of(struct zkchassis *c, const char *seg)
{
	unsigned long long id;
	// A NULL chassis is tested first and passed on as NULL, so calls can be nested as
	// blade_of(chassis_of(x), y) with one check at the end.
	return c == NULL || num_whole_u(seg, 16, 0xffff, &id) < 0 ? NULL : zkblade_lookup(&c->blades, (uint32_t)id);
}

static void Chassis_GET_all(struct api_args *a)
{
	log_debug("GET /Chassis");
	json_t *root = new_root();
	if (root == NULL) {
		api_500(a);
		return;
	}
	// The topology trees do not hang below a node, so these handlers walk them directly instead of
	// going through get_all.
	for (struct zkchassis *c = zkchassis_tree_RB_MINMAX(Chassis, -1); c != NULL; c = zkchassis_tree_RB_NEXT(c))
		if (Chassis_JSON_build(root, c) < 0) {
			json_decref(root);
			api_500(a);
			return;
		}
	get_answer(a, root);
}

static void Chassis_GET_one(struct api_args *a)
{
	log_debug("GET /Chassis/%s", a->ary[1]);
	get_one(a, chassis_of(a->ary[1]), b_chassis, NULL);
}

static void Blade_GET_all(struct api_args *a)
{
	log_debug("GET /Chassis/%s/Blade", a->ary[1]);
	struct zkchassis *c = chassis_of(a->ary[1]);
	// Tested before the root is made, so an unknown chassis gives 404 while a known one without
	// blades gives 200 with an empty object.
	if (c == NULL) {
		api_404(a);
		return;
	}
	json_t *root = new_root();
	if (root == NULL) {
		api_500(a);
		return;
	}
	for (struct zkblade *b = zkblade_tree_RB_MINMAX(&c->blades, -1); b != NULL; b = zkblade_tree_RB_NEXT(b))
		if (Blade_JSON_build(root, b) < 0) {
			json_decref(root);
			api_500(a);
			return;
		}
	get_answer(a, root);
}

static void Blade_GET_one(struct api_args *a)
{
	log_debug("GET /Chassis/%s/Blade/%s", a->ary[1], a->ary[3]);
	struct zkchassis *c = chassis_of(a->ary[1]);
	if (c == NULL) {
		api_404(a);
		return;
	}
	get_one(a, blade_of(c, a->ary[3]), b_blade, NULL);
}

static void zkGroup_GET_all(struct api_args *a)
{
	log_debug("GET /Chassis/%s/Blade/%s/zkGroup", a->ary[1], a->ary[3]);
	// An unknown chassis, an unknown blade and a malformed id of either all end as NULL here and
	// share the 404 below.
	struct zkblade *b = blade_of(chassis_of(a->ary[1]), a->ary[3]);
	if (b == NULL) {
		api_404(a);
		return;
	}
	json_t *root = new_root();
	if (root == NULL) {
		api_500(a);
		return;
	}
	for (struct zkgroup *g = zkgroup_tree_RB_MINMAX(&b->groups, -1); g != NULL; g = zkgroup_tree_RB_NEXT(g))
		if (zkGroup_JSON_build(root, g) < 0) {
			json_decref(root);
			api_500(a);
			return;
		}
	get_answer(a, root);
}

static void zkGroup_GET_one(struct api_args *a)
{
	log_debug("GET /Chassis/%s/Blade/%s/zkGroup/%s", a->ary[1], a->ary[3], a->ary[5]);
	struct zkblade *b = blade_of(chassis_of(a->ary[1]), a->ary[3]);
	unsigned long long id;
	// A group id may use 32 bits, against 16 for chassis and blade. The return also keeps
	// b->groups below from being reached through a NULL blade.
	if (b == NULL || num_whole_u(a->ary[5], 16, UINT32_MAX, &id) < 0) {
		api_404(a);
		return;
	}
	get_one(a, zkgroup_lookup(&b->groups, (uint32_t)id), b_group, NULL);
}

// One collection below a node. word is compared exactly, case included, with the third path
// segment.
struct get_route {
	const char *word;
	void (*all)(struct api_args *);
	void (*one)(struct api_args *);
	// The segments of the whole path for a single object, zkNode and the node id included. It is 4
	// for zkNode/1/VM/name and 5 for RDMA, whose path carries both a kind and an id.
	size_t one_len;
};

// The handlers index a->ary without checking its length, so one_len must cover the highest index
// the handler reads: ary[3] needs 4, ary[4] needs 5.
static const struct get_route node_routes[] = {
    {"vNet", zkNode_vNet_GET_all, zkNode_vNet_GET_one, 4},
    {"vLan", zkNode_vLan_GET_all, zkNode_vLan_GET_one, 4},
    {"VM", zkNode_VM_GET_all, zkNode_VM_GET_one, 4},
    {"LUN", zkNode_LUN_GET_all, zkNode_LUN_GET_one, 4},
    {"vbMap", zkNode_vbMap_GET_all, zkNode_vbMap_GET_one, 4},
    {"Mod", zkNode_Mod_GET_all, zkNode_Mod_GET_one, 4},
    {"Node", zkNode_Node_GET_all, zkNode_Node_GET_one, 4},
    {"cpuPool", zkNode_cpuPool_GET_all, zkNode_cpuPool_GET_one, 4},
    {"RDMA", zkNode_RDMA_GET_all, zkNode_RDMA_GET_one, 5},
    {"livepatch", zkNode_livepatch_GET_all, zkNode_livepatch_GET_one, 4},
};

// After 0 the record has been handed to a handler, which answers and frees it, so the caller must
// not use it again. After -1 it is still the caller's to answer.
int api_args_dispatch_get(struct api_args *a)
{
	// Added before any route is matched, so the header is set on the request even when -1 is
	// returned.
	evhttp_add_header(evhttp_request_get_output_headers(a->req), "Connection", "close");
	char **s = a->ary;
	size_t n = a->len;
	// The first segment is read without a test of n, so the path must have at least one.
	if (strcmp(s[0], "zkNode") == 0) {
		if (n == 1) {
			zkNode_GET_all(a);
			return 0;
		}
		if (n == 2) {
			zkNode_GET_one(a);
			return 0;
		}
		// A known word settles the search. With RDMA and four segments neither 3 nor 5 matches,
		// and the result is -1 without looking at later entries.
		for (const struct get_route &r : node_routes) {
			if (strcmp(s[2], r.word) != 0)
				continue;
			if (n == 3)
				r.all(a);
			else if (n == r.one_len)
				r.one(a);
			else
				return -1;
			// Reports that a route matched, not that it succeeded: a 404 or 500 from the handler
			// ends here too.
			return 0;
		}
		return -1;
	}
	if (strcmp(s[0], "Chassis") == 0) {
		// Odd counts name a collection and even counts one member of it. Seven segments or more
		// match no case and fall through to the -1 at the end.
		switch (n) {
		case 1:
			Chassis_GET_all(a);
			return 0;
		case 2:
			Chassis_GET_one(a);
			return 0;
		// The fixed word is checked here because the handlers take it for granted and read just
		// the ids around it.
		case 3:
		case 4:
			if (strcmp(s[2], "Blade") != 0)
				return -1;
			(n == 3 ? Blade_GET_all : Blade_GET_one)(a);
			return 0;
		case 5:
		case 6:
			if (strcmp(s[2], "Blade") != 0 || strcmp(s[4], "zkGroup") != 0)
				return -1;
			(n == 5 ? zkGroup_GET_all : zkGroup_GET_one)(a);
			return 0;
		}
	}
	return -1;
}
