// The frame layout (golden table shared with rawctl's tests), the digest, and the transport:
// fragments, time-outs, refused sends and every kind of malformed frame.
#include "frames_fixture.h"

#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <map>

using namespace zktest;

namespace {

// Takes two digits per step, so "0a7" yields the single byte 0x0a and an odd last digit is
// dropped. The test of h[i] before h[i + 1] keeps the reads inside the string.
std::string unhex(const char *h)
{
	std::string s;
	for (size_t i = 0; h[i] && h[i + 1]; i += 2)
		s += (char)strtol(std::string(h + i, 2).c_str(), nullptr, 16);
	return s;
}

// strtoul stops at the separator, so each octet starts three characters after the one before.
// "02:00:00:00:00:0a" becomes 0x02000000000a, with the first octet in the highest of the 48 bits.
uint64_t mac_num(const char *m)
{
	uint64_t v = 0;
	for (int i = 0; i < 6; i++)
		v = (v << 8) | strtoul(m + 3 * i, nullptr, 16);
	return v;
}

using Builder = std::function<int(struct transaction *, struct zknode *, json_t *)>;
// These work only where a variable named args is in scope, and they borrow its elements, so
// nothing has to be released. U keeps the low 32 bits: a JSON -1 arrives as 0xffffffff.
#define A(i) json_array_get(args, i)
#define U(i) (uint32_t) json_integer_value(A(i))
#define S(i) json_string_value(A(i))

// Ties the builder names used in the golden table to real calls. Arguments are taken by position,
// so the order of "args" in the table must match the indices used here.
const std::map<std::string, Builder> &builders()
{
	// Built once, on the first call. packet_set_filter gets its first argument from a decimal
	// string, since U would cut a 64-bit filter to 32 bits.
	static const std::map<std::string, Builder> m = {
	    {"packet_info_vm_list", [](auto t, auto n, json_t *) { return packet_info_vm_list(t, n); }},
	    {"packet_info_hwinfo", [](auto t, auto n, json_t *) { return packet_info_hwinfo(t, n); }},
	    {"packet_nw_list", [](auto t, auto n, json_t *) { return packet_nw_list(t, n); }},
	    {"packet_vm_destroy", [](auto t, auto n, json_t *args) { return packet_vm_destroy(t, n, U(0)); }},
	    {"packet_nw_create", [](auto t, auto n, json_t *args) { return packet_nw_create(t, n, U(0)); }},
	    {"packet_time_sync", [](auto t, auto n, json_t *args) { return packet_time_sync(t, n, U(0), (int)U(1)); }},
	    {"packet_vm_add_vnic",
	     [](auto t, auto n, json_t *args) {
		     uint32_t mac[6];
		     for (int i = 0; i < 6; i++)
			     mac[i] = (uint32_t)json_integer_value(json_array_get(A(2), i));
		     return packet_vm_add_vnic(t, n, U(0), U(1), mac);
	     }},
	    {"packet_cpupool_list", [](auto t, auto n, json_t *) { return packet_cpupool_list(t, n); }},
	    {"packet_vm_add_vbd",
	     [](auto t, auto n, json_t *args) { return packet_vm_add_vbd(t, n, U(0), S(1), S(2), S(3), S(4), S(5)); }},
	    {"packet_dk_reboot", [](auto t, auto n, json_t *) { return packet_dk_reboot(t, n); }},
	    {"packet_set_filter",
	     [](auto t, auto n, json_t *args) { return packet_set_filter(t, n, strtoull(S(0), nullptr, 10), U(1)); }},
	    {"packet_dk_control", [](auto t, auto n, json_t *args) { return packet_dk_control(t, n, S(0)); }},
	};
	return m;
}

// The caller owns the returned reference and drops it with json_decref. A table that can't be read
// is reported here but still returned as null, so callers must assert on it before use.
json_t *load_table()
{
	json_error_t err;
	json_t *t = json_load_file(JORV_SOURCE_DIR "/tests/golden/frames.json", 0, &err);
	EXPECT_NE(t, nullptr) << err.text;
	return t;
}

} // namespace

