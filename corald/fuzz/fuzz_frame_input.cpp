// Frame reception: a stream of frames (each preceded by a 2-byte length) into a daemon with
// requests in flight. Control byte bit 0: sign each frame; bit 1: put our channel in; bit 2: EoIP.
#include "fuzz_common.h"
#include "config.h"
#include "object.h"
#include "packet.h"
#include "zkhmac.h"

#include <endian.h>
#include <string.h>
#include <vector>

static void noop(struct transaction *) {}

static long discard(const uint8_t *, size_t n) { return (long)n; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_setup();
	if (size < 1)
		return 0;
	uint8_t ctl = data[0];
	data++, size--;
	cfg_use_eoip = (ctl & 4) != 0;
	fuzz_model_reset();

	struct zknode *n = zknode_alloc();
	n->id = 1;
	zknode_insert(Zelkovas, n);
	struct macaddr *m = macaddr_alloc();
	m->addr = 0x020000000002;
	TAILQ_INSERT_TAIL(&n->macs, m, link);
	next_packet_id = 0;
	struct transaction *t = transaction_alloc();
	t->api_cb = noop;
	packet_info_vm_list(t, n);
	packet_nw_list(t, n);
	packet_info_numa(t, n);
	for (int i = 0; i < 3; i++)
		packet_write_turn_with(discard);

	while (size >= 2) {
		size_t len = (size_t)data[0] << 8 | data[1];
		data += 2, size -= 2;
		if (len > size)
			len = size;
		std::vector<uint8_t> f(data, data + len);
		data += len, size -= len;
		size_t inner = cfg_use_eoip ? ZK_EOIP_HDR_LEN : 0;
		if ((ctl & 2) && f.size() >= inner + 42) {
			uint16_t c = htole16(FUZZ_CHANNEL);
			memcpy(&f[inner + 40], &c, 2);
		}
		if ((ctl & 1) && f.size() >= inner + ZKPKT_HDR_LEN)
			fuzz_sign(f.data() + inner, f.size() - inner);
		struct rawbuf *rb = rawbuf_alloc(f.size());
		if (!f.empty())
			memcpy(rb->data, f.data(), f.size());
		packet_input(rb);
	}
	packet_module_teardown(); // fails what is still in flight
	transaction_free(t);
	static const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
	packet_test_iface("fuzz0", mac, 1500);
	return 0;
}
