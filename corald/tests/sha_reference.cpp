// OpenSSL as the reference for the SHA tests (kept apart: its SHA1() etc. clash with the
// version names of our interface).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sha_reference.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

// Computes digests, HMACs and bare compression results with OpenSSL, for tests to compare with.
// The one-shot helpers pick the algorithm by number here and return just the bytes that OpenSSL
// reports as written. Numbers outside 0 to 3 fall through to SHA-512.
static const EVP_MD *evp_of(int v)
{
	switch (v) {
	case 0:
		return EVP_sha1();
	case 1:
		return EVP_sha224();
	case 2:
		return EVP_sha256();
	case 3:
		return EVP_sha384();
	default:
		return EVP_sha512();
	}
}

std::vector<uint8_t> ref_digest(int v, const std::vector<uint8_t> &msg)
{
	unsigned char d[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EVP_Digest(msg.data(), msg.size(), d, &n, evp_of(v), nullptr);
	return {d, d + n};
}

std::vector<uint8_t> ref_hmac(int v, const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg)
{
	unsigned char d[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	HMAC(evp_of(v), key.data(), key.size(), msg.data(), msg.size(), d, &n);
	return {d, d + n};
}

std::vector<uint8_t> ref_compress(int v, const std::vector<uint8_t> &padded)
{
	std::vector<uint8_t> out;
	if (v == 0) {
		SHA_CTX c;
		SHA1_Init(&c);
		// The transform adds no padding and reads 64 bytes each time, so the size must be a
		// multiple of the block.
		for (size_t o = 0; o < padded.size(); o += 64)
			SHA1_Transform(&c, padded.data() + o);
		uint32_t h[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
		// Words go out with the highest byte first: i = 0 shifts h[0] by 24, i = 3 by 0, and i = 4
		// moves on to h[1].
		for (int i = 0; i < 20; i++)
			out.push_back(h[i / 4] >> (8 * (3 - i % 4)));
	} else if (v == 2) {
		SHA256_CTX c;
		SHA256_Init(&c);
		for (size_t o = 0; o < padded.size(); o += 64)
			SHA256_Transform(&c, padded.data() + o);
		for (int i = 0; i < 32; i++)
			out.push_back(c.h[i / 4] >> (8 * (3 - i % 4)));
	} else {
		// Any other v lands here, with 128-byte blocks and 64-bit words.
		SHA512_CTX c;
		SHA512_Init(&c);
		for (size_t o = 0; o < padded.size(); o += 128)
			SHA512_Transform(&c, padded.data() + o);
		for (int i = 0; i < 64; i++)
			out.push_back(c.h[i / 8] >> (8 * (7 - i % 8)));
	}
	return out;
}

std::string ref_hex(const uint8_t *p, size_t n)
{
	static const char *d = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}