class Golden : public Daemon {
protected:
	// Sets the key in two places: the test's own copy, and the configured one, which is heap
	// memory and has to be freed before it is replaced.
	void use_table_settings(json_t *table)
	{
		key = json_string_value(json_object_get(table, "key"));
		free(cfg_hmac_key);
		cfg_hmac_key = strdup(key.c_str());
		cfg_chan_id = (uint16_t)json_integer_value(json_object_get(table, "channel"));
	}
};

TEST_F(Golden, RequestsAreBuiltByteForByte)
{
	json_t *table = load_table();
	ASSERT_TRUE(table);
	use_table_settings(table);
	// The time goes into each frame and under its digest, so bytes can match the table only if the
	// clock stands at the table's timestamp.
	vevent_clock_set((time_t)json_integer_value(json_object_get(table, "timestamp")));
	struct zknode *n = node(0x77, {mac_num(json_string_value(json_object_get(table, "dst")))});
	size_t i;
	json_t *e;
	int checked = 0;
	json_array_foreach(json_object_get(table, "frames"), i, e)
	{
		// The same table also holds the advertisement and the reply that the next test reads.
		if (strcmp(json_string_value(json_object_get(e, "kind")), "request"))
			continue;
		const char *name = json_string_value(json_object_get(e, "name"));
		const char *b = json_string_value(json_object_get(e, "builder"));
		auto it = builders().find(b);
		ASSERT_NE(it, builders().end()) << b;
		// Has to be set before the builder runs and before the tag is located, because both the
		// frame and the tag's offset depend on it.
		cfg_use_eoip = json_is_true(json_object_get(e, "eoip"));
		// tags above 2^53 do not survive a JSON number; take the bytes of the golden frame
		std::string want = unhex(json_string_value(json_object_get(e, "hex")));
		uint64_t tag;
		// The tag sits 32 bytes into a plain frame. Wrapping puts 34 bytes in front (14 of
		// Ethernet and 20 of IP header), which moves it to byte 66.
		memcpy(&tag, want.data() + (cfg_use_eoip ? 34 : 0) + 32, 8);
		// The tag is little-endian on the wire. The next packet built takes this number, so it
		// must be set before the builder is called.
		next_packet_id = le64toh(tag);
		struct transaction *t = transaction_alloc();
		t->api_cb = [](struct transaction *) {};
		ASSERT_EQ(it->second(t, n, json_object_get(e, "args")), 0) << name;
		// Drops the previous round's frame, so that exactly one frame can be expected below.
		sent.clear();
		flush();
		ASSERT_EQ(sent.size(), 1u) << name;
		EXPECT_EQ(hex(sent[0].data(), sent[0].size()), hex((const uint8_t *)want.data(), want.size())) << name;
		EXPECT_EQ(sent[0].size(), (size_t)json_integer_value(json_object_get(e, "length"))) << name;
		// No reply will come for this request, so it is ended by a time-out before its memory is
		// released.
		transaction_timeout(t);
		transaction_free(t);
		checked++;
	}
	// Keeps the test from passing on a table that has lost its requests: with nothing to compare,
	// the loop alone would report no error.
	EXPECT_GE(checked, 12);
	json_decref(table);
}

