// SHA-384 and SHA-512 (FIPS 180-4).
#include "sha-private.h"

// Hashes 128-byte blocks into eight 64-bit words for both SHA-384 and SHA-512, with 80 rounds a
// block and a 128-bit message length kept in two halves. A reset picks the starting words, the
// shared templates of sha-private.h are handed the block function, finalizer and length counter
// defined here, and the result call pads if needed before writing the digest. The SHA-384 entry
// points run the same code as SHA-512 and part from it only at reset and at the digest size. The
// context does not say which one was started, so reset and result must be of the same kind.
static const uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};
static const uint64_t H0_384[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
};
static const uint64_t H0_512[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// n must stay within 1 to 63, since a shift by 64 is undefined, and x is evaluated twice.
#define ROTR64(n, x) (((x) >> (n)) | ((x) << (64 - (n))))
#define BSIG0(x) (ROTR64(28, x) ^ ROTR64(34, x) ^ ROTR64(39, x))
#define BSIG1(x) (ROTR64(14, x) ^ ROTR64(18, x) ^ ROTR64(41, x))
// The last term is a plain shift, not a rotation, both here and in SSIG1; the BSIG macros rotate
// in all three terms.
#define SSIG0(x) (ROTR64(1, x) ^ ROTR64(8, x) ^ ((x) >> 7))
#define SSIG1(x) (ROTR64(19, x) ^ ROTR64(61, x) ^ ((x) >> 6))
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Each result bit is the value that at least two of the three inputs have: x=1, y=0, z=1 gives 0 |
// (1 & 1) = 1.
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

static void sha512_process_block(SHA512Context *c)
{
	uint64_t w[80];
	const uint8_t *b = c->Message_Block;
	for (int t = 0; t < 16; t++) {
		// Each pass moves earlier bytes up by eight bits, so the first byte ends at the top: bytes
		// 01 to 08 give 0x0102030405060708 on any host.
		uint64_t v = 0;
		for (int i = 0; i < 8; i++)
			v = (v << 8) | b[8 * t + i];
		w[t] = v;
	}
	// Needs the sixteen loaded words and must run upwards, because later words build on earlier
	// results: w[16] comes from w[14], w[9], w[1] and w[0], and w[18] already uses w[16].
	for (int t = 16; t < 80; t++)
		w[t] = SSIG1(w[t - 2]) + w[t - 7] + SSIG0(w[t - 15]) + w[t - 16];
	uint64_t a = c->Intermediate_Hash[0], bb = c->Intermediate_Hash[1], cc = c->Intermediate_Hash[2],
		 d = c->Intermediate_Hash[3], e = c->Intermediate_Hash[4], f = c->Intermediate_Hash[5],
		 g = c->Intermediate_Hash[6], h = c->Intermediate_Hash[7];
	for (int t = 0; t < 80; t++) {
		// Both temporaries are taken from the old a to h before any of them moves; K[t] sets the
		// rounds apart and w[t] brings in the message.
		uint64_t t1 = h + BSIG1(e) + CH(e, f, g) + K[t] + w[t];
		uint64_t t2 = BSIG0(a) + MAJ(a, bb, cc);
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = cc;
		cc = bb;
		bb = a;
		a = t1 + t2;
	}
	c->Intermediate_Hash[0] += a;
	c->Intermediate_Hash[1] += bb;
	c->Intermediate_Hash[2] += cc;
	c->Intermediate_Hash[3] += d;
	c->Intermediate_Hash[4] += e;
	c->Intermediate_Hash[5] += f;
	c->Intermediate_Hash[6] += g;
	c->Intermediate_Hash[7] += h;
	// The buffer has been used up, so the next message byte goes to its start.
	c->Message_Block_Index = 0;
}

// Clears the length, Computed and Corrupted as well as loading the state, so a context can be used
// again after a result or an error.
static int sha512_reset(SHA512Context *c, const uint64_t *h0)
{
	if (!c)
		return shaNull;
	memcpy(c->Intermediate_Hash, h0, sizeof c->Intermediate_Hash);
	c->Length_High = c->Length_Low = 0;
	c->Message_Block_Index = 0;
	c->Computed = 0;
	c->Corrupted = shaSuccess;
	return shaSuccess;
}

// Adds to the 128-bit bit count. An unsigned sum that wrapped is smaller than the old value:
// Length_Low at 2^64 - 8 plus 16 bits becomes 8, and the carry goes into Length_High. The && keeps
// Length_High untouched without a carry; if it wraps to 0 the count is exhausted and the context
// is marked too long. An error set earlier is returned too.
static int sha512_add_length(SHA512Context *c, uint64_t bits)
{
	uint64_t before = c->Length_Low;
	c->Length_Low += bits;
	if (c->Length_Low < before && ++c->Length_High == 0)
		c->Corrupted = shaInputTooLong;
	return c->Corrupted;
}

static void sha512_finalize(SHA512Context *c, uint8_t pad_byte)
{
	// The length goes in as two halves, high first, where the SHA-256 finalizer passes 0 for the
	// high half. It may be cleared only afterwards, because the padding needs it.
	sha_pad<SHA512Context, SHA512_Message_Block_Size, 16, sha512_process_block>(c, pad_byte, c->Length_High,
										    c->Length_Low);
	c->Length_High = c->Length_Low = 0;
}

static int sha512_result(SHA512Context *c, uint8_t *digest, int size)
{
	if (!c || !digest)
		return shaNull;
	if (c->Corrupted)
		return c->Corrupted;
	if (!c->Computed)
		sha512_finalize(c, 0x80);
	// Same big-endian walk over eight-byte words: i=10 gives word 1 and a shift of 8 * (7 - 2) =
	// 40. SHA-384 stops after 48 bytes, that is six of the eight words.
	for (int i = 0; i < size; i++)
		digest[i] = (uint8_t)(c->Intermediate_Hash[i >> 3] >> (8 * (7 - (i & 7))));
	return shaSuccess;
}

int SHA384Reset(SHA384Context *c) { return sha512_reset(c, H0_384); }
int SHA512Reset(SHA512Context *c) { return sha512_reset(c, H0_512); }

int SHA512Input(SHA512Context *c, const uint8_t *bytes, unsigned int n)
{
	return sha_input<SHA512Context, SHA512_Message_Block_Size, sha512_process_block, sha512_add_length>(c, bytes,
													    n);
}
int SHA384Input(SHA384Context *c, const uint8_t *bytes, unsigned int n) { return SHA512Input(c, bytes, n); }

int SHA512FinalBits(SHA512Context *c, uint8_t bits, unsigned int bit_count)
{
	return sha_final_bits<SHA512Context, sha512_finalize, sha512_add_length>(c, bits, bit_count);
}
int SHA384FinalBits(SHA384Context *c, uint8_t bits, unsigned int bit_count)
{
	return SHA512FinalBits(c, bits, bit_count);
}

int SHA384Result(SHA384Context *c, uint8_t digest[SHA384HashSize]) { return sha512_result(c, digest, SHA384HashSize); }
int SHA512Result(SHA512Context *c, uint8_t digest[SHA512HashSize]) { return sha512_result(c, digest, SHA512HashSize); }
