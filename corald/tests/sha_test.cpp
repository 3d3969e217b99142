// The SHA and HMAC code against the published test vectors and against OpenSSL.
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

// Compares the hash and HMAC code with fixed digests and with OpenSSL over many lengths, keys and
// ways of splitting the input. Contexts follow one order throughout: reset, input in any number of
// pieces, optional final bits, result. Version numbers are passed straight to the reference
// helpers, so the SHAversion values have to match the numbering used there. The generators have
// fixed seeds, so a failing case comes back on the next run.
std::string hex(const uint8_t *p, size_t n) { return ref_hex(p, n); }

std::string usha_hex(SHAversion v, const std::string &msg, int repeat = 1)
{
	USHAContext c;
	EXPECT_EQ(USHAReset(&c, v), shaSuccess);
	for (int i = 0; i < repeat; i++)
		EXPECT_EQ(USHAInput(&c, (const uint8_t *)msg.data(), msg.size()), shaSuccess);
	uint8_t d[USHAMaxHashSize];
	EXPECT_EQ(USHAResult(&c, d), shaSuccess);
	// The buffer has room for the longest digest, so the version's own size decides how much of it
	// counts.
	return hex(d, USHAHashSize(v));
}

const std::string T1 = "abc";
// 56 bytes long: with the 0x80 byte and the 8-byte length that makes 65, one too many for a single
// 64-byte block.
const std::string T2_1 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The counterpart for 128-byte blocks: 112 bytes plus 1 plus a 16-byte length make 129, so the
// padding spills over.
const std::string T2_2 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

struct Vector {
	SHAversion v;
	std::string msg;
	// How many times msg is fed into the same context before the result is taken.
	int repeat;
	const char *digest;
};

