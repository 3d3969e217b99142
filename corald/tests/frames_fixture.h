// A daemon without a socket for the unit tests: log, loop, model and an interface record whose
// frames are captured instead of sent.
#pragma once

#include "config.h"
#include "object.h"
#include "packet.h"
#include "syslog.h"
#include "vevent.h"
#include "zkhmac.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

namespace zktest {

extern std::vector<std::string> log_lines;
extern std::vector<std::vector<uint8_t>> sent;
extern int send_errno; // non-zero: the next sends fail with it

inline const uint8_t IF_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa};
constexpr time_t T0 = 1700000000;

class Daemon : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Sends every queued frame through the capture.
	void flush();
	bool logged(const std::string &needle) const;
	// A node with the given MACs (48-bit numbers), inserted into the model as an advertisement would.
	struct zknode *node(uint32_t id, std::vector<uint64_t> macs);
	// A frame of the given header fields and payload, signed with the test key.
	std::vector<uint8_t> frame(uint8_t flags, uint8_t op, uint64_t tag, uint16_t num, uint32_t offset,
				   const std::string &payload, uint8_t status = 0, uint16_t chan = 0xffff);
	std::vector<uint8_t> advert(uint32_t zkid, uint64_t src, std::vector<uint64_t> vnets, uint32_t chassis = 1,
				    uint32_t blade = 2, uint32_t group = 3, const char *changeset = "1f");
	void input(const std::vector<uint8_t> &f);
	static std::string hex(const uint8_t *p, size_t n);

	std::string key = "unit-key";
};

} // namespace zktest