TEST_F(Golden, AdvertisementAndReplyFragmentAreRead)
{
	json_t *table = load_table();
	ASSERT_TRUE(table);
	use_table_settings(table);
	size_t i;
	json_t *e, *adv = nullptr, *rsp = nullptr;
	json_array_foreach(json_object_get(table, "frames"), i, e)
	{
		const char *k = json_string_value(json_object_get(e, "kind"));
		if (!strcmp(k, "advertisement"))
			adv = e;
		if (!strcmp(k, "reply"))
			rsp = e;
	}
	ASSERT_TRUE(adv && rsp);
	std::string f = unhex(json_string_value(json_object_get(adv, "hex")));
	input(std::vector<uint8_t>(f.begin(), f.end()));
	// Nothing but the advertisement could have created this node, so the lookup also shows that
	// the golden digest was accepted.
	struct zknode *n = zknode_lookup(Zelkovas, 0x0a0b0c0d);
	ASSERT_TRUE(n);
	EXPECT_EQ(n->chassis_id, 0x101u);
	EXPECT_EQ(n->blade_id, 0x202u);
	EXPECT_EQ(n->group_id, 0x30303u);
	EXPECT_EQ(n->masterdk_id, 0x0a0b0c00u);
	EXPECT_EQ(n->flags & ZKNODE_F_HOSTCTL, 1u);
	EXPECT_EQ(n->changesetid, 0x1f2eull);
	EXPECT_EQ(TAILQ_FIRST(&n->macs)->addr, 0x021122334456ull);
	EXPECT_TRUE(zknetref_lookup(n, 16));
	// An id above 32 bits shows that network ids are read at full width.
	EXPECT_TRUE(zknetref_lookup(n, 1ull << 40));

	// the reply fragment is filed under its request by tag
	std::string r = unhex(json_string_value(json_object_get(rsp, "hex")));
	// Must be set before the request is built: the golden fragment carries this fixed tag, and a
	// request with another number would not be found for it.
	next_packet_id = 0x0102030405060708ull;
	struct transaction *t = transaction_alloc();
	// Static, because the completion is a plain function pointer and a lambda that captured a
	// local could not be converted to one. It needs the reset below for the same reason: its value
	// outlives the test body.
	static int done;
	done = 0;
	t->api_cb = [](struct transaction *) { done++; };
	ASSERT_EQ(packet_info_vm_list(t, n), 0);
	flush();
	input(std::vector<uint8_t>(r.begin(), r.end()));
	struct packet *p = TAILQ_FIRST(&t->pkts_all);
	ASSERT_EQ(p->nbufs, 1);
	struct rawbuf *rb = RB_MIN(rawbuf_tree, &p->rbufs);
	EXPECT_EQ(rb->offset, 1400u);
	// The stored buffer starts with the frame's headers, so the text begins 80 bytes in.
	EXPECT_STREQ((const char *)rb->data + 80, "tail of a list");
	// A piece at offset 1400 can't be the whole reply, so the transaction has to stay open.
	EXPECT_EQ(done, 0);
	transaction_timeout(t);
	transaction_free(t);
	json_decref(table);
}

class Digest : public Daemon {};

// Flips one bit in each byte in turn and checks the digest again. Bytes 0 to 13 may change freely,
// while a change in any later byte outside the digest field must be noticed.
TEST_F(Digest, CoversHeaderAndPayloadButNotTheEthernetHeader)
{
	auto f = frame(ZKMGT_RSP, 2, 9, 1, 0, std::string("abc\0", 4));
	const uint8_t *k = (const uint8_t *)key.data();
	int kl = (int)key.size();
	for (size_t i = 0; i < f.size(); i++) {
		// Bytes 44 to 63 are the 20-byte digest field itself, which is left out here.
		if (i >= 44 && i < 64)
			continue;
		// Verifying writes to the buffer, as the zeroed field below shows, so each round needs a
		// fresh copy of the intact frame.
		auto g = f;
		g[i] ^= 0x01;
		int r = zk_verify_hmac_digest(g.data() + 14, (int32_t)(g.size() - 14), k, kl);
		if (i < 14)
			EXPECT_EQ(r, 0) << "byte " << i;
		else
			EXPECT_NE(r, 0) << "byte " << i;
		// the digest field reads zero afterwards, right or wrong
		EXPECT_EQ(hex(g.data() + 44, 20), std::string(40, '0'));
	}
	// digest over 70 bytes for a three-character text
	EXPECT_EQ(f.size(), 84u);
}

