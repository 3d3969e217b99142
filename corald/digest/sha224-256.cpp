// SHA-224 and SHA-256 (FIPS 180-4).
#include "sha-private.h"

// Hashes 64-byte blocks into eight 32-bit words for both SHA-224 and SHA-256, which here differ
// only in their starting words and in how many digest bytes are written out. A reset loads the
// starting words; input and final bits then go through the shared templates of sha-private.h,
// which receive this file's block function, finalizer or length counter as template arguments. The
// result call pads if that has not happened yet and writes the words big-endian. Nothing in the
// context records which of the two hashes it holds, so the reset and result calls must be of the
// same kind.
static const uint32_t K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};
static const uint32_t H0_224[8] = {
    0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u, 0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u,
};
static const uint32_t H0_256[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

// n must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value. x is evaluated twice, so it must have no side effects.
#define ROTR32(n, x) (((x) >> (n)) | ((x) << (32 - (n))))
#define BSIG0(x) (ROTR32(2, x) ^ ROTR32(13, x) ^ ROTR32(22, x))
#define BSIG1(x) (ROTR32(6, x) ^ ROTR32(11, x) ^ ROTR32(25, x))
#define SSIG0(x) (ROTR32(7, x) ^ ROTR32(18, x) ^ ((x) >> 3))
#define SSIG1(x) (ROTR32(17, x) ^ ROTR32(19, x) ^ ((x) >> 10))
// Takes the bit of y where x is 1 and the bit of z where x is 0. With x=1100, y=1010, z=0110: y^z
// is 1100, and-ed with x stays 1100, and xor z gives 1010.
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

static void sha256_process_block(SHA256Context *c)
{
	uint32_t w[64];
	const uint8_t *b = c->Message_Block;
	// Big-endian load that works on any host: bytes 61 62 63 80 become 0x61626380. The casts come
	// before the shifts because a plain uint8_t would promote to signed int.
	for (int t = 0; t < 16; t++)
		w[t] = ((uint32_t)b[4 * t] << 24) | ((uint32_t)b[4 * t + 1] << 16) | ((uint32_t)b[4 * t + 2] << 8) |
		       (uint32_t)b[4 * t + 3];
	for (int t = 16; t < 64; t++)
		w[t] = SSIG1(w[t - 2]) + w[t - 7] + SSIG0(w[t - 15]) + w[t - 16];
	uint32_t a = c->Intermediate_Hash[0], bb = c->Intermediate_Hash[1], cc = c->Intermediate_Hash[2],
		 d = c->Intermediate_Hash[3], e = c->Intermediate_Hash[4], f = c->Intermediate_Hash[5],
		 g = c->Intermediate_Hash[6], h = c->Intermediate_Hash[7];
	for (int t = 0; t < 64; t++) {
		uint32_t t1 = h + BSIG1(e) + CH(e, f, g) + K[t] + w[t];
		uint32_t t2 = BSIG0(a) + MAJ(a, bb, cc);
		// The shift runs from h down to a so that each value is copied before it is overwritten; e
		// must take the old d before d is replaced.
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = cc;
		cc = bb;
		bb = a;
		a = t1 + t2;
	}
	// The block's result is added to the state it started from, modulo 2^32, which chains it to
	// the blocks before.
	c->Intermediate_Hash[0] += a;
	c->Intermediate_Hash[1] += bb;
	c->Intermediate_Hash[2] += cc;
	c->Intermediate_Hash[3] += d;
	c->Intermediate_Hash[4] += e;
	c->Intermediate_Hash[5] += f;
	c->Intermediate_Hash[6] += g;
	c->Intermediate_Hash[7] += h;
	c->Message_Block_Index = 0;
}

static int sha256_reset(SHA256Context *c, const uint32_t *h0)
{
	if (!c)
		return shaNull;
	memcpy(c->Intermediate_Hash, h0, sizeof c->Intermediate_Hash);
	c->Length = 0;
	c->Message_Block_Index = 0;
	c->Computed = 0;
	c->Corrupted = shaSuccess;
	return shaSuccess;
}

static void sha256_finalize(SHA256Context *c, uint8_t pad_byte)
{
	sha_pad<SHA256Context, SHA256_Message_Block_Size, 8, sha256_process_block>(c, pad_byte, 0, c->Length);
	c->Length = 0;
}

static int sha256_result(SHA256Context *c, uint8_t *digest, int size)
{
	if (!c || !digest)
		return shaNull;
	if (c->Corrupted)
		return c->Corrupted;
	// Padding is skipped once Computed is set, since padding again would hash another block and
	// change the digest.
	if (!c->Computed)
		sha256_finalize(c, 0x80);
	// i >> 2 picks the word and the shift picks the byte, highest first: i=5 gives word 1 shifted
	// by 16. SHA-224 stops at 28 bytes, so its eighth word is never written out.
	for (int i = 0; i < size; i++)
		digest[i] = (uint8_t)(c->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
	return shaSuccess;
}

int SHA224Reset(SHA224Context *c) { return sha256_reset(c, H0_224); }
int SHA256Reset(SHA256Context *c) { return sha256_reset(c, H0_256); }

int SHA256Input(SHA256Context *c, const uint8_t *bytes, unsigned int n)
{
	return sha_input<SHA256Context, SHA256_Message_Block_Size, sha256_process_block,
			 sha_add_length64<SHA256Context>>(c, bytes, n);
}
int SHA224Input(SHA224Context *c, const uint8_t *bytes, unsigned int n) { return SHA256Input(c, bytes, n); }

int SHA256FinalBits(SHA256Context *c, uint8_t bits, unsigned int bit_count)
{
	return sha_final_bits<SHA256Context, sha256_finalize, sha_add_length64<SHA256Context>>(c, bits, bit_count);
}
int SHA224FinalBits(SHA224Context *c, uint8_t bits, unsigned int bit_count)
{
	return SHA256FinalBits(c, bits, bit_count);
}

int SHA224Result(SHA224Context *c, uint8_t digest[SHA224HashSize]) { return sha256_result(c, digest, SHA224HashSize); }
int SHA256Result(SHA256Context *c, uint8_t digest[SHA256HashSize]) { return sha256_result(c, digest, SHA256HashSize); }
