// Per-node record containers (MAC rotation, lookups by name, walks that remove) and the joining
// of a reply's fragments.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "object.h"
#include "object_list.h"
#include "txn.h"

namespace {

// Checks the containers that hang records off a node, and the joining of reply fragments. The
// record tests build a node or a bare list, insert records and read their order back, partly as
// text so that one comparison covers a whole walk. The transaction tests fill a Reply on the
// stack, whose buffers handle_transaction joins in tree order. The joined text it hands back is
// then owned by the test, which frees it.
std::string macs(struct macaddr_list *l)
{
	std::string s;
	struct macaddr *m;
	TAILQ_FOREACH(m, l, link)
	s += std::to_string(m->addr) + ",";
	return s;
}

TEST(NodeRecords, MacRotation)
{
	struct macaddr_list l;
	TAILQ_INIT(&l);
	// Rotating must cope with no elements at all, where there is no head to move.
	macaddr_list_rotate(&l);
	EXPECT_EQ(macs(&l), "");
	for (uint64_t a = 1; a <= 3; a++) {
		struct macaddr *m = macaddr_alloc();
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->lastseen, 0);
		m->addr = a;
		TAILQ_INSERT_TAIL(&l, m, link);
		if (a == 1) {
			// With a single element the head is also the tail, so the rotation has to leave the
			// list as it was.
			macaddr_list_rotate(&l);
			EXPECT_EQ(macs(&l), "1,");
		}
	}
	// Each rotation moves the head to the tail: 1,2,3 becomes 2,3,1 and then 3,1,2.
	macaddr_list_rotate(&l);
	EXPECT_EQ(macs(&l), "2,3,1,");
	macaddr_list_rotate(&l);
	EXPECT_EQ(macs(&l), "3,1,2,");
	EXPECT_EQ(macaddr_lookup(&l, 2)->addr, 2u);
	EXPECT_EQ(macaddr_lookup(&l, 9), nullptr);
	macaddr_list_flush(&l);
	EXPECT_TRUE(TAILQ_EMPTY(&l));
}

TEST(NodeRecords, NameLookupsRefuseWhatNoFieldHolds)
{
	struct zknode *n = zknode_alloc();
	struct vmachine *vm = vm_alloc();
	// 40 characters is the longest VM name accepted. One more is refused by the setter and simply
	// not found by the lookup, rather than being cut to 40 and matching this VM.
	ASSERT_EQ(vm_setname(vm, std::string(40, 'v').c_str()), 0);
	vm_insert(n, vm);
	EXPECT_EQ(vm_lookup(n, std::string(40, 'v').c_str()), vm);
	EXPECT_EQ(vm_lookup(n, std::string(41, 'v').c_str()), nullptr);
	EXPECT_EQ(vm_lookup(n, ""), nullptr);
	EXPECT_EQ(vm_setname(vm, std::string(41, 'v').c_str()), -1);
	struct aoelun *l = lun_alloc();
	// The same limit for LUN names lies at 19 characters.
	ASSERT_EQ(lun_setname(l, std::string(19, '1').c_str()), 0);
	lun_insert(n, l);
	EXPECT_EQ(lun_lookup(n, std::string(19, '1').c_str()), l);
	EXPECT_EQ(lun_lookup(n, std::string(20, '1').c_str()), nullptr);
	EXPECT_EQ(lun_lookup(n, ""), nullptr);
	EXPECT_EQ(vbmap_lookup(n, std::string(32, 'm').c_str()), nullptr);
	struct viface *v = vif_alloc();
	EXPECT_STREQ(v->type, "unavailable");
	EXPECT_EQ(v->link_is_up, 1);
	EXPECT_EQ(v->netid, UINT64_MAX);
	vif_free(v);
	vmtree_flush(&n->domains);
	luntree_flush(&n->luns);
	EXPECT_TRUE(RB_EMPTY(&n->domains));
	free(n);
}

TEST(NodeRecords, WalkThatRemovesVisitsEveryElementOnce)
{
	struct zknode *n = zknode_alloc();
	// The ids go in unsorted, and 0x80000000 would come first if the tree compared them as signed
	// numbers.
	for (uint32_t id : {5u, 0x80000000u, 1u, 3u}) {
		struct cpupool *p = cpupool_alloc();
		p->id = id;
		cpupool_insert(n, p);
	}
	std::string seen;
	struct cpupool *p, *next;
	for (p = cpupool_tree_RB_MINMAX(&n->cpupools, -1); p != NULL; p = next) {
		// The successor is fetched before the body runs, because p may be removed and freed there
		// and its links could no longer be followed.
		next = cpupool_tree_RB_NEXT(p);
		seen += std::to_string(p->id) + ",";
		if (p->id != 3) {
			cpupool_tree_RB_REMOVE(&n->cpupools, p);
			cpupool_free(p);
		}
	}
	EXPECT_EQ(seen, "1,3,5,2147483648,"); // unsigned order
	EXPECT_EQ(cpupool_lookup(n, 3)->id, 3u);
	cpupool_tree_flush(&n->cpupools);
	EXPECT_TRUE(RB_EMPTY(&n->cpupools));
	free(n);
}