// The inner frame is 100 bytes and the wrapped one 134. The IP length field at bytes 16 and 17
// leaves out the 14-byte outer Ethernet header, hence 120.
TEST_F(Digest, WrappedFrameHasTheInnerDigestAndAValidIpHeader)
{
	auto f = frame(ZKMGT_REQ | ZKMGT_VM, 0x52, 1, 0, 0, std::string(100 - 80, 'x'));
	std::vector<uint8_t> w(f.size() + 34);
	ASSERT_EQ(zk_eoip_wrap(w.data(), f.data(), f.size()), 134u);
	EXPECT_EQ((w[16] << 8) | w[17], 120);
	// Byte 23 is the protocol field: the IP header starts at 14 and the protocol is its tenth
	// byte.
	EXPECT_EQ(w[23], 97);
	EXPECT_EQ(zk_ip_checksum(w.data() + 14, 20), 0); // a correct header sums to zero
	EXPECT_EQ(memcmp(w.data() + 34, f.data(), f.size()), 0);
	// The outer header repeats both MAC addresses of the inner frame.
	EXPECT_EQ(memcmp(w.data(), f.data(), 12), 0);
	// The inner frame starts at 34 and its digest covers what follows its own Ethernet header, so
	// checking begins at 48.
	EXPECT_EQ(zk_verify_hmac_digest(w.data() + 48, (int32_t)(f.size() - 14), (const uint8_t *)key.data(),
					(int)key.size()),
		  0);
}

// A packet that is queued again must be stamped and signed anew. Were the first digest reused, the
// receiver would see the old time.
TEST_F(Digest, TwoSendsAtDifferentSecondsDiffer)
{
	struct zknode *n = node(0x1, {0x020000000001});
	struct transaction *t = transaction_alloc();
	t->api_cb = [](struct transaction *) {};
	packet_vm_destroy(t, n, 7);
	flush();
	auto p = TAILQ_FIRST(&t->pkts_all);
	// sent again as after a failed send, a second later
	packet_deque(p);
	// The first send left the packet marked as waiting for an answer. The mark is taken off so
	// that it can be queued like a fresh one.
	p->flags &= ~PKT_F_TOACK;
	vevent_clock_set(T0 + 1);
	packet_enque(zkvev, p, p->xmit_len);
	flush();
	ASSERT_EQ(sent.size(), 2u);
	// 80 bytes of headers, then "7" and its terminating zero.
	EXPECT_EQ(sent[0].size(), 82u);
	EXPECT_NE(hex(sent[0].data() + 44, 20), hex(sent[1].data() + 44, 20));
	EXPECT_NE(hex(sent[0].data() + 64, 4), hex(sent[1].data() + 64, 4));
	transaction_timeout(t);
	transaction_free(t);
}

// Tries each of the 20 positions alone. The byte is put back before the next round, so only one
// difference exists at a time and a position that is skipped can't hide behind another.
TEST(DigestCompare, ConstantTimeCompareFindsEveryDifference)
{
	uint8_t a[20] = {0}, b[20] = {0};
	EXPECT_EQ(zk_ct_memcmp(a, b, 20), 0);
	for (int i = 0; i < 20; i++) {
		b[i] = 0x80;
		EXPECT_NE(zk_ct_memcmp(a, b, 20), 0);
		b[i] = 0;
	}
}

// ---- transport --------------------------------------------------------------------------------

