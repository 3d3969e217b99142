// SHA-1 (FIPS 180-4).
#include "sha1.h"
#include "sha-private.h"

#include <string.h>

static inline uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static inline uint32_t load_be32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4); // one unaligned load; the compiler makes it a mov (or movbe)
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	v = __builtin_bswap32(v);
#endif
	return v;
}

static inline void store_be32(uint8_t *p, uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	v = __builtin_bswap32(v);
#endif
	memcpy(p, &v, 4);
}

// One 64-byte block into s. Word t of the block comes from load(t). All 80 rounds are written
// out, the schedule lives in a window of sixteen words that the compiler keeps in registers and
// the stack, and the working variables rotate by renaming instead of by moves. Each round adds
// the parts that do not depend on the previous round's result (W, K, the round function of the
// older variables) before the rotated newest one, so the chain from round to round is one
// rotate and one add.
template <class Load> static inline __attribute__((always_inline)) void sha1_block(uint32_t s[5], Load load)
{
	uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
	uint32_t w[16];

#define SHA1_LOAD(t) (w[t] = load(t))
#define SHA1_NEXT(t) (w[(t)&15] = rol32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
	// Choose: d ^ (b & (c ^ d)). Parity: b ^ c ^ d. Majority as a sum of two disjoint parts,
	// (c & d) + (b & (c ^ d)), so that each can be added on its own.
#define SHA1_CH(a, b, c, d, e, x)       \
	do {                            \
		e += (x) + 0x5A827999u; \
		e += d ^ (b & (c ^ d)); \
		e += rol32(a, 5);       \
		b = rol32(b, 30);       \
	} while (0)
#define SHA1_PAR(a, b, c, d, e, x, k) \
	do {                          \
		e += (x) + (k);       \
		e += b ^ c ^ d;       \
		e += rol32(a, 5);     \
		b = rol32(b, 30);     \
	} while (0)
#define SHA1_MAJ(a, b, c, d, e, x)      \
	do {                            \
		e += (x) + 0x8F1BBCDCu; \
		e += c & d;             \
		e += b & (c ^ d);       \
		e += rol32(a, 5);       \
		b = rol32(b, 30);       \
	} while (0)
#define SHA1_P2(a, b, c, d, e, x) SHA1_PAR(a, b, c, d, e, x, 0x6ED9EBA1u)
#define SHA1_P4(a, b, c, d, e, x) SHA1_PAR(a, b, c, d, e, x, 0xCA62C1D6u)
	// Five rounds, after which the variables are back in their places.
#define SHA1_5(R, W, t)               \
	R(a, b, c, d, e, W(t));       \
	R(e, a, b, c, d, W((t) + 1)); \
	R(d, e, a, b, c, W((t) + 2)); \
	R(c, d, e, a, b, W((t) + 3)); \
	R(b, c, d, e, a, W((t) + 4))

	// Twenty rounds of the same function over scheduled words.
#define SHA1_20(R, t)                   \
	SHA1_5(R, SHA1_NEXT, t);        \
	SHA1_5(R, SHA1_NEXT, (t) + 5);  \
	SHA1_5(R, SHA1_NEXT, (t) + 10); \
	SHA1_5(R, SHA1_NEXT, (t) + 15)

	SHA1_5(SHA1_CH, SHA1_LOAD, 0);
	SHA1_5(SHA1_CH, SHA1_LOAD, 5);
	SHA1_5(SHA1_CH, SHA1_LOAD, 10);
	SHA1_CH(a, b, c, d, e, SHA1_LOAD(15));
	SHA1_CH(e, a, b, c, d, SHA1_NEXT(16));
	SHA1_CH(d, e, a, b, c, SHA1_NEXT(17));
	SHA1_CH(c, d, e, a, b, SHA1_NEXT(18));
	SHA1_CH(b, c, d, e, a, SHA1_NEXT(19));
	SHA1_20(SHA1_P2, 20);
	SHA1_20(SHA1_MAJ, 40);
	SHA1_20(SHA1_P4, 60);
#undef SHA1_20
#undef SHA1_5
#undef SHA1_P4
#undef SHA1_P2
#undef SHA1_MAJ
#undef SHA1_PAR
#undef SHA1_CH
#undef SHA1_NEXT
#undef SHA1_LOAD

	s[0] += a;
	s[1] += b;
	s[2] += c;
	s[3] += d;
	s[4] += e;
}

