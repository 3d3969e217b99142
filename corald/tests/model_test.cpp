// The node model: placement, memberships and their release, advertisements, the network list,
// the builders' payloads and MAC rotation, the starters and the model timer.
#include "frames_fixture.h"

#include <stdlib.h>

using namespace zktest;

namespace {

// Takes the operation byte of each captured frame, in the order sent. It reads byte 15 of a plain
// frame, so it does not fit wrapped ones, and the caller has to flush first.
std::vector<uint8_t> sent_ops()
{
	std::vector<uint8_t> ops;
	for (auto &f : sent)
		ops.push_back(f[15]);
	return ops;
}

// Walks the tree in ascending id order, so the expected lists in the tests must be sorted. Ids
// compare as unsigned: one with the top bit set comes last.
std::vector<uint64_t> net_ids(struct zknode *n)
{
	std::vector<uint64_t> v;
	struct zknetref *r;
	RB_FOREACH(r, zknetref_tree, &n->networks) v.push_back(r->id);
	return v;
}

} // namespace

class Model : public Daemon {
protected:
	// A membership has two halves: the node's entry pointing to the network and the network's
	// entry pointing to the node. Either can be left out to build a damaged model. The network is
	// created on first use, and the result is null without the node's half.
	struct zknetref *join(struct zknode *n, uint64_t id, bool node_side = true, bool net_side = true)
	{
		struct zknet *net = zknet_lookup(Networks, id);
		if (!net) {
			net = zknet_alloc();
			net->id = id;
			zknet_insert(Networks, net);
		}
		struct zknetref *r = nullptr;
		if (node_side) {
			r = zknetref_alloc();
			r->id = id;
			r->parent = net;
			zknetref_insert(n, r);
		}
		if (net_side) {
			struct zknoderef *ref = zknoderef_alloc();
			ref->id = n->id;
			ref->parent = n;
			zknoderef_insert(net, ref);
		}
		return r;
	}
	// Removes the node from the tree before freeing it, so that no later walk can reach released
	// memory.
	void drop(struct zknode *n)
	{
		RB_REMOVE(zknode_tree, Zelkovas, n);
		zknode_free(n);
	}
};

TEST_F(Model, PlacementIsCreatedInOrderAndFreedWhenEmpty)
{
	struct zknode *a = zknode_alloc();
	a->id = 1;
	a->chassis_id = 1, a->blade_id = 2, a->group_id = 3;
	zknode_insert(Zelkovas, a);
	// Drops earlier lines, so that exactly the four from the placement are counted below.
	log_lines.clear();
	zkgroup_attach_node(a);
	ASSERT_EQ(log_lines.size(), 4u);
	EXPECT_NE(log_lines[0].find("ADD CHASSIS 0x1"), std::string::npos);
	EXPECT_NE(log_lines[1].find("ADD BLADE 0x2"), std::string::npos);
	EXPECT_NE(log_lines[2].find("ADD GROUP 0x3"), std::string::npos);
	EXPECT_NE(log_lines[3].find("ADD NODE 0x1 TO GROUP 0x3"), std::string::npos);

	struct zknode *b = zknode_alloc();
	b->id = 2;
	b->chassis_id = 1, b->blade_id = 5, b->group_id = 3; // same group id, other blade
	zknode_insert(Zelkovas, b);
	zkgroup_attach_node(b);
	struct zkchassis *c = zkchassis_lookup(Chassis, 1);
	ASSERT_TRUE(c);
	EXPECT_EQ(c->nbladerefs, 2);
	// Groups belong to a blade. Group 3 on blade 2 still counts one node, although the second node
	// uses the same group id on blade 5.
	EXPECT_EQ(zkgroup_lookup(&zkblade_lookup(&c->blades, 2)->groups, 3)->nzkrefs, 1);

	log_lines.clear();
	// Node 2 was alone in its group and on its blade, so both go. The chassis still has blade 2
	// and stays until the first node is dropped as well.
	drop(b);
	EXPECT_TRUE(logged("DELETE GROUP 0x3"));
	EXPECT_TRUE(logged("DELETE BLADE 0x5"));
	EXPECT_FALSE(logged("DELETE CHASSIS"));
	drop(a);
	EXPECT_TRUE(RB_EMPTY(Chassis));
}