class Transport : public Daemon {
protected:
	// The results are static because the completion callback is a plain function and gets nothing
	// but the transaction. sent_request resets them, so one set serves one request at a time.
	static int completions;
	static int timed_out;
	static std::string text;
	static int status;
	// Records how a transaction ended. If handle_transaction fails, text and status keep what
	// sent_request put there. The text it hands out belongs to this function and is freed here.
	static void done(struct transaction *t)
	{
		completions++;
		timed_out = !!(t->flags & TXN_F_TIMEDOUT);
		char *s = nullptr;
		size_t len;
		int st = -1;
		if (handle_transaction(t, &s, &len, &st) == 0) {
			text = s;
			status = st;
			free(s);
		}
	}
	// Builds and sends one request and returns it for the caller to free. The reset comes first
	// because the completion may already run inside flush, as it does when the socket refuses the
	// frame for good.
	struct transaction *sent_request(struct zknode *n)
	{
		completions = timed_out = 0;
		text.clear();
		// Differs from the -1 that done starts with, so a status that was never delivered can be
		// told apart.
		status = -2;
		struct transaction *t = transaction_alloc();
		t->api_cb = done;
		EXPECT_EQ(packet_info_vm_list(t, n), 0);
		flush();
		return t;
	}
};
int Transport::completions, Transport::timed_out, Transport::status;
std::string Transport::text;

// Three pieces arrive in the order 2800, 0, 1400, with a duplicate and a wrong count in between.
// Neither dropped frame may count towards the three, or the request would complete before "B" is
// there.
TEST_F(Transport, FragmentsOutOfOrderAreJoinedByOffset)
{
	struct zknode *n = node(0x10, {0x020000000010});
	struct transaction *t = sent_request(n);
	uint64_t tag = TAILQ_FIRST(&t->pkts_all)->id;
	input(frame(ZKMGT_RSP, 2, tag, 3, 2800, "C"));
	input(frame(ZKMGT_RSP, 2, tag, 3, 0, "A", 0));
	EXPECT_EQ(completions, 0);
	input(frame(ZKMGT_RSP, 2, tag, 3, 0, "dup")); // same offset
	EXPECT_TRUE(logged("Duplicate rawbuf?! (drop)"));
	input(frame(ZKMGT_RSP, 2, tag, 4, 1400, "B")); // disagrees on num
	EXPECT_TRUE(logged("Fragment count 4 differs from 3 (drop)"));
	EXPECT_EQ(completions, 0);
	input(frame(ZKMGT_RSP, 2, tag, 3, 1400, "B", 5));
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(timed_out, 0);
	// The pieces are one byte each although their offsets are 1400 apart: offsets decide the
	// order, and the gaps do not show in the text.
	EXPECT_EQ(text, "ABC");
	// The status came with the middle piece, which arrived last, and must still be reported for
	// the whole reply.
	EXPECT_EQ(status, 5);
	input(frame(ZKMGT_RSP, 2, tag, 3, 1400, "B")); // after completion: no packet in flight
	EXPECT_EQ(completions, 1);
	transaction_free(t);
}

// The first piece fills offsets 0 to 5, so one at 3 lies inside it. Had that one been counted, the
// reply would have completed with two pieces. The piece at 6 only touches the first and is
// accepted.
TEST_F(Transport, OverlappingFragmentsAreDropped)
{
	struct zknode *n = node(0x11, {0x020000000011});
	struct transaction *t = sent_request(n);
	uint64_t tag = TAILQ_FIRST(&t->pkts_all)->id;
	input(frame(ZKMGT_RSP, 2, tag, 2, 0, "abcdef"));
	input(frame(ZKMGT_RSP, 2, tag, 2, 3, "XYZ")); // inside the first one
	EXPECT_TRUE(logged("Overlapping rawbuf?! (drop)"));
	EXPECT_EQ(completions, 0);
	input(frame(ZKMGT_RSP, 2, tag, 2, 6, "gh"));
	EXPECT_EQ(text, "abcdefgh");
	transaction_free(t);
}

