/*
 * Runs the daemon's log, event loop and node model around an interface record without a socket, so
 * tests can push frames in and inspect what would go out. Incoming frames are built and signed by
 * frame() or advert() and handed to the real receive path by input(). Outgoing ones stay queued
 * until flush() runs write turns that copy them into sent. The captured lines, the captured frames
 * and send_errno are globals, which SetUp() resets before each test.
 */
#include "frames_fixture.h"
#include "sha_reference.h"

#include <stdlib.h>

namespace zktest {

std::vector<std::string> log_lines;
std::vector<std::vector<uint8_t>> sent;
int send_errno;

static void hook(int, const char *line) { log_lines.push_back(line); }

// Stands in for the socket send. While send_errno is set, each call fails with that errno and
// records nothing, until the test clears it.
static long capture(const uint8_t *f, size_t n)
{
	if (send_errno) {
		errno = send_errno;
		return -1;
	}
	sent.emplace_back(f, f + n);
	return (long)n;
}

void Daemon::SetUp()
{
	log_lines.clear();
	sent.clear();
	send_errno = 0;
	// Loads the defaults first; the test's own values then replace them before any module reads
	// them.
	config_module_setup();
	free(cfg_hmac_key);
	cfg_hmac_key = strdup(key.c_str());
	cfg_chan_id = 0x55;
	cfg_use_eoip = 0;
	cfg_api_port = 0;
	cfg_syslog_priority = LOG_DEBUG;
	// The hook and the fixed clock are in place before the modules start, so their setup messages
	// are captured and their first times are T0.
	zklog_set_hook(hook);
	vevent_clock_set(T0);
	ASSERT_EQ(syslog_module_setup(), 0);
	ASSERT_EQ(vevent_module_setup(), 0);
	ASSERT_EQ(object_module_setup(), 0);
	packet_test_iface("test0", IF_MAC, 1500);
	// Restarts the packet ids, so that they do not depend on which tests ran before.
	next_packet_id = 0;
}

void Daemon::TearDown()
{
	packet_module_teardown();
	object_module_teardown();
	vevent_module_teardown();
	syslog_module_teardown();
	config_module_teardown();
	// Removed only after the teardowns, whose messages are therefore still captured.
	zklog_set_hook(nullptr);
	vevent_clock_set(0);
}

void Daemon::flush()
{
	auto *pif = (struct packet_iface *)zkvev->arg;
	// The limit keeps a packet that stays queued, for example while sends fail, from looping
	// forever.
	for (int i = 0; i < 1000 && !TAILQ_EMPTY(&pif->pkts_ready); i++)
		packet_write_turn_with(capture);
}

bool Daemon::logged(const std::string &needle) const
{
	for (auto &l : log_lines)
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

struct zknode *Daemon::node(uint32_t id, std::vector<uint64_t> macs)
{
	struct zknode *n = zknode_alloc();
	// The id must be set before the insert, because the tree is searched by it.
	n->id = id;
	zknode_insert(Zelkovas, n);
	zkgroup_attach_node(n);
	for (auto a : macs) {
		struct macaddr *m = macaddr_alloc();
		m->addr = a;
		m->lastseen = vevent_now();
		// Appending keeps the caller's order, so the first MAC given is the head of the list, the
		// one the next request is addressed to.
		TAILQ_INSERT_TAIL(&n->macs, m, link);
	}
	// nothing is due: the tests start the requests they look at
	n->time_sync_time = n->numa_info_time = n->cpupool_list_time = n->mreg_list_time = n->lspci_info_time =
	    n->vm_list_time = n->nw_list_time = n->mod_list_time = n->vif_list_time = n->vbd_list_time =
		n->lun_list_time = n->livepatch_list_time = vevent_now();
	n->time_macs_check = vevent_now();
	n->hwinfo = strdup("known");
	return n;
}

// The digest is computed last, over everything after the 14-byte Ethernet header, so a test that
// changes a field there must sign again. A chan of 0xffff selects the configured channel.
std::vector<uint8_t> Daemon::frame(uint8_t flags, uint8_t op, uint64_t tag, uint16_t num, uint32_t offset,
				   const std::string &payload, uint8_t status, uint16_t chan)
{
	std::vector<uint8_t> f(ZKPKT_HDR_LEN + payload.size());
	auto *z = (struct zkpkt *)f.data();
	memcpy(z->eth.h_dest, IF_MAC, 6);
	const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	memcpy(z->eth.h_source, src, 6);
	z->eth.h_proto = htons(ZK_ETH_P_MGT);
	z->hdr.flags = flags;
	z->hdr.op = op;
	z->hdr.status = status;
	z->hdr.num = htons(num);
	z->hdr.offset = htonl(offset);
	// Byte orders are mixed: num and offset are big-endian, tag and channel_id little-endian.
	z->hdr.tag = htole64(tag);
	z->hdr.channel_id = htole16(chan == 0xffff ? cfg_chan_id : chan);
	memcpy(f.data() + ZKPKT_HDR_LEN, payload.data(), payload.size());
	zk_generate_hmac_digest((uint8_t *)&z->hdr, (int32_t)(f.size() - 14), (const uint8_t *)key.data(),
				(int)key.size());
	return f;
}

// The payload is an 8-byte changeset text of at most 7 characters, a little-endian 64-bit count
// and the network ids; two networks make 8 + 8 + 16 = 32 bytes.
std::vector<uint8_t> Daemon::advert(uint32_t zkid, uint64_t src, std::vector<uint64_t> vnets, uint32_t chassis,
				    uint32_t blade, uint32_t group, const char *changeset)
{
	std::string p(8, '\0');
	memcpy(&p[0], changeset, strnlen(changeset, 7));
	uint64_t n = htole64(vnets.size());
	p.append((const char *)&n, 8);
	for (auto v : vnets) {
		uint64_t le = htole64(v);
		p.append((const char *)&le, 8);
	}
	auto f = frame(ZKMGT_ADV, 0, 0, 0, 0, p);
	auto *z = (struct zkpkt *)f.data();
	// Highest byte first: 0x021122334455 puts 0x02 into h_source[0].
	for (int i = 0; i < 6; i++)
		z->eth.h_source[i] = (uint8_t)(src >> (40 - 8 * i));
	z->hdr.zkid = htonl(zkid);
	z->hdr.chassis = htons((uint16_t)chassis);
	z->hdr.blade = htons((uint16_t)blade);
	z->hdr.zkgroup = htonl(group);
	// Signed a second time, because the place fields were filled in after frame() had computed its
	// digest.
	zk_generate_hmac_digest((uint8_t *)&z->hdr, (int32_t)(f.size() - 14), (const uint8_t *)key.data(),
				(int)key.size());
	return f;
}

void Daemon::input(const std::vector<uint8_t> &f)
{
	// packet_input() takes ownership of this copy, so it is not freed here and the same vector can
	// be fed in repeatedly.
	struct rawbuf *rb = rawbuf_alloc(f.size());
	memcpy(rb->data, f.data(), f.size());
	packet_input(rb);
}

std::string Daemon::hex(const uint8_t *p, size_t n) { return ref_hex(p, n); }

} // namespace zktest