// Network 20 has only the first node and goes with it. Network 30 has both and must survive with
// its count down from two to one.
TEST_F(Model, ReleasingANodeFreesNetworksItWasTheLastMemberOf)
{
	struct zknode *a = node(1, {1}), *b = node(2, {2});
	join(a, 20);
	join(a, 30);
	join(b, 30);
	drop(a);
	EXPECT_FALSE(zknet_lookup(Networks, 20));
	struct zknet *n30 = zknet_lookup(Networks, 30);
	ASSERT_TRUE(n30);
	EXPECT_EQ(n30->nnetrefs, 1);
	EXPECT_EQ(b->nnoderefs, 1);
}

TEST_F(Model, ReleasingANetworkLeavesEveryMemberWithoutIt)
{
	struct zknode *a = node(1, {1}), *b = node(2, {2}), *c = node(0x80000000u, {3});
	for (auto *n : {a, b, c})
		join(n, 40);
	struct zknet *net = zknet_lookup(Networks, 40);
	// The network leaves the tree before it is freed, in the same order as for nodes in drop.
	RB_REMOVE(zknet_tree, Networks, net);
	zknet_free(net);
	for (auto *n : {a, b, c}) {
		EXPECT_EQ(n->nnoderefs, 0);
		EXPECT_TRUE(RB_EMPTY(&n->networks));
	}
	// walks are in unsigned order: the top-bit id comes last
	EXPECT_EQ(RB_MAX(zknode_tree, Zelkovas)->id, 0x80000000u);
}

// Releasing either side must cope with a missing other half. The first part releases nodes and the
// second a network.
TEST_F(Model, OneSidedMembershipsDoNotStopTheDaemon)
{
	struct zknode *a = node(1, {1}), *b = node(2, {2});
	join(a, 50, true, false); // membership without the network's reference
	join(b, 60, false, true); // reference without the node's membership
	join(b, 50);
	drop(a);
	// The first node never had a reference in network 50, so dropping it must not lower the count.
	// The one left belongs to the second node.
	EXPECT_EQ(zknet_lookup(Networks, 50)->nnetrefs, 1);
	drop(b);
	EXPECT_TRUE(RB_EMPTY(Networks));

	struct zknode *c = node(3, {3});
	join(c, 70, false, true);
	struct zknode *d = node(4, {4});
	join(d, 70, true, false);
	struct zknet *net = zknet_lookup(Networks, 70);
	RB_REMOVE(zknet_tree, Networks, net);
	// Node 4 points to the network without being referenced by it. Its entry must go too, or it
	// would keep a pointer to freed memory.
	zknet_free(net);
	EXPECT_TRUE(RB_EMPTY(&d->networks));
	EXPECT_EQ(c->nnoderefs, 0);
}

TEST_F(Model, TeardownWithSharedNetworksAndGroupsLeavesEverythingEmpty)
{
	struct zknode *a = node(1, {1}), *b = node(2, {2});
	join(a, 1);
	join(b, 1);
	join(a, 20);
	object_module_teardown();
	EXPECT_EQ(Zelkovas, nullptr);
	// Teardown left no model behind, so it is set up again before the test ends.
	ASSERT_EQ(object_module_setup(), 0);
}

// ---- advertisements ------------------------------------------------------------------------------

