// SHA-1 (FIPS 180-4).
#include "sha1.h"
#include "sha-private.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) || defined(__i386__)
#define SHA1_HAVE_SHA_NI 1

// The same blocks on the CPU's SHA instructions: each sha1rnds4 does four rounds, sha1nexte
// adds the rotated A of four rounds before to the next four words, and sha1msg1, a XOR and
// sha1msg2 extend the schedule four words at a time, running three groups ahead of the rounds.
// The state lives as ABCD in one register (A in the top lane) and E in the top lane of another.
// Blocks come as bytes (big-endian words, reversed in place by one shuffle) or as words in host
// order (only the lane order to reverse).
template <bool Bytes>
__attribute__((target("sha,sse4.1,ssse3"))) static void sha1_blocks_sha_ni(uint32_t s[5], const void *in, size_t n)
{
	const __m128i byte_order = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
	const __m128i *q = (const __m128i *)in;
	__m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)s), 0x1B);
	__m128i e0 = _mm_set_epi32((int)s[4], 0, 0, 0), e1;
	__m128i m0, m1, m2, m3;

#define SHA1_NI_LOAD(i) (Bytes ? _mm_shuffle_epi8(_mm_loadu_si128(q + (i)), byte_order) \
			       : _mm_shuffle_epi32(_mm_loadu_si128(q + (i)), 0x1B))
	// Four rounds on the words in m with function f: e is the E input, other gets ABCD for the
	// next group's E.
#define SHA1_NI_4(e, other, m, f)                      \
	do {                                           \
		e = _mm_sha1nexte_epu32(e, m);         \
		other = abcd;                          \
		abcd = _mm_sha1rnds4_epu32(abcd, e, f); \
	} while (0)
	for (; n > 0; n--, q += 4) {
		const __m128i abcd_saved = abcd, e_saved = e0;

		m0 = SHA1_NI_LOAD(0);
		e0 = _mm_add_epi32(e0, m0);
		e1 = abcd;
		abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

		m1 = SHA1_NI_LOAD(1);
		SHA1_NI_4(e1, e0, m1, 0);
		m0 = _mm_sha1msg1_epu32(m0, m1);

		m2 = SHA1_NI_LOAD(2);
		SHA1_NI_4(e0, e1, m2, 0);
		m1 = _mm_sha1msg1_epu32(m1, m2);
		m0 = _mm_xor_si128(m0, m2);

		m3 = SHA1_NI_LOAD(3);
		m0 = _mm_sha1msg2_epu32(m0, m3);
		SHA1_NI_4(e1, e0, m3, 0);
		m2 = _mm_sha1msg1_epu32(m2, m3);
		m1 = _mm_xor_si128(m1, m3);

		// Groups 4 to 15: the group's words w finish the next group's (msg2), go into the
		// one after (XOR) and start the one three ahead (msg1).
#define SHA1_NI_STEP(e, other, w, next, after, ahead, f) \
	do {                                               \
		next = _mm_sha1msg2_epu32(next, w);        \
		SHA1_NI_4(e, other, w, f);                 \
		ahead = _mm_sha1msg1_epu32(ahead, w);      \
		after = _mm_xor_si128(after, w);           \
	} while (0)
		SHA1_NI_STEP(e0, e1, m0, m1, m2, m3, 0);
		SHA1_NI_STEP(e1, e0, m1, m2, m3, m0, 1);
		SHA1_NI_STEP(e0, e1, m2, m3, m0, m1, 1);
		SHA1_NI_STEP(e1, e0, m3, m0, m1, m2, 1);
		SHA1_NI_STEP(e0, e1, m0, m1, m2, m3, 1);
		SHA1_NI_STEP(e1, e0, m1, m2, m3, m0, 1);
		SHA1_NI_STEP(e0, e1, m2, m3, m0, m1, 2);
		SHA1_NI_STEP(e1, e0, m3, m0, m1, m2, 2);
		SHA1_NI_STEP(e0, e1, m0, m1, m2, m3, 2);
		SHA1_NI_STEP(e1, e0, m1, m2, m3, m0, 2);
		SHA1_NI_STEP(e0, e1, m2, m3, m0, m1, 2);
		SHA1_NI_STEP(e1, e0, m3, m0, m1, m2, 3);
		// Groups 16 to 19: the schedule ends at word 79.
		SHA1_NI_STEP(e0, e1, m0, m1, m2, m3, 3);
		m2 = _mm_sha1msg2_epu32(m2, m1);
		SHA1_NI_4(e1, e0, m1, 3);
		m3 = _mm_xor_si128(m3, m1);
		m3 = _mm_sha1msg2_epu32(m3, m2);
		SHA1_NI_4(e0, e1, m2, 3);
		SHA1_NI_4(e1, e0, m3, 3);

		e0 = _mm_sha1nexte_epu32(e0, e_saved);
		abcd = _mm_add_epi32(abcd, abcd_saved);
	}
#undef SHA1_NI_STEP
#undef SHA1_NI_4
#undef SHA1_NI_LOAD
	_mm_storeu_si128((__m128i *)s, _mm_shuffle_epi32(abcd, 0x1B));
	s[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

static bool cpu_has_sha_ni()
{
	unsigned a, b, c, d;
	if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
		return false;
	return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}
#endif

// The implementation in use: checked against the CPU at the first block (-1 until then).
static int selected = -1;

int sha1_available(enum sha1_impl impl)
{
#ifdef SHA1_HAVE_SHA_NI
	if (impl == SHA1_SHA_NI)
		return cpu_has_sha_ni();
#endif
	return impl == SHA1_PORTABLE;
}

int sha1_select(enum sha1_impl impl)
{
	if (!sha1_available(impl))
		return -1;
	selected = impl;
	return 0;
}

enum sha1_impl sha1_selected(void)
{
	if (selected < 0)
		selected = sha1_available(SHA1_SHA_NI) ? SHA1_SHA_NI : SHA1_PORTABLE;
	return (enum sha1_impl)selected;
}

void sha1_compress_blocks(uint32_t s[SHA1_State_Words], const uint8_t *p, size_t n)
{
#ifdef SHA1_HAVE_SHA_NI
	if (sha1_selected() == SHA1_SHA_NI) {
		sha1_blocks_sha_ni<true>(s, p, n);
		return;
	}
#endif
	for (; n > 0; n--, p += SHA1_Message_Block_Size)
		sha1_block(s, [p](int t) { return load_be32(p + 4 * t); });
}

void sha1_compress_words(uint32_t s[SHA1_State_Words], const uint32_t words[16])
{
#ifdef SHA1_HAVE_SHA_NI
	if (sha1_selected() == SHA1_SHA_NI) {
		sha1_blocks_sha_ni<false>(s, words, 1);
		return;
	}
#endif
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