// The fragment at T0 + 3 restarts the wait. At T0 + 7 exactly four seconds have passed and the
// request still lives; at T0 + 8 it is five and the request fails. The limit is therefore more
// than four seconds since the last sign of life.
TEST_F(Transport, RequestWithoutReplyFailsAfterFourSeconds)
{
	struct zknode *n = node(0x12, {0x020000000012});
	struct transaction *t = sent_request(n);
	uint64_t tag = TAILQ_FIRST(&t->pkts_all)->id;
	vevent_clock_set(T0 + 3);
	input(frame(ZKMGT_RSP, 2, tag, 2, 0, "x")); // a fragment starts the wait again
	vevent_clock_set(T0 + 7);
	packet_timer(-1, 0, nullptr);
	EXPECT_EQ(completions, 0);
	vevent_clock_set(T0 + 8);
	packet_timer(-1, 0, nullptr);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(timed_out, 1);
	EXPECT_EQ(t->nfail, 1);
	EXPECT_TRUE(logged("mark as failed"));
	// a late reply finds nothing in flight
	input(frame(ZKMGT_RSP, 2, tag, 2, 1400, "y"));
	EXPECT_EQ(completions, 1);
	transaction_free(t);
}

// A transaction with several packets completes once, when the last of them is settled. Here one is
// answered and the other expires, so the answer is counted in nacks and the whole is still flagged
// as timed out.
TEST_F(Transport, TwoPacketsOneAnsweredOneTimedOut)
{
	struct zknode *n = node(0x13, {0x020000000013});
	completions = 0;
	struct transaction *t = transaction_alloc();
	t->api_cb = done;
	packet_info_vm_list(t, n);
	packet_info_numa(t, n);
	flush();
	input(frame(ZKMGT_RSP, 2, TAILQ_FIRST(&t->pkts_all)->id, 1, 0, "ok"));
	EXPECT_EQ(completions, 0);
	vevent_clock_set(T0 + 5);
	packet_timer(-1, 0, nullptr);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(t->nacks, 1);
	EXPECT_TRUE(t->flags & TXN_F_TIMEDOUT);
	transaction_free(t);
}

// No reply is awaited for this request, so sending it is what completes it. The transaction is
// made and freed inside, which is why the test holds no pointer to it.
TEST_F(Transport, AdvertiseRequestCompletesWhenSent)
{
	struct zknode *n = node(0x14, {0x020000000014});
	packet_zk_advertise(n);
	EXPECT_FALSE(RB_EMPTY(&packets));
	flush();
	EXPECT_TRUE(RB_EMPTY(&packets)); // done and freed by its completion
	ASSERT_EQ(sent.size(), 1u);
	// Headers only: this request has no text.
	EXPECT_EQ(sent[0].size(), 80u);
	EXPECT_EQ(sent[0][14], 0x0a);
	EXPECT_EQ(sent[0][15], 0x78);
	// A node without a MAC address can't be addressed, and the attempt must leave nothing behind
	// in the tree of packets.
	struct zknode *bare = node(0x15, {});
	packet_zk_advertise(bare);
	EXPECT_TRUE(RB_EMPTY(&packets));
}

// Separates two kinds of send errors. One that can't go away ends the transaction during flush;
// one that may pass leaves the packet queued, where the timer still limits how long it waits.
TEST_F(Transport, FrameTheSocketRefusesFailsItsTransaction)
{
	struct zknode *n = node(0x16, {0x020000000016});
	send_errno = EMSGSIZE; // can never be sent
	struct transaction *t = sent_request(n);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(timed_out, 1);
	transaction_free(t);

	send_errno = ENOBUFS; // may pass later: stays at the head of the queue ...
	t = sent_request(n);
	EXPECT_EQ(completions, 0);
	// The event's argument is the interface, which gives access to its queue of packets ready to
	// be sent.
	auto *pif = (struct packet_iface *)zkvev->arg;
	EXPECT_EQ(TAILQ_FIRST(&pif->pkts_ready), TAILQ_FIRST(&t->pkts_all));
	vevent_clock_set(T0 + 5); // ... but not for ever
	packet_timer(-1, 0, nullptr);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(timed_out, 1);
	transaction_free(t);
}