TEST_F(Model, FirstAdvertisementCreatesPlacesAndAsksForTheNetworkList)
{
	input(advert(0x42, 0x02aa00000001, {20, 30}, 1, 2, 3, "abc"));
	struct zknode *n = zknode_lookup(Zelkovas, 0x42);
	ASSERT_TRUE(n);
	// The change set arrives as text and is read as hexadecimal: "abc" becomes 0xabc.
	EXPECT_EQ(n->changesetid, 0xabcull);
	EXPECT_EQ(net_ids(n), (std::vector<uint64_t>{20, 30}));
	flush();
	EXPECT_EQ(sent_ops(), std::vector<uint8_t>{0xc3});
	// The time of asking is stamped on the node, which is what the timer later measures its next
	// request for the list from.
	EXPECT_EQ(n->nw_list_time, T0);

	// the same MAC again adds nothing; a second MAC goes to the tail
	sent.clear();
	input(advert(0x42, 0x02aa00000001, {20, 30}, 1, 2, 3));
	input(advert(0x42, 0x02aa00000002, {20, 30}, 1, 2, 3));
	flush();
	EXPECT_TRUE(sent.empty());
	ASSERT_EQ(TAILQ_FIRST(&n->macs)->addr, 0x02aa00000001ull);
	EXPECT_EQ(TAILQ_LAST(&n->macs, macaddr_list)->addr, 0x02aa00000002ull);

	// a move to group 4 leaves group 3, which goes with its last node
	input(advert(0x42, 0x02aa00000001, {20, 30}, 1, 2, 4));
	struct zkblade *bl = zkblade_lookup(&zkchassis_lookup(Chassis, 1)->blades, 2);
	EXPECT_FALSE(zkgroup_lookup(&bl->groups, 3));
	EXPECT_TRUE(zkgroup_lookup(&bl->groups, 4));

	// an empty id list drops the virtual memberships only
	struct zknet *phys = zknet_alloc();
	phys->id = 2;
	zknet_insert(Networks, phys);
	struct zknetref *r = zknetref_alloc();
	r->id = 2;
	r->parent = phys;
	zknetref_insert(n, r);
	struct zknoderef *ref = zknoderef_alloc();
	ref->id = n->id;
	ref->parent = n;
	zknoderef_insert(phys, ref);
	input(advert(0x42, 0x02aa00000001, {}, 1, 2, 4));
	EXPECT_EQ(net_ids(n), std::vector<uint64_t>{2});
	EXPECT_FALSE(zknet_lookup(Networks, 20));
}

TEST_F(Model, AdvertisementWithZeroIdOrWrongFlagsIsIgnored)
{
	input(advert(0, 0x02aa00000001, {20}));
	EXPECT_TRUE(RB_EMPTY(Zelkovas));
	auto f = advert(5, 0x02aa00000001, {20});
	// The change breaks the digest, so the handler is called directly; through input the frame
	// would be dropped before the flags are looked at.
	f[14] = 0x09; // not an advertisement; not a reply either
	handle_advertise_nws_frame(f.data(), f.size());
	EXPECT_TRUE(logged("Wrong flags 0x9"));
	EXPECT_TRUE(RB_EMPTY(Zelkovas));
}

// ---- the network list ----------------------------------------------------------------------------

class NwList : public Model {
protected:
	struct zknode *n = nullptr;
	// Starts from one membership of each kind, so that a test can tell which ones a reply may
	// remove: physical networks 1 and 3, virtual network 20 and a VLAN id with the top bit set.
	void SetUp() override
	{
		Model::SetUp();
		n = node(0x50, {0x0250});
		join(n, 1);
		join(n, 3);
		join(n, 20);               // virtual: the list never prunes it
		join(n, (1ull << 63) | 9); // VLAN
	}
	// The parser is given a buffer it may write to, so the text is copied first; a string literal
	// must not be passed on directly.
	void parse(const char *text)
	{
		std::string s(text);
		object_node_nw_list_parse(n, s.data());
	}
};

const char *L1 = "phys 1 flags=1 filter=ff nr_vifs=2 nr_dks=3 physnetif=4 sfcnetif=-1 mtu=9000 mac=02:00:00:00:00:0a";
const char *L2 = "phys 2 flags=5 filter=0 nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=1500 mac=02:00:00:00:00:0b";

// The reply names 1 and 2. So 2 is added, 3 and the VLAN are pruned as not named, and 20 stays
// because it is virtual.
TEST_F(NwList, ReplyReplacesPhysicalAndVlanMembershipsAndReadsAttributes)
{
	parse((std::string(L1) + "\n" + L2 + "\n").c_str());
	EXPECT_EQ(net_ids(n), (std::vector<uint64_t>{1, 2, 20}));
	struct zknetref *r = zknetref_lookup(n, 1);
	EXPECT_EQ(r->flags, 1u);
	// The filter is read as hexadecimal, without a prefix in the text.
	EXPECT_EQ(r->filter, 0xffull);
	EXPECT_EQ(r->nr_vifs, 2);
	EXPECT_EQ(r->nr_dks, 3);
	EXPECT_EQ(r->physnetif, 4);
	EXPECT_EQ(r->sfcnetif, -1);
	EXPECT_EQ(r->mtu, 9000);
	EXPECT_EQ(r->mac[5], 0x0au);
	// The node was the only member, so pruning the membership also released the network.
	EXPECT_FALSE(zknet_lookup(Networks, 3));
}

