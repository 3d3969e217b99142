// SHA-1 (FIPS 180-4).
#include "sha-private.h"

// Works on 32-bit values with n from 1 to 31 only, because n = 0 would shift right by the full
// width, which C leaves undefined. The rounds use 1, 5 and 30.
#define ROTL32(n, x) (((x) << (n)) | ((x) >> (32 - (n))))

// Folds the full Message_Block into Intermediate_Hash through 80 rounds. The message schedule
// lives in 16 words that are overwritten as the rounds advance.
static void sha1_process_block(SHA1Context *c)
{
	uint32_t w[16];
	const uint8_t *b = c->Message_Block;
	// Words are assembled high byte first whatever the host's byte order: bytes 61 62 63 80 give
	// 0x61626380.
	for (int t = 0; t < 16; t++)
		w[t] = ((uint32_t)b[4 * t] << 24) | ((uint32_t)b[4 * t + 1] << 16) | ((uint32_t)b[4 * t + 2] << 8) |
		       (uint32_t)b[4 * t + 3];

	uint32_t a = c->Intermediate_Hash[0], bb = c->Intermediate_Hash[1], cc = c->Intermediate_Hash[2],
		 d = c->Intermediate_Hash[3], e = c->Intermediate_Hash[4];

// Indexes are taken modulo 16, so t+13, t+8 and t+2 stand for t-3, t-8 and t-14. W(16) mixes
// w[13], w[8], w[2] and w[0] and stores into w[0]. Each W(t) must run exactly once and in rising
// t, since it destroys the word from 16 rounds before.
#define W(t) (w[(t)&15] = ROTL32(1, w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15]))
// Updates only u and x in place. The usual shift of all five variables is replaced by ROUND5
// passing them in rotated order, so after five rounds each name is back in its own role.
#define R(v, x, y, z, u, f, k, wt)                    \
	do {                                          \
		u += ROTL32(5, v) + (f) + (k) + (wt); \
		x = ROTL32(30, x);                    \
	} while (0)
// Takes the bit of y where x is 1 and the bit of z where x is 0, without needing a NOT.
#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define F2(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority: a bit is set when at least two of the three inputs have it.
#define F3(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define ROUND5(F, K, W0, W1, W2, W3, W4)         \
	R(a, bb, cc, d, e, F(bb, cc, d), K, W0); \
	R(e, a, bb, cc, d, F(a, bb, cc), K, W1); \
	R(d, e, a, bb, cc, F(e, a, bb), K, W2);  \
	R(cc, d, e, a, bb, F(d, e, a), K, W3);   \
	R(bb, cc, d, e, a, F(cc, d, e), K, W4)

	ROUND5(F1, 0x5A827999u, w[0], w[1], w[2], w[3], w[4]);
	ROUND5(F1, 0x5A827999u, w[5], w[6], w[7], w[8], w[9]);
	ROUND5(F1, 0x5A827999u, w[10], w[11], w[12], w[13], w[14]);
	// w[15] is the last word taken straight from the block; from W(16) on the words are derived.
	ROUND5(F1, 0x5A827999u, w[15], W(16), W(17), W(18), W(19));
	ROUND5(F2, 0x6ED9EBA1u, W(20), W(21), W(22), W(23), W(24));
	ROUND5(F2, 0x6ED9EBA1u, W(25), W(26), W(27), W(28), W(29));
	ROUND5(F2, 0x6ED9EBA1u, W(30), W(31), W(32), W(33), W(34));
	ROUND5(F2, 0x6ED9EBA1u, W(35), W(36), W(37), W(38), W(39));
	ROUND5(F3, 0x8F1BBCDCu, W(40), W(41), W(42), W(43), W(44));
	ROUND5(F3, 0x8F1BBCDCu, W(45), W(46), W(47), W(48), W(49));
	ROUND5(F3, 0x8F1BBCDCu, W(50), W(51), W(52), W(53), W(54));
	ROUND5(F3, 0x8F1BBCDCu, W(55), W(56), W(57), W(58), W(59));
	ROUND5(F2, 0xCA62C1D6u, W(60), W(61), W(62), W(63), W(64));
	ROUND5(F2, 0xCA62C1D6u, W(65), W(66), W(67), W(68), W(69));
	ROUND5(F2, 0xCA62C1D6u, W(70), W(71), W(72), W(73), W(74));
	ROUND5(F2, 0xCA62C1D6u, W(75), W(76), W(77), W(78), W(79));
#undef ROUND5
#undef F1
#undef F2
#undef F3
#undef R
#undef W

	// The block's result is added to the previous state, not stored over it, which chains the
	// blocks together.
	c->Intermediate_Hash[0] += a;
	c->Intermediate_Hash[1] += bb;
	c->Intermediate_Hash[2] += cc;
	c->Intermediate_Hash[3] += d;
	c->Intermediate_Hash[4] += e;
	c->Message_Block_Index = 0;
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
	// The padding needs the message length, so Length is cleared only afterwards.
	sha_pad<SHA1Context, SHA1_Message_Block_Size, 8, sha1_process_block>(c, pad_byte, 0, c->Length);
	c->Length = 0;
}

int SHA1Input(SHA1Context *c, const uint8_t *bytes, unsigned int n)
{
	return sha_input<SHA1Context, SHA1_Message_Block_Size, sha1_process_block, sha_add_length64<SHA1Context>>(
	    c, bytes, n);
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
	// 0x80 is the 1 bit that ends a message of whole bytes. A context already marked Computed is
	// not padded again.
	if (!c->Computed)
		sha1_finalize(c, 0x80);
	// Writes each word high byte first: i = 5 picks word 1 and shifts it by 16, giving its second
	// byte.
	for (int i = 0; i < SHA1HashSize; i++)
		digest[i] = (uint8_t)(c->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
	return shaSuccess;
}