TEST(NodeRecords, CoreFreeDetachesFromItsNumaNode)
{
	struct numanode *nn = numanode_alloc();
	struct cpucore *c[3];
	for (int i = 0; i < 3; i++) {
		c[i] = cpucore_alloc();
		c[i]->id = i;
		c[i]->numa = nn;
		TAILQ_INSERT_TAIL(&nn->cores, c[i], link);
	}
	// The middle core is freed, so both neighbours need new links: c[0] must now lead straight to
	// c[2].
	cpucore_free(c[1]);
	EXPECT_EQ(TAILQ_FIRST(&nn->cores), c[0]);
	EXPECT_EQ(TAILQ_NEXT(c[0], link), c[2]);
	EXPECT_EQ(cpucore_lookup(&nn->cores, 1), nullptr);
	numanode_free(nn);
}

/* A transaction with one acknowledged packet whose fragments are given as
 * (offset, status, payload). */
struct Reply {
	struct transaction t;
	struct packet p;
	Reply()
	{
		memset(&t, 0, sizeof(t));
		memset(&p, 0, sizeof(p));
		TAILQ_INIT(&t.pkts_acked);
		RB_INIT(&p.rbufs);
		// The acknowledged list is threaded through tq_links[1]; tq_links[0] serves the list of
		// all packets.
		TAILQ_INSERT_TAIL(&t.pkts_acked, &p, tq_links[1]);
	}
	void add(uint32_t offset, uint8_t status, const char *payload)
	{
		// The payload starts 80 bytes into the buffer, and the status is the byte at index 16 of
		// what precedes it.
		size_t len = 80 + strlen(payload);
		struct rawbuf *rb = (struct rawbuf *)calloc(1, sizeof(*rb));
		rb->data = (uint8_t *)calloc(1, len + 1);
		memcpy(rb->data + 80, payload, strlen(payload));
		rb->data[16] = status;
		rb->size = len;
		rb->offset = offset;
		rawbuf_tree_RB_INSERT(&p.rbufs, rb);
	}
	~Reply()
	{
		struct rawbuf *rb;
		// A buffer leaves the tree before it is freed, since the removal reads and rewrites its
		// links. The packet and transaction are members and need no free.
		while ((rb = RB_ROOT(&p.rbufs)) != NULL) {
			rawbuf_tree_RB_REMOVE(&p.rbufs, rb);
			free(rb->data);
			free(rb);
		}
	}
};

TEST(HandleTransaction, JoinsFragmentsInOffsetOrder)
{
	Reply r;
	// The offsets only give the order here: the pieces are 6, 7 and 5 bytes long, 18 in total, and
	// the gaps between 0, 10 and 20 do not appear in the text.
	r.add(20, 0, "third");
	r.add(0, 0, "first ");
	r.add(10, 3, "second ");
	char *text = NULL;
	size_t size = 0;
	// No fragment carries -7, so the later check proves that the status was written.
	int status = -7;
	ASSERT_EQ(handle_transaction(&r.t, &text, &size, &status), 0);
	EXPECT_STREQ(text, "first second third");
	EXPECT_EQ(size, 18u);
	EXPECT_EQ(status, 3);
	free(text);
	r.t.flags |= TXN_F_TIMEDOUT;
	text = NULL;
	EXPECT_EQ(handle_transaction(&r.t, &text, &size, &status), -1);
	EXPECT_EQ(text, nullptr);
}

TEST(HandleTransaction, StatusOfTheLastFailingFragment)
{
	Reply r;
	r.add(0, 4, "a");
	r.add(5, 9, "b");
	// The final fragment succeeds with status 0, which must not wipe out the 9 before it.
	r.add(9, 0, "c");
	char *text;
	size_t size;
	int status;
	ASSERT_EQ(handle_transaction(&r.t, &text, &size, &status), 0);
	EXPECT_EQ(status, 9);
	EXPECT_STREQ(text, "abc");
	free(text);
}

} // namespace