TEST_F(NwList, DkVirtLinesOnlyUpdateAndOtherTypesAreSkipped)
{
	parse("dk-virt 77 flags=1 filter=0 nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=1 mac=00:00:00:00:00:00\n"
	      "dk-virt 20 flags=7 filter=0 nr_vifs=9 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=1 mac=00:00:00:00:00:00\n"
	      "other 5 whatever\n"
	      "phys 1 flags=1 filter=0 nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=1 mac=00:00:00:00:00:00\n"
	      "\n"
	      "phys 3 flags=1 filter=0 nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=1 mac=00:00:00:00:00:00\n");
	// A virtual network the node does not belong to is not added by the list, while the known one,
	// 20, takes over the new values.
	EXPECT_FALSE(zknetref_lookup(n, 77));
	EXPECT_EQ(zknetref_lookup(n, 20)->nr_vifs, 9);
	// the empty line ended the reply: network 3, named only behind it, is pruned with the VLAN
	EXPECT_EQ(net_ids(n), (std::vector<uint64_t>{1, 20}));
}

// Pruning must wait until the whole reply is understood; otherwise a cut reply would remove
// networks it merely had no room to name. All four memberships survive each of the three broken
// texts.
TEST_F(NwList, ReplyThatStopsEarlyKeepsWhatItReadAndPrunesNothing)
{
	parse("phys 1 flags=3 filter=0 nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=");
	// The line breaks off at mtu, but the fields before it have already been stored.
	EXPECT_EQ(zknetref_lookup(n, 1)->flags, 3u);
	EXPECT_EQ(net_ids(n), (std::vector<uint64_t>{1, 3, 20, (1ull << 63) | 9}));
	parse("phys 1 flags=1\nphys x flags=1");
	EXPECT_EQ(net_ids(n).size(), 4u);
	parse("phys");
	EXPECT_EQ(net_ids(n).size(), 4u);
}

TEST_F(NwList, CompletionHandsTheStatusToTheFollowUp)
{
	static int followed;
	static uint32_t st;
	followed = 0;
	object_node_nw_list(
	    n,
	    [](struct transaction *t) {
		    followed++;
		    st = t->api_data.status;
	    },
	    nullptr);
	flush();
	ASSERT_EQ(sent.size(), 1u);
	uint64_t tag;
	// The tag was chosen when the request was built. It is taken from the captured frame so that
	// the reply can name it, and converted from little-endian below.
	memcpy(&tag, sent[0].data() + 32, 8);
	input(frame(ZKMGT_RSP | ZKMGT_NET, 0xc3, le64toh(tag), 1, 0, "phys 1 x", 7));
	EXPECT_EQ(followed, 1);
	EXPECT_EQ(st, 7u);
	EXPECT_TRUE(logged("STATUS=0x7"));
	EXPECT_EQ(net_ids(n).size(), 4u); // unchanged
}

// ---- builders --------------------------------------------------------------------------------------

class Builders : public Model {
protected:
	struct transaction *t = nullptr;
	void SetUp() override
	{
		Model::SetUp();
		t = transaction_alloc();
		t->api_cb = [](struct transaction *) {};
	}
	// Requests built by these tests get no reply, so the transaction is ended first, then freed,
	// and only then is the model under it taken down.
	void TearDown() override
	{
		transaction_timeout(t);
		transaction_free(t);
		Model::TearDown();
	}
	// Sends what is queued and reads the text of the newest frame from byte 80 up to its
	// terminating zero. At least one frame must have been sent.
	std::string last_text()
	{
		flush();
		auto &f = sent.back();
		return std::string((const char *)f.data() + 80);
	}
};

