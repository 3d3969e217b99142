/*
 * Prepares the daemon state the fuzz targets run against: one-time process set-up with a fixed
 * clock and key, a reset that swaps the network and node models for empty ones, and frame signing
 * under that same key, which the digest check then accepts.
 */
#include "fuzz_common.h"

#include "config.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"
#include "vevent.h"
#include "zkhmac.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int ready;

void fuzz_setup(void)
{
	if (ready)
		return;
	ready = 1;
	// the digest check writes its mismatches to standard output
	if (!freopen("/dev/null", "w", stdout))
		abort();
	config_module_setup();
	cfg_hmac_key = strdup(FUZZ_KEY);
	cfg_chan_id = FUZZ_CHANNEL;
	cfg_api_port = 0;
	cfg_syslog_priority = LOG_EMERG;
	vevent_clock_set(1700000000);
	syslog_module_setup();
	if (vevent_module_setup() < 0 || object_module_setup() < 0)
		abort();
	static const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
	packet_test_iface("fuzz0", mac, 1500);
}

void fuzz_model_reset(void)
{
	// Packets go first, since failing their in-flight requests runs completions that may still
	// look up nodes.
	packet_module_teardown();
	object_module_teardown();
	if (object_module_setup() < 0)
		abort();
	static const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
	packet_test_iface("fuzz0", mac, 1500);
}

void fuzz_sign(uint8_t *frame, size_t len)
{
	if (len >= ZKPKT_HDR_LEN)
		zk_generate_hmac_digest(frame + 14, (int32_t)(len - 14), (const uint8_t *)FUZZ_KEY,
					(int)strlen(FUZZ_KEY));
}
