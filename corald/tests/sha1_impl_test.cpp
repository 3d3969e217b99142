// Both SHA-1 block functions (portable, and the CPU's SHA instructions where it has them) on the
// same cases: the published vectors, random lengths and splits from unaligned buffers against
// OpenSSL, and the frame digest, whose outer block goes in as words rather than bytes.
#include "sha1.h"
#include "usha.h"
#include "zkhmac.h"
#include "sha_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stddef.h>
#include <string>
#include <vector>

namespace {

// Runs the same SHA-1 checks once for each block function, as a parameterised fixture. SetUp
// remembers the current choice and selects the one under test, and TearDown puts the old one back,
// because the selection lives outside the fixture and would leak into later tests. The expected
// digests are either fixed strings or computed by the reference helpers, and are compared as hex
// so that a failure prints readable values.
std::string hex(const uint8_t *p, size_t n) { return ref_hex(p, n); }

std::string sha1_hex(const std::string &msg, int repeat)
{
	SHA1Context c;
	SHA1Reset(&c);
	// EXPECT is used because ASSERT returns without a value, which does not compile in a function
	// that returns a string.
	for (int i = 0; i < repeat; i++)
		EXPECT_EQ(SHA1Input(&c, (const uint8_t *)msg.data(), (unsigned)msg.size()), shaSuccess);
	uint8_t d[SHA1HashSize];
	EXPECT_EQ(SHA1Result(&c, d), shaSuccess);
	return hex(d, sizeof d);
}

class Sha1Blocks : public ::testing::TestWithParam<sha1_impl> {
protected:
	void SetUp() override
	{
		// Must be read before the skip: TearDown runs for skipped tests too and would otherwise
		// select an unset value.
		before = sha1_selected();
		if (!sha1_available(GetParam()))
			GTEST_SKIP() << "this CPU has no SHA instructions";
		ASSERT_EQ(sha1_select(GetParam()), 0);
		ASSERT_EQ(sha1_selected(), GetParam());
	}
	void TearDown() override { sha1_select(before); }
	sha1_impl before;
};

TEST_P(Sha1Blocks, PublishedVectors)
{
	struct {
		std::string msg;
		int repeat;
		const char *digest;
	} const vectors[] = {
	    {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
	    {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
	    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
	     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
	    {std::string(1000, 'a'), 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
	    {"0123456701234567012345670123456701234567012345670123456701234567", 10,
	     "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
	};
	// The repeat count feeds the same text again into one context, so 1000 letters times 1000 make
	// the million-byte message.
	for (const auto &v : vectors)
		EXPECT_EQ(sha1_hex(v.msg, v.repeat), v.digest) << v.msg.substr(0, 10) << " x" << v.repeat;
	const std::string k20(20, '\x0b'), data = "Hi There";
	uint8_t d[USHAMaxHashSize];
	ASSERT_EQ(hmac(SHA1, (const uint8_t *)data.data(), (int)data.size(), (const uint8_t *)k20.data(), 20, d),
		  shaSuccess);
	EXPECT_EQ(hex(d, SHA1HashSize), "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST_P(Sha1Blocks, RandomLengthsAndSplitsAgreeWithOpenSsl)
{
	std::mt19937 rng(1500);
	// 55 bytes plus the 0x80 byte and the 8-byte length fill one block of 64 exactly; 56 needs a
	// second block. 119 is the same edge one block later.
	std::vector<size_t> lengths = {0, 55, 56, 64, 119, 128, 1500, 4096};
	for (int i = 0; i < 200; i++)
		lengths.push_back(rng() % 4097);
	for (size_t len : lengths) {
		std::vector<uint8_t> buf(len + 1 + rng() % 15);
		for (auto &b : buf)
			b = (uint8_t)rng();
		// The skew is 1 to 15 bytes, so the data starts off a 16-byte boundary whenever the
		// vector's storage starts on one.
		const size_t skew = buf.size() - len;
		std::vector<uint8_t> msg(buf.begin() + (long)skew, buf.end());
		SHA1Context c;
		SHA1Reset(&c);
		for (size_t pos = 0; pos < len;) {
			// About half the draws are whole blocks, 64 to 512 bytes, and the others 1 to 100, so
			// block input also arrives while the context holds a partial block.
			size_t step = std::min(len - pos, rng() % 2 ? 64 * (1 + rng() % 8) : 1 + rng() % 100);
			ASSERT_EQ(SHA1Input(&c, buf.data() + skew + pos, (unsigned)step), shaSuccess);
			pos += step;
		}
		uint8_t ours[SHA1HashSize];
		ASSERT_EQ(SHA1Result(&c, ours), shaSuccess);
		auto theirs = ref_digest(0, msg);
		ASSERT_EQ(hex(ours, sizeof ours), hex(theirs.data(), theirs.size())) << "len " << len;
	}
}

TEST_P(Sha1Blocks, FrameDigestAgreesWithOpenSslHmac)
{
	std::mt19937 rng(128);
	const size_t field = offsetof(struct zkmgt_hdr, hmac_digest);
	// HMAC puts a 64-byte key block in front, so 119 bytes make 183, which still pads into three
	// blocks, while 120 spills into a fourth.
	for (size_t len : {(size_t)ZKMGT_HDR_LEN, (size_t)114, (size_t)119, (size_t)120, (size_t)1486, (size_t)1500}) {
		// A key of 64 bytes fills the block as it is; one of 65 has to be hashed down first.
		for (size_t kl : {0, 17, 64, 65}) {
			std::vector<uint8_t> key(kl), hdr(len);
			for (auto &b : key)
				b = (uint8_t)rng();
			for (auto &b : hdr)
				b = (uint8_t)rng();
			ASSERT_EQ(zk_generate_hmac_digest(hdr.data(), (int32_t)len, key.data(), (int)kl), 0);
			std::vector<uint8_t> zeroed(hdr);
			// The digest covers the frame with its own field as zeros, so the copy, which now
			// holds the result, is cleared there before the reference runs.
			std::fill_n(zeroed.begin() + (long)field, ZK_DIGEST_LEN, 0);
			auto theirs = ref_hmac(0, key, zeroed);
			EXPECT_EQ(hex(hdr.data() + field, ZK_DIGEST_LEN), hex(theirs.data(), theirs.size()))
			    << "len " << len << " key " << kl;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Impl, Sha1Blocks, ::testing::Values(SHA1_PORTABLE, SHA1_SHA_NI),
			 [](const ::testing::TestParamInfo<sha1_impl> &i) {
				 return std::string(i.param == SHA1_PORTABLE ? "Portable" : "ShaNi");
			 });

} // namespace