TEST(Sha, Rfc6234Vectors)
{
	// Fed 1000 times, this gives the message of a million letters without storing it.
	const std::string a(1000, 'a');
	const Vector vectors[] = {
	    {SHA1, T1, 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
	    {SHA1, T2_1, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
	    {SHA1, a, 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
	    {SHA1, "0123456701234567012345670123456701234567012345670123456701234567", 10,
	     "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
	    {SHA224, T1, 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
	    {SHA224, T2_1, 1, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
	    {SHA224, a, 1000, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
	    {SHA256, T1, 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	    {SHA256, T2_1, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	    {SHA256, a, 1000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	    {SHA384, T1, 1,
	     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
	    {SHA384, T2_2, 1,
	     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
	    {SHA384, a, 1000,
	     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
	    {SHA512, T1, 1,
	     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44236"
	     "43ce80e2a9ac94fa54ca49f"},
	    {SHA512, T2_2, 1,
	     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb"
	     "6dd26545e96e55b874be909"},
	    {SHA512, a, 1000,
	     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2"
	     "c49aa2e4eadb217ad8cc09b"},
	};
	for (const auto &t : vectors)
		EXPECT_EQ(usha_hex(t.v, t.msg, t.repeat), t.digest)
		    << "version " << t.v << " msg " << t.msg.substr(0, 10);
}

struct HmacVector {
	SHAversion v;
	std::string key, data;
	const char *mac;
};

TEST(Sha, HmacVectors)
{
	const std::string k20(20, '\x0b'), jefe = "Jefe";
	const HmacVector vectors[] = {
	    {SHA1, k20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
	    {SHA1, jefe, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
	    {SHA224, k20, "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
	    {SHA256, k20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
	    {SHA256, jefe, "what do ya want for nothing?",
	     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
	    {SHA384, k20, "Hi There",
	     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
	    {SHA512, k20, "Hi There",
	     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914ee"
	     "b61f1702e696c203a126854"},
	};
	for (const auto &t : vectors) {
		uint8_t d[USHAMaxHashSize];
		// ASSERT stops here on failure, as d would hold nothing worth comparing.
		ASSERT_EQ(hmac(t.v, (const unsigned char *)t.data.data(), t.data.size(),
			       (const unsigned char *)t.key.data(), t.key.size(), d),
			  shaSuccess);
		EXPECT_EQ(hex(d, USHAHashSize(t.v)), t.mac) << "version " << t.v;
	}
}

// Every length from 0 to 300 bytes, random contents and keys (also keys longer than a block),
// hash and HMAC, fed in one call and in uneven pieces.
TEST(Sha, AgreesWithOpenSslOnEveryLengthTo300)
{
	std::mt19937 rng(6234);
	// Relies on the five versions having consecutive values from SHA1 to SHA512.
	for (int v = SHA1; v <= SHA512; v++) {
		SHAversion ver = (SHAversion)v;
		for (int len = 0; len <= 300; len++) {
			// Key lengths run from 0 to 199, which goes past both block sizes, 64 and 128.
			std::vector<uint8_t> msg(len), key(rng() % 200);
			for (auto &b : msg)
				b = rng();
			for (auto &b : key)
				b = rng();

			uint8_t ours[USHAMaxHashSize];
			USHAContext c;
			USHAReset(&c, ver);
			size_t pos = 0;
			while (pos < msg.size()) {
				// Pieces of 1 to 70 bytes can top up a partly filled 64-byte block and run over
				// into the next in one call.
				size_t step = std::min<size_t>(msg.size() - pos, 1 + rng() % 70);
				ASSERT_EQ(USHAInput(&c, msg.data() + pos, step), shaSuccess);
				pos += step;
			}
			ASSERT_EQ(USHAResult(&c, ours), shaSuccess);
			auto theirs = ref_digest(v, msg);
			ASSERT_EQ(hex(ours, USHAHashSize(ver)), hex(theirs.data(), theirs.size()))
			    << "sha " << v << " len " << len;

			// The HMAC gets the message in a single call, and ours is reused for its result.
			ASSERT_EQ(hmac(ver, msg.data(), len, key.data(), key.size(), ours), shaSuccess);
			theirs = ref_hmac(v, key, msg);
			ASSERT_EQ(hex(ours, USHAHashSize(ver)), hex(theirs.data(), theirs.size()))
			    << "hmac " << v << " len " << len;
		}
	}
}

// SHA-1 of random lengths up to 4,096 bytes, fed in random pieces from an unaligned buffer:
// pieces of a few bytes, of whole blocks (which skip the context's buffer) and of odd sizes
// that leave the buffer part full, in every order.
TEST(Sha, Sha1AgreesWithOpenSslOnRandomLengthsAndSplits)
{
	std::mt19937 rng(4096);
	// Chosen around the edges: 55 and 119 are the longest that pad without an extra block, 56 and
	// 120 the first that need one, and 63 to 65 and 127 to 129 straddle whole blocks.
	std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 4095, 4096};
	for (int i = 0; i < 300; i++)
		lengths.push_back(rng() % 4097);
	for (size_t len : lengths) {
		std::vector<uint8_t> buf(len + 1 + rng() % 8);
		for (auto &b : buf)
			b = rng();
		// The message is the last len bytes of the buffer, so it starts 1 to 8 bytes in.
		const size_t skew = buf.size() - len;
		std::vector<uint8_t> msg(buf.begin() + skew, buf.end());
		SHA1Context c;
		SHA1Reset(&c);
		size_t pos = 0;
		while (pos < len) {
			size_t step;
			switch (rng() % 3) {
			case 0:
				step = 1 + rng() % 8;
				break;
			case 1:
				step = 64 * (1 + rng() % 8);
				break;
			default:
				step = 1 + rng() % 700;
			}
			// The last piece is cut to what is left: with 36 bytes to go, a draw of 64 becomes 36.
			step = std::min(step, len - pos);
			ASSERT_EQ(SHA1Input(&c, buf.data() + skew + pos, step), shaSuccess);
			pos += step;
		}
		uint8_t ours[SHA1HashSize];
		ASSERT_EQ(SHA1Result(&c, ours), shaSuccess);
		auto theirs = ref_digest(0, msg);
		ASSERT_EQ(hex(ours, SHA1HashSize), hex(theirs.data(), theirs.size())) << "len " << len;
	}
}

// The frame digest pads its own last blocks and lays out the outer block as words: against
// OpenSSL's HMAC over the frame with its digest field zeroed, at lengths around every padding
// boundary, with keys that change from frame to frame, the empty key and keys longer than a block.
TEST(Sha, FrameDigestIsHmacSha1OfTheZeroedFrame)
{
	std::mt19937 rng(2104);
	const size_t field = offsetof(struct zkmgt_hdr, hmac_digest);
	std::vector<size_t> lengths = {ZKMGT_HDR_LEN};
	// With the 64-byte key block in front, base - 9 is the longest frame that pads without an
	// extra block: 119 gives 183, or two blocks and 55 bytes. At base - 8 the padding needs one
	// more.
	for (int base = 128; base <= 1536; base += 64)
		for (int d : {-9, -8, -1, 0, 1})
			lengths.push_back((size_t)(base + d));
	const size_t key_lengths[] = {0, 1, 17, 63, 64, 65, 100};
	for (size_t len : lengths) {
		// Two key lengths are drawn for each frame length, which keeps the run short while still
		// mixing them.
		for (size_t kl : {key_lengths[rng() % 7], key_lengths[rng() % 7]}) {
			std::vector<uint8_t> key(kl), hdr(len);
			for (auto &b : key)
				b = rng();
			for (auto &b : hdr)
				b = rng();
			ASSERT_EQ(zk_generate_hmac_digest(hdr.data(), (int32_t)len, key.data(), (int)kl), 0);
			std::vector<uint8_t> zeroed(hdr);
			// The frame was filled with random bytes, digest field included, so agreement also
			// shows that the old contents of that field do not enter the digest.
			std::fill_n(zeroed.begin() + field, ZK_DIGEST_LEN, 0);
			auto theirs = ref_hmac(0, key, zeroed);
			ASSERT_EQ(hex(hdr.data() + field, ZK_DIGEST_LEN), hex(theirs.data(), theirs.size()))
			    << "len " << len << " key " << kl;
			// Copied before the check, so it holds the frame just as the digest call left it.
			auto tampered = hdr;
			EXPECT_EQ(zk_verify_hmac_digest(hdr.data(), (int32_t)len, key.data(), (int)kl), 0);
			// A single changed bit in the last byte must be enough for the frame to be refused.
			tampered[len - 1] ^= 0x80;
			EXPECT_NE(zk_verify_hmac_digest(tampered.data(), (int32_t)len, key.data(), (int)kl), 0);
		}
	}
}

// Messages that end in 1 to 7 extra bits, against OpenSSL's compression function run on the
// message padded by hand.
std::string padded_reference(int v, const std::vector<uint8_t> &bytes, uint8_t bits, unsigned nbits)
{
	// SHA-512 uses 128-byte blocks with a 16-byte length; the other versions passed in use 64 and
	// 8.
	const size_t block = v == 4 ? 128 : 64, lenbytes = v == 4 ? 16 : 8;
	std::vector<uint8_t> m(bytes);
	// The leftover bits and the 1 bit that closes the message share this byte, so the message
	// grows by one byte here.
	m.push_back(sha_final_pad_byte(bits, nbits));
	// Zeros up to where the length field begins. With 55 bytes the pad byte already ends at 56 and
	// none are added; with 56 it ends at 57 and 63 follow, up to 120.
	while (m.size() % block != block - lenbytes)
		m.push_back(0);
	// The length counts bits, including the extra ones: 55 bytes and 3 bits give 443.
	uint64_t bitlen = bytes.size() * 8 + nbits;
	// The upper half of SHA-512's 16-byte length, zero for messages this short. With an 8-byte
	// length the loop does not run.
	for (size_t i = 0; i < lenbytes - 8; i++)
		m.push_back(0);
	// The length is stored with its highest byte first.
	for (int i = 7; i >= 0; i--)
		m.push_back((uint8_t)(bitlen >> (8 * i)));
	auto d = ref_compress(v, m);
	return hex(d.data(), d.size());
}

TEST(Sha, FinalBitsAgreeWithHandPaddedMessages)
{
	std::mt19937 rng(180);
	// 55 and 56 lie either side of the padding edge for 64-byte blocks, 111 and 112 for 128-byte
	// blocks.
	for (int len : {0, 1, 55, 56, 63, 64, 111, 112, 127, 200}) {
		for (unsigned nbits = 1; nbits < 8; nbits++) {
			std::vector<uint8_t> msg(len);
			for (auto &b : msg)
				b = rng();
			uint8_t bits = rng();
			uint8_t d[USHAMaxHashSize];
			// SHA-224 and SHA-384 are left out because ref_compress has no starting state for
			// them.
			const SHAversion versions[] = {SHA1, SHA256, SHA512};
			for (SHAversion v : versions) {
				USHAContext c;
				USHAReset(&c, v);
				USHAInput(&c, msg.data(), msg.size());
				ASSERT_EQ(USHAFinalBits(&c, bits, nbits), shaSuccess);
				ASSERT_EQ(USHAResult(&c, d), shaSuccess);
				EXPECT_EQ(hex(d, USHAHashSize(v)), padded_reference(v, msg, bits, nbits))
				    << "version " << v << " len " << len << " bits " << nbits;
			}
		}
	}
}

TEST(Sha, ResultCodes)
{
	SHA1Context c;
	uint8_t d[SHA1HashSize];
	EXPECT_EQ(SHA1Reset(nullptr), shaNull);
	SHA1Reset(&c);
	EXPECT_EQ(SHA1Input(&c, nullptr, 3), shaNull);
	EXPECT_EQ(SHA1FinalBits(&c, 0, 8), shaBadParam);
	// A fresh reset, so the next result does not depend on what the two refused calls left in the
	// context.
	SHA1Reset(&c);
	EXPECT_EQ(SHA1Result(&c, d), shaSuccess);
	// Taking the result closes the context, and more input is refused until it is reset.
	EXPECT_EQ(SHA1Input(&c, (const uint8_t *)"a", 1), shaStateError);
	// SHA-384 is a shortened SHA-512, hence a 48-byte digest on a 128-byte block.
	EXPECT_EQ(USHAHashSize(SHA384), 48);
	EXPECT_EQ(USHABlockSize(SHA384), 128);
	EXPECT_EQ(USHAHashSizeBits(SHA224), 224);
	HMACContext h;
	// 9 is none of the five versions, and the cast lets it reach the check at run time.
	EXPECT_EQ(hmacReset(&h, (SHAversion)9, (const unsigned char *)"k", 1), shaBadParam);
}

} // namespace
