// The node list written in place must give the very bytes of the JSON tree views dumped as the
// other answers are: checked on a table of models (empty, bare, every record kind with edge
// numbers, escapes, repaired UTF-8, a hundred random nodes), and the models whose keys the tree
// would repair or merge must be left to the tree.
#include "frames_fixture.h"

#include <stdlib.h>

#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <event2/buffer.h>
#include <jansson.h>

#include "api_int.h"

using namespace zktest;

namespace {

// Takes the bytes out of the buffer as well as returning them, so a second drain of the same
// buffer gives an empty string. The length comes from the buffer and not from a terminator, so a
// NUL byte in the answer would be kept.
std::string drain(struct evbuffer *b)
{
	std::string s(evbuffer_get_length(b), '\0');
	evbuffer_remove(b, s.data(), s.size());
	return s;
}

/* The list as the tree views give it, dumped as api_send_json dumps it. */
std::string by_tree()
{
	json_t *root = json_object();
	// RB_MINMAX with -1 asks for the smallest node, and RB_NEXT climbs from there. The order
	// matters, as the two texts are compared byte for byte and a jansson object dumps its members
	// in the order they were put in.
	for (struct zknode *n = zknode_tree_RB_MINMAX(Zelkovas, -1); n != NULL; n = zknode_tree_RB_NEXT(n))
		if (zkNode_JSON_build(root, n) < 0)
			ADD_FAILURE() << "tree view of node " << n->id << " failed";
	char *text = json_dumps(root, JSON_INDENT(4));
	// The dumped text is a separate malloc'd block, so the tree can be dropped before the text is
	// copied; the text itself is freed by hand below.
	json_decref(root);
	// json_dumps ends without a newline, and the written list ends with one.
	std::string s = std::string(text) + "\n";
	free(text);
	return s;
}

/* Builders of model records, each inserted where the list replies put them. */
struct Model {
	// Hands the new record to the global Zelkovas tree; the pointer returned is only for filling
	// in more fields. A null hwinfo stays unset, which is a different case from an empty text.
	// Last seen is seven seconds before the test clock.
	struct zknode *node(uint32_t id, const char *hwinfo = nullptr)
	{
		struct zknode *n = zknode_alloc();
		n->id = id;
		// Copied, as callers pass literals and also the c_str() of temporaries that die when the
		// call ends.
		n->hwinfo = hwinfo ? strdup(hwinfo) : nullptr;
		n->lastseen = T0 - 7;
		zknode_insert(Zelkovas, n);
		return n;
	}
	void mac(struct zknode *n, uint64_t addr)
	{
		struct macaddr *m = macaddr_alloc();
		m->addr = addr;
		TAILQ_INSERT_TAIL(&n->macs, m, link);
	}
	void livepatch(struct zknode *n, const char *name, uint32_t state, int32_t err)
	{
		// No insert follows, unlike in the other builders: livepatch_alloc is given the node
		// itself.
		struct livepatch *lp = livepatch_alloc(n, name);
		lp->state = state;
		lp->err = err;
	}
	void pcidev(struct zknode *n, const char *id, int32_t cls, int32_t vendor, int32_t dev, int32_t domid)
	{
		struct pcidev *d = pcidev_alloc();
		snprintf(d->id, sizeof d->id, "%s", id);
		d->aclass = cls, d->vendor = vendor, d->devid = dev, d->domid = domid;
		TAILQ_INSERT_TAIL(&n->devs, d, link);
	}
	// Adds a reference from the node to network id, creating the network only if no earlier call
	// did, so that several nodes can share one. The members go the other way, from the network to
	// nodes, and are looked up by id: a node must be in Zelkovas before it is named here.
	struct zknetref *net(struct zknode *n, uint64_t id, std::vector<uint32_t> members = {})
	{
		struct zknet *net = zknet_lookup(Networks, id);
		if (!net) {
			net = zknet_alloc();
			net->id = id;
			zknet_insert(Networks, net);
		}
		struct zknetref *r = zknetref_alloc();
		r->id = id;
		r->parent = net;
		zknetref_insert(n, r);
		for (uint32_t m : members) {
			struct zknoderef *ref = zknoderef_alloc();
			ref->id = m;
			ref->parent = zknode_lookup(Zelkovas, m);
			zknoderef_insert(net, ref);
		}
		return r;
	}
	// A null name or command line is kept apart from an empty one, since the two may be answered
	// differently.
	void mod(struct zknode *n, int32_t idx, const char *name, int32_t region, const char *cmdline)
	{
		struct mbmod *m = mod_alloc();
		m->idx = idx;
		m->name = name ? strdup(name) : nullptr;
		m->cmdline = cmdline ? strdup(cmdline) : nullptr;
		m->region = region;
		mod_insert(n, m);
	}
	struct viface *vif(struct zknode *n, int32_t id, int32_t domid)
	{
		struct viface *v = vif_alloc();
		v->id = id;
		v->domid = domid;
		vif_insert(n, v);
		return v;
	}
	struct vmachine *vm(struct zknode *n, const char *name, uint32_t domid)
	{
		struct vmachine *vm = vm_alloc();
		// A refused name is reported as a test failure, but the fill goes on. The name is set
		// before the insertion, as a node's VMs are looked up by it.
		EXPECT_EQ(vm_setname(vm, name), 0);
		vm->id = domid;
		vm_insert(n, vm);
		return vm;
	}
	void vbd(struct vmachine *vm, const char *name, const char *vbmap)
	{
		struct vblockdev *b = vbd_alloc();
		snprintf(b->name, sizeof b->name, "%s", name);
		snprintf(b->vbmap_name, sizeof b->vbmap_name, "%s", vbmap);
		b->sectsize = 512, b->nsectors = 4096, b->xdev_id = 51712, b->xdev_state = 4;
		TAILQ_INSERT_TAIL(&vm->vbds, b, link);
	}
	struct aoelun *lun(struct zknode *n, const char *name)
	{
		struct aoelun *l = lun_alloc();
		EXPECT_EQ(lun_setname(l, name), 0);
		lun_insert(n, l);
		return l;
	}
	void replica(struct aoelun *l, uint32_t index, uint32_t flags, uint64_t mac)
	{
		struct aoereplica *r = replica_alloc();
		r->index = index, r->flags = flags, r->mac = mac, r->shelf = 7, r->slot = 3;
		TAILQ_INSERT_TAIL(&l->replicas, r, link);
	}
	// Members point to the LUN records and do not copy them, so the LUNs have to be built first,
	// as full() does with l1 and l2.
	struct zk_vbmap *vbmap(struct zknode *n, const char *uuid, std::vector<struct aoelun *> luns)
	{
		struct zk_vbmap *m = vbmap_alloc();
		EXPECT_EQ(vbmap_setuuid(m, uuid), 0);
		for (struct aoelun *l : luns) {
			struct zk_vblun *v = vblun_alloc();
			v->lun = l;
			TAILQ_INSERT_TAIL(&m->vbluns, v, link);
		}
		vbmap_insert(n, m);
		return m;
	}
	struct numanode *numa(struct zknode *n, int32_t id, std::vector<int32_t> cores)
	{
		struct numanode *nn = numanode_alloc();
		nn->id = id;
		// 32 GiB in total and half of it available: both need more than 32 bits.
		nn->mem_total = 1ULL << 35, nn->mem_avail = 1ULL << 34;
		for (int32_t c : cores) {
			struct cpucore *core = cpucore_alloc();
			core->id = c;
			core->numa = nn;
			TAILQ_INSERT_TAIL(&nn->cores, core, link);
		}
		TAILQ_INSERT_TAIL(&n->numanodes, nn, link);
		return nn;
	}
	void pool(struct zknode *n, uint32_t id, const char *sched, const char *cpus)
	{
		struct cpupool *p = cpupool_alloc();
		p->id = id, p->ncpus = 4, p->domcnt = 2;
		snprintf(p->sched, sizeof p->sched, "%s", sched);
		snprintf(p->cpulist, sizeof p->cpulist, "%s", cpus);
		cpupool_insert(n, p);
	}
	// The zk value is separate from the node that holds the record, so a region can name another
	// node, as the last one in full() does with id + 1.
	void region(struct zknode *n, uint32_t id, uint32_t zk, uint64_t vaddr, uint64_t size)
	{
		struct memregion *m = mreg_alloc();
		m->id = id, m->zk = zk, m->vaddr = vaddr, m->size = size;
		mreg_insert(n, m);
	}