void sha1_compress_blocks(uint32_t s[SHA1_State_Words], const uint8_t *p, size_t n)
{
	for (; n > 0; n--, p += SHA1_Message_Block_Size)
		sha1_block(s, [p](int t) { return load_be32(p + 4 * t); });
}

void sha1_compress_words(uint32_t s[SHA1_State_Words], const uint32_t words[16])
{
	sha1_block(s, [words](int t) { return words[t]; });
}

void sha1_finish(uint32_t s[SHA1_State_Words], const uint8_t *p, size_t n, uint64_t total_bytes)
{
	size_t whole = n / SHA1_Message_Block_Size;
	sha1_compress_blocks(s, p, whole);
	p += whole * SHA1_Message_Block_Size;
	n -= whole * SHA1_Message_Block_Size;
	// The rest, the 1 bit, zeros and the length in bits: one block, or two when fewer than nine
	// bytes are left free.
	uint8_t last[2 * SHA1_Message_Block_Size];
	size_t len = n + 9 <= SHA1_Message_Block_Size ? SHA1_Message_Block_Size : 2 * SHA1_Message_Block_Size;
	memcpy(last, p, n);
	last[n] = 0x80;
	memset(last + n + 1, 0, len - 8 - n - 1);
	uint64_t bits = total_bytes * 8;
	store_be32(last + len - 8, (uint32_t)(bits >> 32));
	store_be32(last + len - 4, (uint32_t)bits);
	sha1_compress_blocks(s, last, len / SHA1_Message_Block_Size);
}

void sha1_state_bytes(const uint32_t s[SHA1_State_Words], uint8_t digest[20])
{
	for (int i = 0; i < SHA1_State_Words; i++)
		store_be32(digest + 4 * i, s[i]);
}

static void sha1_process_block(SHA1Context *c)
{
	sha1_compress_blocks(c->Intermediate_Hash, c->Message_Block, 1);
	c->Message_Block_Index = 0;
}

// Whole blocks of the caller's buffer go straight to the compression function, unbuffered.
static void sha1_process_input(SHA1Context *c, const uint8_t *p, size_t n)
{
	sha1_compress_blocks(c->Intermediate_Hash, p, n);
}

int SHA1Reset(SHA1Context *c)
{
	if (!c)
		return shaNull;
	c->Intermediate_Hash[0] = 0x67452301u;
	c->Intermediate_Hash[1] = 0xEFCDAB89u;
	c->Intermediate_Hash[2] = 0x98BADCFEu;
	c->Intermediate_Hash[3] = 0x10325476u;
	c->Intermediate_Hash[4] = 0xC3D2E1F0u;
	c->Length = 0;
	c->Message_Block_Index = 0;
	c->Computed = 0;
	c->Corrupted = shaSuccess;
	return shaSuccess;
}

static void sha1_finalize(SHA1Context *c, uint8_t pad_byte)
{
	sha_pad<SHA1Context, SHA1_Message_Block_Size, 8, sha1_process_block>(c, pad_byte, 0, c->Length);
	c->Length = 0;
}

int SHA1Input(SHA1Context *c, const uint8_t *bytes, unsigned int n)
{
	return sha_input<SHA1Context, SHA1_Message_Block_Size, sha1_process_block, sha_add_length64<SHA1Context>,
			 sha1_process_input>(c, bytes, n);
}

int SHA1FinalBits(SHA1Context *c, uint8_t bits, unsigned int bit_count)
{
	return sha_final_bits<SHA1Context, sha1_finalize, sha_add_length64<SHA1Context>>(c, bits, bit_count);
}

int SHA1Result(SHA1Context *c, uint8_t digest[SHA1HashSize])
{
	if (!c || !digest)
		return shaNull;
	if (c->Corrupted)
		return c->Corrupted;
	if (!c->Computed)
		sha1_finalize(c, 0x80);
	sha1_state_bytes(c->Intermediate_Hash, digest);
	return shaSuccess;
}