// With wrapping switched on, requests grow by 34 bytes and only wrapped replies are taken. The
// same reply is offered both ways to show that the plain one is ignored.
TEST_F(Transport, WrappedFramesAreSentAndUnwrapped)
{
	cfg_use_eoip = 1;
	struct zknode *n = node(0x17, {0x020000000017});
	struct transaction *t = sent_request(n);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].size(), 80u + 34u);
	EXPECT_EQ(sent[0][23], 97);
	uint64_t tag = TAILQ_FIRST(&t->pkts_all)->id;
	auto inner = frame(ZKMGT_RSP, 2, tag, 1, 0, "wrapped");
	std::vector<uint8_t> w(inner.size() + 34);
	zk_eoip_wrap(w.data(), inner.data(), inner.size());
	input(inner); // unwrapped: not taken
	EXPECT_EQ(completions, 0);
	input(w);
	EXPECT_EQ(text, "wrapped");
	transaction_free(t);
}

// ---- malformed frames --------------------------------------------------------------------------

struct Bad {
	const char *name;
	std::function<std::vector<uint8_t>(Daemon &, std::vector<uint8_t>)> make;
	const char *log; // expected line, or nullptr for a silent drop
};

class Malformed : public Transport {
public:
	using Daemon::advert;
	using Daemon::frame;
};

// Each case departs from a good frame in one respect. One request stays in flight throughout, so a
// bad frame that was taken for its reply would show up as a completion.
TEST_F(Malformed, EveryBadFrameIsDroppedAndChangesNothing)
{
	struct zknode *n = node(0x20, {0x020000000020});
	struct transaction *t = sent_request(n);
	uint64_t tag = TAILQ_FIRST(&t->pkts_all)->id;
	auto good_reply = frame(ZKMGT_RSP, 2, tag, 1, 0, "fine");
	auto adv = advert(0x21, 0x020000000021, {20, 30});
	// A frame changed after signing would already fail at the digest. Signing it again lets it
	// reach the check that the case is about. The parameter is a copy, so the original stays
	// intact.
	auto resign = [this](std::vector<uint8_t> f) {
		zk_generate_hmac_digest(f.data() + 14, (int32_t)(f.size() - 14), (const uint8_t *)key.data(),
					(int)key.size());
		return f;
	};
	// The two cut advertisements end at different places: 80 bytes leave the headers alone, and 90
	// bytes end inside the eight-byte id count that starts at 88. The frame with a changed
	// EtherType is not signed again, because the digest does not cover those bytes.
	std::vector<std::pair<std::vector<uint8_t>, const char *>> cases = {
	    {std::vector<uint8_t>(good_reply.begin(), good_reply.begin() + 10), "(truncated packet)"},
	    {std::vector<uint8_t>(good_reply.begin(), good_reply.begin() + 60), "Truncated zkmgt packet 60 < 80)"},
	    {frame(ZKMGT_RSP, 2, tag, 1, 0, "x", 0, 0x56), "recvchan(86): our chan 85"},
	    {[&] {
		     auto f = good_reply;
		     f[f.size() - 1] ^= 1;
		     return f;
	     }(),
	     nullptr}, // digest
	    {[&] {
		     auto f = good_reply;
		     f[12] = 0x08;
		     f[13] = 0x00;
		     return f;
	     }(),
	     "DROP"}, // EtherType
	    {frame(ZKMGT_RSP, 2, tag, 0, 0, "x"), "Zero number of packets!?"},
	    {frame(ZKMGT_RSP, 2, tag + 100, 1, 0, "x"), nullptr},      // no such tag
	    {frame(ZKMGT_REQ | ZKMGT_VM, 2, tag, 1, 0, "x"), nullptr}, // a request
	    {frame(ZKMGT_ADV | ZKMGT_RSP, 0, 0, 0, 0, ""), nullptr},
	    {resign(std::vector<uint8_t>(adv.begin(), adv.begin() + 80)), "Broken packet #1"},
	    {resign(std::vector<uint8_t>(adv.begin(), adv.begin() + 90)), "Broken packet #1.5"},
	    {resign([&] {
		     auto f = adv;
		     f[88] = 3;
		     return f;
	     }()),
	     "Broken packet #2"}, // 3 ids, 2 there
	    {resign([&] {
		     auto f = adv;
		     // 2^61 ids of eight bytes make 2^64 bytes, which wraps to 0 in 64 bits. A length
		     // check that multiplied the count would let this frame through.
		     uint64_t c = htole64(1ull << 61);
		     memcpy(&f[88], &c, 8);
		     return f;
	     }()),
	     "Broken packet #2"},
	    {resign([&] {
		     auto f = adv;
		     // The largest possible count, which would also wrap when multiplied by the size of an
		     // id.
		     memset(&f[88], 0xff, 8);
		     return f;
	     }()),
	     "Broken packet #2"},
	};
	for (auto &c : cases) {
		// Cleared for each case, so a line that is found was logged for this frame. Silent cases
		// are judged only by the checks after the loop.
		log_lines.clear();
		input(c.first);
		if (c.second) {
			EXPECT_TRUE(logged(c.second)) << c.second;
		}
	}
	EXPECT_EQ(completions, 0);
	// the truncated advertisements created node 0x21 but no membership
	struct zknode *n21 = zknode_lookup(Zelkovas, 0x21);
	ASSERT_TRUE(n21);
	EXPECT_TRUE(RB_EMPTY(&n21->networks));
	EXPECT_TRUE(RB_EMPTY(Networks));
	// and the transport still works
	input(good_reply);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(text, "fine");
	transaction_free(t);
}