	/* One node with a record of every kind, numbers at their edges. */
	void full(uint32_t id)
	{
		struct zknode *n = node(id, "x86_64 4 cpus, 16 GB");
		n->flags = ZKNODE_F_HOSTCTL;
		n->changesetid = 0x1f;
		n->group_id = 3, n->masterdk_id = 0xffffffff;
		n->lastseen = T0 + 5; // ahead of the clock: negative age
		mac(n, 0x020000000001), mac(n, 0xffffffffffff), mac(n, 0);
		livepatch(n, "lp-1", 0, -1), livepatch(n, "lp-2", UINT32_MAX, INT32_MIN);
		pcidev(n, "0000:00:1f.2", 0x0106, 0x8086, 0x2922, -1);
		// PCI ids are 16 bits wide, so the five hex digits of vendor 0x12345 and the class of -1
		// test what happens when a number outgrows its usual printed width.
		pcidev(n, "0000:03:00.0", -1, 0x12345, 0, 9);
		struct zknetref *r = net(n, 20, {id});
		r->filter = 0, r->physnetif = -1, r->sfcnetif = INT64_MIN, r->flags = 0x1f, r->mtu = -1;
		const uint32_t m[6] = {0x02, 0xab, 0, 0x1ff, 0xffffffff, 7}; // words past a byte: cut as printed
		memcpy(r->mac, m, sizeof m);
		// A network id with the top bit set, negative if read as signed, and with no members.
		r = net(n, (1ULL << 63) | 12);
		r->filter = 0xdeadbeef, r->physnetif = 2, r->mtu = 9000, r->flags = 0x11;
		mod(n, INT32_MIN, nullptr, 0, nullptr);
		mod(n, 0, "kernel", 0x100000, "console=hvc0 root=/dev/xvda1");
		mod(n, 65535, "", -1, "");
		struct viface *v = vif(n, 3, 9);
		// UINT64_MAX and 1ULL << 63 do not fit the signed 64-bit integer that jansson holds.
		// Whatever text the tree makes of them, the list written in place has to make the same.
		v->netid = UINT64_MAX, v->txpkts = UINT64_MAX, v->rxbytes = 1ULL << 63, v->mtu = 1500;
		v->link_is_up = 1;
		snprintf(v->type, sizeof v->type, "vif");
		const uint32_t vm_mac[6] = {0x02, 0, 0x0a, 0x1b, 0x2c, 0x3d};
		memcpy(v->mac, vm_mac, sizeof vm_mac);
		vif(n, -4, -1);
		vif(n, 5, 9);
		struct vmachine *a = vm(n, "guest-a", 9);
		a->memmb = 1024, a->max_vcpus = 2, a->state = 0x1f, a->shutdown_reason = 'c', a->cpupool = 1;
		a->cputime = UINT64_MAX;
		vbd(a, "xvda1", "map-1"), vbd(a, "xvdb", "");
		struct vmachine *b = vm(n, "guest-b", 0);
		b->state = 0, b->shutdown_reason = '\0', b->cpupool = UINT32_MAX, b->max_vcpus = 4;
		// UINT32_MAX and a domid of -1 are the same 32 bits, so a plain comparison of the two
		// would give this VM the interface -4 added above.
		vm(n, "id-all-ones", UINT32_MAX); // no record with domid -1 belongs to it
		// Eighteen hex digits, two more than a 64-bit number can hold, so this name cannot be
		// rebuilt from a numeric id.
		struct aoelun *l1 = lun(n, "1a07"), *l2 = lun(n, "ffffffffffffffffff");
		l1->seqno = UINT64_MAX, l1->nsect = 2097152, l1->qlen = 16, l1->msgsect = 2;
		replica(l1, 0, 0x02, 0x020000000405);
		replica(l1, 1, 0x3200000d, 0xffffffffffff);
		replica(l1, 2, 0x05, 0);
		struct zk_vbmap *vm1 = vbmap(n, "deadbeef0004ff94", {l1, l2});
		vm1->domid = -1, vm1->nsect = UINT64_MAX, vm1->luncount = 255, vm1->rdios_total = 1ULL << 63;
		snprintf(vm1->mode, sizeof vm1->mode, "mirror");
		snprintf(vm1->rdpolicy, sizeof vm1->rdpolicy, "rr");
		struct zk_vbmap *vm2 = vbmap(n, "0", {});
		// The lun pointer is never set here, so both ways of giving the list must cope with a
		// member that has none.
		struct zk_vblun *dangling = vblun_alloc(); // a member whose LUN went away
		TAILQ_INSERT_TAIL(&vm2->vbluns, dangling, link);
		// The second NUMA node has no cores, which covers the empty list, and the third has a
		// negative core id beside the largest one.
		numa(n, 0, {0, 1, 2, 3}), numa(n, -1, {}), numa(n, 1, {-5, INT32_MAX});
		pool(n, 0, "credit", "0-3"), pool(n, 1, "credit2", "4,6"), pool(n, UINT32_MAX, "", "");
		region(n, 0, id, 0, 0), region(n, 1, id, 0x1000, 1), region(n, 0xabc, id + 1, UINT64_MAX, 0x7fffffff);
	}
};

// Adds pieces until at least n bytes are there, then cuts at max, which may fall inside a
// character. With max 12 and 11 bytes so far, the four-byte piece makes 15 and the cut leaves just
// its first byte. No piece holds a NUL, so c_str() passes the whole text on; n of 0 gives an empty
// text.
std::string any_text(std::mt19937 &rng, size_t max)
{
	static const char *const pieces[] = {"a", "Z", "0", " ", "/", "\"", "\\", "\n", "\t", "\x01", "\x1f",
					     "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xff",
					     "\xc3", "\xed\xa0\x80", "-"};
	std::string s;
	size_t n = rng() % (max + 1);
	while (s.size() < n)
		s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
	return s.substr(0, max);
}

/* Names that the tree takes as they are: ASCII with the characters that need escapes. */
std::string any_name(std::mt19937 &rng, size_t max)
{
	static const char chars[] = "abcXYZ019-_./\"\\\t";
	std::string s;
	size_t n = 1 + rng() % max;
	for (size_t i = 0; i < n; i++)
		s += chars[rng() % (sizeof chars - 1)];
	return s;
}

struct Case {
	const char *name;
	std::function<void(Model &)> fill;
};

// The first entry must stay the empty model: ListsStillBeingSentKeepTheirBytes loads same_bytes[0]
// to start from nothing.
const Case same_bytes[] = {
    {"no node", [](Model &) {}},
    {"a bare node", [](Model &m) { m.node(0); }},
    {"every record kind", [](Model &m) { m.full(0x1a); }},
    {"text with escapes",
     [](Model &m) {
	     struct zknode *n = m.node(0xffffffff, "\"quoted\" back\\slash / tab\t nl\n cr\r ff\f bs\b \x01\x1f\x7f");
	     m.mod(n, 1, "a\"b", 0x20, "x\\y\n");
	     m.vm(n, "vm \"one\"\\", 1);
	     m.livepatch(n, "lp\twith\x02", 1, 0);
	     m.pcidev(n, "id\"\\", 1, 2, 3, 1);
	     m.lun(n, "lun\n");
	     m.vbmap(n, "uuid\x1e", {});
	     m.pool(n, 2, "s\"", "0,\\1");
     }},
    {"text that is not UTF-8",
     [](Model &m) {
	     // valid multi-byte forms, then each kind of bad one: stray continuation, cut sequence,
	     // overlong, surrogate, above U+10FFFF, a byte that never starts one, a cut one at the end
	     struct zknode *n = m.node(1, "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80 \x80 \xe2\x82 \xc0\xaf \xed\xa0\x80 "
					  "\xf4\x90\x80\x80 \xff \xf0\x9f\x98");
	     m.mod(n, 1, "\xfe\xfe", 0, "ok \xe0\x80\x80");
	     // Bad bytes go only into values in this case. The VM and map names stay ASCII, because a
	     // VM name that is not UTF-8 belongs to the left_to_tree table.
	     struct vmachine *vm = m.vm(n, "v", 2);
	     vm->shutdown_reason = (char)0xff;
	     struct viface *v = m.vif(n, 1, 2);
	     // A byte that starts a two-byte form, followed by a character that cannot continue it.
	     snprintf(v->type, sizeof v->type, "\xc3(");
	     struct zk_vbmap *map = m.vbmap(n, "map", {});
	     // These three bytes would be U+DFFF, the last surrogate, which UTF-8 does not allow.
	     snprintf(map->mode, sizeof map->mode, "\xed\xbf\xbf");
	     m.pool(n, 1, "\x80", "0-3 \x80");
     }},
    {"a hundred random nodes",
     [](Model &m) {
	     // The fixed seed repeats the same nodes from run to run, so a failure can be met again.
	     // Adding or removing one draw changes all that come after it.
	     std::mt19937 rng(32);
	     for (uint32_t i = 0; i < 100; i++) {
		     // Steps of 37 keep the ids distinct, from 0x100 up to 0xf4f.
		     uint32_t id = 0x100 + i * 37;
		     struct zknode *n = m.node(id, rng() % 4 ? any_text(rng, 60).c_str() : nullptr);
		     n->changesetid = ((uint64_t)rng() << 32) | rng();
		     n->group_id = rng() % 16, n->lastseen = T0 - (time_t)(rng() % 200);
		     for (unsigned k = rng() % 3; k > 0; k--)
			     m.mac(n, (((uint64_t)rng() << 32) | rng()) & 0xffffffffffff);
		     for (unsigned k = rng() % 3; k > 0; k--)
			     m.livepatch(n, ("p" + std::to_string(k) + any_name(rng, 20)).c_str(), rng(), (int32_t)rng());
		     // Only eight network ids, 16 to 23, are drawn for a hundred nodes, so some networks
		     // are shared and net() takes its lookup path.
		     if (rng() % 3 == 0)
			     m.net(n, 16 + rng() % 8, {id});
		     if (rng() % 3 == 0)
			     m.mod(n, (int32_t)(rng() % 4), any_text(rng, 12).c_str(), (int32_t)rng(),
				   any_text(rng, 40).c_str());
		     for (unsigned k = rng() % 3; k > 0; k--) {
			     // The leading k keeps the names of one node apart even if the random parts are
			     // equal; the live patches above do the same. Two equal names could need merging,
			     // and the case would then belong to left_to_tree.
			     std::string name = std::to_string(k) + any_name(rng, 30);
			     struct vmachine *vm = m.vm(n, name.c_str(), k);
			     vm->cputime = ((uint64_t)rng() << 32) | rng();
			     // The interface carries the VM's domid, k, so it belongs to the VM just made.
			     m.vif(n, (int32_t)k, (int32_t)k);
			     if (rng() % 2)
				     m.vbd(vm, "xvda", any_text(rng, 20).c_str());
		     }
		     if (rng() % 4 == 0)
			     m.numa(n, 0, {0, 1});
		     if (rng() % 4 == 0)
			     m.pool(n, rng() % 3, "credit", any_text(rng, 20).c_str());
		     if (rng() % 5 == 0)
			     m.region(n, rng(), rng() % 2 ? id : id + 1, ((uint64_t)rng() << 32) | rng(), rng());
	     }
     }},
};

/* Models whose keys the tree repairs or merges: only the tree answers them alike. */
const Case left_to_tree[] = {
    {"two live patches of one name",
     [](Model &m) {
	     struct zknode *n = m.node(1);
	     // A jansson object holds one member per key, so writing both records in turn would give
	     // "lp" twice where the tree can hold it once.
	     m.livepatch(n, "lp", 1, 0), m.livepatch(n, "lp", 2, 0);
     }},
    {"two PCI devices of one id",
     [](Model &m) {
	     struct zknode *n = m.node(1);
	     m.pcidev(n, "0000:00:02.0", 1, 2, 3, -1), m.pcidev(n, "0000:00:02.0", 4, 5, 6, -1);
     }},
    {"two NUMA nodes of one id", [](Model &m) { m.numa(m.node(1), 0, {}), m.numa(zknode_lookup(Zelkovas, 1), 0, {}); }},
    {"two cores of one id", [](Model &m) { m.numa(m.node(1), 0, {2, 2}); }},
    {"two block devices of one name",
     [](Model &m) {
	     struct vmachine *vm = m.vm(m.node(1), "v", 1);
	     m.vbd(vm, "xvda", "a"), m.vbd(vm, "xvda", "b");
     }},
    {"a VM name that is not UTF-8", [](Model &m) { m.vm(m.node(1), "v\xff", 1); }},
    {"a live patch name that is not UTF-8", [](Model &m) { m.livepatch(m.node(1), "\xc3", 1, 0); }},
    {"a LUN name that is not UTF-8 on the second node",
     [](Model &m) {
	     // The first node is fine, so the bad key turns up only after a good node has been passed.
	     m.node(1);
	     m.lun(m.node(2), "\xe2\x82");
     }},
};

} // namespace