// Four requests over three addresses end in 1, 2, 3 and again 1. Byte 5 is the last byte of the
// destination address.
TEST_F(Builders, RequestsGoRoundRobinOverTheMacs)
{
	struct zknode *n = node(1, {0x020000000001, 0x020000000002, 0x020000000003});
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(packet_info_numa(t, n), 0);
	flush();
	ASSERT_EQ(sent.size(), 4u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(sent[i][5], (uint8_t)(1 + i % 3)) << i;
	struct zknode *bare = node(2, {});
	EXPECT_EQ(packet_info_numa(t, bare), -1);
	// The refused request for the node without addresses must not be counted.
	EXPECT_EQ(t->npkts, 4);
}

TEST_F(Builders, PayloadsOfTheirOwn)
{
	struct zknode *n = node(1, {0x020000000001});
	char disk[16];
	unsigned num;
	// The number divided by 256 picks the disk and the remainder the partition: 257 is disk b,
	// partition 1, and 256 is disk b as a whole. 6656 is 26 times 256, one past z, hence "xvdaa".
	struct {
		const char *in, *out;
		unsigned n;
	} disks[] = {
	    {"xvda257", "xvdb1", 257}, {"xvda256", "xvdb", 256}, {"xvda5", "xvda5", 5}, {"xvda6656", "xvdaa", 6656}};
	for (auto &d : disks) {
		ASSERT_EQ(encode_disk_name(d.in, disk, sizeof disk, &num), 0) << d.in;
		EXPECT_STREQ(disk, d.out);
		EXPECT_EQ(num, d.n);
	}
	for (const char *bad : {"xvdb1", "xvda", "xvda1x", "hda1"})
		EXPECT_EQ(encode_disk_name(bad, disk, sizeof disk, &num), -1) << bad;

	ASSERT_EQ(packet_vm_add_vbd_local(t, n, 3, "hda1", 0, 8, 17), 0);
	EXPECT_EQ(last_text(), "3,local,BLAH,raw,hda,0,disk,17,1,0,w");
	EXPECT_EQ(packet_vm_add_vbd_local(t, n, 3, "hda", 0, 8, 17), -1);
	EXPECT_EQ(packet_vm_add_vbd_local(t, n, 3, "abcdefg1", 0, 8, 17), -1);

	// 256 is 0x100: the low byte is 0, and the remaining 1 is what the text carries.
	ASSERT_EQ(packet_time_sync(t, n, 1, 256), 0); // low byte 0: the second step
	EXPECT_EQ(last_text(), "0x1");
	EXPECT_EQ(sent.back()[14], 0x42);

	// Each octet is written with two digits, so 1 must come out as "01".
	uint32_t mac[6] = {0, 1, 0xa, 0xb, 0xc0, 0xff};
	ASSERT_EQ(packet_vm_add_vnic(t, n, 9, 16, mac), 0);
	EXPECT_EQ(last_text(), "9 16 00:01:0a:0b:c0:ff");

	// Taken before the refused calls to show that none of them leaves a half-built packet in the
	// transaction.
	int before = t->npkts;
	EXPECT_EQ(packet_cpupool_addcpu(t, n, 1, std::string(60, '1').c_str()), -1); // 64 characters or more
	EXPECT_EQ(packet_lun_control(t, n, ""), -1);
	EXPECT_EQ(packet_dk_control(t, n, std::string(1500 - 80, 'c').c_str()), -1); // does not fit the frame
	EXPECT_EQ(t->npkts, before);
	// 1419 characters, the terminating zero and 80 bytes of headers make exactly 1500. One
	// character more, as tried above, would make 1501.
	ASSERT_EQ(packet_dk_control(t, n, std::string(1500 - 81, 'c').c_str()), 0);
	flush();
	EXPECT_EQ(sent.back().size(), 1500u);

	// With an empty last argument the text must end after "pv", without a trailing space.
	ASSERT_EQ(packet_vm_create(t, n, 1, -1, 512, 1024, 2, 0, "vm1", "pv", ""), 0);
	EXPECT_EQ(last_text(), "1 -1 512 1024 2 0 vm1 pv");
	ASSERT_EQ(packet_vm_create(t, n, 1, -1, 512, 1024, 2, 0, "vm1", "pv", "console=hvc0"), 0);
	EXPECT_EQ(last_text(), "1 -1 512 1024 2 0 vm1 pv console=hvc0");
	ASSERT_EQ(packet_zk_vbmap_create(t, n, "u1", "a,b"), 0);
	EXPECT_EQ(last_text(), "u1,a,b");
}

// ---- starters and the model timer ---------------------------------------------------------------

TEST_F(Model, RequestThatCannotBeSentAnswersItsCaller)
{
	// Without a MAC address no packet can be built. The follow-up must then run before the starter
	// returns, with status -1, or the caller would wait for an answer that never comes.
	struct zknode *bare = node(9, {});
	static int followed;
	static int32_t st;
	followed = 0;
	auto fun = [](struct transaction *t) {
		followed++;
		st = (int32_t)t->api_data.status;
	};
	object_node_vm_list(bare, fun, nullptr);
	EXPECT_EQ(followed, 1);
	EXPECT_EQ(st, -1);
	object_node_nw_list(bare, fun, nullptr);
	object_node_control(bare, fun, nullptr, "host_ctrl=1");
	EXPECT_EQ(followed, 3);
	EXPECT_EQ(bare->vm_list_time, T0); // not stamped: nothing went out
}

TEST_F(Model, FirstTickAsksForEverythingInOrder)
{
	input(advert(0x60, 0x0260, {}));
	flush();
	// Discards the network list request that the advertisement caused. The list was asked for at
	// T0, so 0xc3 is absent from the first tick and due again at T0 + 61.
	sent.clear();
	vevent_clock_set(T0 + 1);
	object_timer(-1, 0, nullptr);
	flush();
	EXPECT_EQ(sent_ops(),
		  (std::vector<uint8_t>{0x64, 0x16, 0x5f, 0x89, 0x19, 0x02, 0x49, 0x1a, 0x1b, 0x1c, 0xb9, 0x1d}));
	EXPECT_EQ(sent[0][14], 0xc2);
	// The first request carries the current time as decimal text.
	EXPECT_EQ(std::string((const char *)sent[0].data() + 80), std::to_string(T0 + 1));

	// unanswered: the lists again 60 s after they were sent, the hardware description every tick
	sent.clear();
	vevent_clock_set(T0 + 2);
	packet_module_teardown(); // fail what is in flight
	packet_test_iface("test0", IF_MAC, 1500);
	object_timer(-1, 0, nullptr);
	flush();
	EXPECT_EQ(sent_ops(), std::vector<uint8_t>{0x1d});
	sent.clear();
	// The lists went out at T0 + 1, so this is the first second in which 60 have passed. The time
	// request, 0x64, is not repeated.
	vevent_clock_set(T0 + 61);
	object_timer(-1, 0, nullptr);
	flush();
	EXPECT_EQ(sent_ops(),
		  (std::vector<uint8_t>{0x16, 0x5f, 0x89, 0x19, 0xc3, 0x02, 0x49, 0x1a, 0x1b, 0x1c, 0xb9, 0x1d}));
}

// The refresh only marks the node; the timer does the asking. A tick in the same second sends
// nothing, and one second later only the marked list is requested.
TEST_F(Model, VbdRefreshAsksOnTheNextTickAtLeastASecondLater)
{
	struct zknode *n = node(0x61, {0x0261});
	object_node_vbd_refresh(n);
	object_timer(-1, 0, nullptr);
	flush();
	EXPECT_TRUE(sent.empty());
	vevent_clock_set(T0 + 1);
	object_timer(-1, 0, nullptr);
	flush();
	EXPECT_EQ(sent_ops(), std::vector<uint8_t>{0x1b});
}

TEST_F(Model, SilentMacsAreDroppedAtTheMacCheckAndTheNodeWithTheLast)
{
	struct zknode *n = node(0x70, {0x0270, 0x0271});
	// The second address is seen 180 s after the first, so the two expire at different checks.
	TAILQ_LAST(&n->macs, macaddr_list)->lastseen = T0 + 180;
	join(n, 20);
	vevent_clock_set(T0 + 183);    // the first address turns 183 s old ...
	n->time_macs_check = T0 + 175; // ... 8 s after a check: none before T0 + 187
	object_timer(-1, 0, nullptr);
	EXPECT_TRUE(macaddr_lookup(&n->macs, 0x0270));
	// 12 s after the last check the addresses are looked at again. The first is now 187 s old and
	// goes; the second is only 7 s old and keeps the node alive.
	vevent_clock_set(T0 + 187);
	object_timer(-1, 0, nullptr);
	EXPECT_FALSE(macaddr_lookup(&n->macs, 0x0270));
	EXPECT_TRUE(macaddr_lookup(&n->macs, 0x0271));
	EXPECT_TRUE(logged("DELETE MAC 000000000270 FROM NODE 0x70"));
	// At T0 + 375 the second address is 195 s old and a check is long due. With its last address
	// the node goes, and with the node its network and its placement.
	vevent_clock_set(T0 + 180 + 183 + 12);
	object_timer(-1, 0, nullptr);
	EXPECT_FALSE(zknode_lookup(Zelkovas, 0x70));
	EXPECT_TRUE(RB_EMPTY(Networks));
	EXPECT_TRUE(RB_EMPTY(Chassis));
}