// The packet has its tag as soon as it is built, so a reply can name it before it is sent. Such a
// reply must not complete a request that never left.
TEST_F(Malformed, ReplyForANotYetSentPacketIsDropped)
{
	struct zknode *n = node(0x22, {0x020000000022});
	struct transaction *t = transaction_alloc();
	t->api_cb = done;
	completions = 0;
	packet_info_vm_list(t, n); // queued, not sent
	input(frame(ZKMGT_RSP, 2, TAILQ_FIRST(&t->pkts_all)->id, 1, 0, "early"));
	EXPECT_TRUE(logged("ACK for a not-yet-sent packet?! (drop)"));
	EXPECT_EQ(completions, 0);
	// The packet is still queued here, so the transaction has to be ended before it is freed.
	transaction_timeout(t);
	transaction_free(t);
}

// ---- transport set-up ----------------------------------------------------------------------------

class Setup : public Daemon {};

// Each case must fail with its own message and leave no events behind. The name "a-name-of-16-chr"
// has 16 characters, one more than fits beside the terminating zero in a 16-byte interface name.
TEST_F(Setup, RefusesWhatItCannotUse)
{
	packet_module_teardown(); // the fixture's socketless interface
	struct {
		const char *ifname, *key, *message;
	} cases[] = {
	    {"eth0", "", "hmac_key is not set"},
	    {"", "k", "Interface name must not be empty"},
	    {"a-name-of-16-chr", "k", "Interface name too long"},
	    {"lo", "k", "lo is not an Ethernet device"},
	    {"nosuchif0", "k", "setsockopt(SO_BINDTODEVICE, nosuchif0)"},
	};
	for (auto &c : cases) {
		// An empty key, an empty name and a name that is too long are refused before a socket is
		// opened, so these cases run for any user. The others are skipped without root.
		if (geteuid() != 0 && strcmp(c.key, "") && strlen(c.ifname) && strlen(c.ifname) < 16)
			continue; // the raw socket needs root
		free(cfg_bind_interface);
		cfg_bind_interface = strdup(c.ifname);
		free(cfg_hmac_key);
		cfg_hmac_key = strdup(c.key);
		log_lines.clear();
		EXPECT_EQ(packet_module_setup(), -1) << c.ifname;
		EXPECT_TRUE(logged(c.message)) << c.message;
		EXPECT_EQ(zkvev, nullptr);
		EXPECT_EQ(timvev, nullptr);
	}
	// Puts back the socketless interface that was taken down at the start.
	packet_test_iface("test0", IF_MAC, 1500);
}