class NodeList : public Daemon {
protected:
	/* A fresh model holding the case's nodes. */
	void load(const Case &c)
	{
		// The tests load many cases in one run, and the records live in global trees: without the
		// teardown each case would be added to the one before.
		object_module_teardown();
		ASSERT_EQ(object_module_setup(), 0);
		c.fill(m);
	}
	// Returns what was written after the prefix and puts the writer's answer in rc: 0 for a list
	// written in place, 1 for a model left to the tree. The prefix is checked in both cases, so a
	// refusal may not harm what the buffer already held.
	std::string written(int *rc)
	{
		struct evbuffer *b = evbuffer_new();
		evbuffer_add(b, "prefix", 6); // appends: what was there stays
		*rc = zkNode_list_write(b);
		std::string s = drain(b);
		evbuffer_free(b);
		EXPECT_EQ(s.substr(0, 6), "prefix");
		return s.substr(6);
	}
	Model m;
};

TEST_F(NodeList, WrittenInPlaceAsTheTreeDumpsIt)
{
	for (const Case &c : same_bytes) {
		SCOPED_TRACE(c.name);
		load(c);
		std::string want = by_tree();
		int rc = -2;
		std::string got = written(&rc);
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(got, want);
		// twice, as the buffer size learnt from the first is used for the second
		EXPECT_EQ(written(&rc), want);
	}
}

TEST_F(NodeList, KeysTheTreeWouldRepairOrMergeAreLeftToIt)
{
	for (const Case &c : left_to_tree) {
		SCOPED_TRACE(c.name);
		load(c);
		int rc = -2;
		written(&rc);
		// Only the answer counts here; the bytes returned by written() are ignored.
		EXPECT_EQ(rc, 1);
	}
}

/* A list goes into its answer by reference: while answers are still on their way, later lists
 * (of a changed model, more of them than blocks are kept) must not write over them. */
TEST_F(NodeList, ListsStillBeingSentKeepTheirBytes)
{
	load(same_bytes[0]);
	std::vector<std::pair<struct evbuffer *, std::string>> sent;
	// Each round adds one node, so the twelve lists all differ: a block reused too early would
	// show as the bytes of a later list.
	for (uint32_t id = 1; id <= 12; id++) {
		m.mac(m.node(id * 0x10), 0x020000000000ULL + id);
		struct evbuffer *b = evbuffer_new();
		ASSERT_EQ(zkNode_list_write(b), 0);
		// The wanted text is taken at once, while the model still matches this list. The buffer is
		// kept undrained, so its reference to the list stays alive until the loop below.
		sent.emplace_back(b, by_tree());
	}
	for (auto &[b, want] : sent) {
		EXPECT_EQ(drain(b), want);
		evbuffer_free(b);
	}
	int rc = -2;
	// With all twelve buffers freed, one more list must still be right for the model of twelve
	// nodes.
	EXPECT_EQ(written(&rc), by_tree());
	EXPECT_EQ(rc, 0);
}
