// HMAC (RFC 2104) over the USHA functions.
#include "usha.h"
#include <string.h>

// Computes a keyed digest in two hash passes, the second taking in the result of the first. A
// context goes through hmacReset, any number of hmacInput calls and one hmacResult; hmac runs that
// sequence for text held in one buffer. An error is kept in Corrupted and returned by later calls
// until the next hmacReset.
static int valid_sha(int which) { return which >= SHA1 && which <= SHA512; }

int hmac(SHAversion which, const unsigned char *text, int text_len, const unsigned char *key, int key_len,
	 uint8_t digest[USHAMaxHashSize])
{
	HMACContext c;
	int r = hmacReset(&c, which, key, key_len);
	if (r == shaSuccess)
		r = hmacInput(&c, text, text_len);
	if (r == shaSuccess)
		r = hmacResult(&c, digest);
	// The context holds k_opad, from which the key can be derived, so it is cleared on failure
	// too.
	memset(&c, 0, sizeof c);
	return r;
}

int hmacReset(HMACContext *c, enum SHAversion which, const unsigned char *key, int key_len)
{
	uint8_t k_ipad[USHA_Max_Message_Block_Size];
	uint8_t tempkey[USHAMaxHashSize];

	if (!c)
		return shaNull;
	c->Computed = 0;
	c->Corrupted = shaSuccess;
	if (!valid_sha(which) || key_len < 0)
		return c->Corrupted = shaBadParam;
	if (!key && key_len > 0)
		return c->Corrupted = shaNull;

	int blocksize = c->blockSize = USHABlockSize(which);
	int hashsize = c->hashSize = USHAHashSize(which);
	c->whichSha = which;

	// A key longer than the block is replaced by its hash.
	if (key_len > blocksize) {
		USHAContext t;
		int r = USHAReset(&t, which);
		if (r == shaSuccess)
			r = USHAInput(&t, key, (unsigned)key_len);
		if (r == shaSuccess)
			r = USHAResult(&t, tempkey);
		if (r != shaSuccess)
			return c->Corrupted = r;
		// From here the hash stands in for the key: with SHA-1, an 80-byte key becomes 20 bytes.
		key = tempkey;
		key_len = hashsize;
	}

	int i;
	for (i = 0; i < key_len; i++) {
		k_ipad[i] = key[i] ^ 0x36;
		c->k_opad[i] = key[i] ^ 0x5c;
	}
	// Pads the key with zeros to a full block, and zero XOR the constant is the constant. With
	// SHA-1's 64-byte block and a 25-byte key, this fills indexes 25 to 63.
	for (; i < blocksize; i++) {
		k_ipad[i] = 0x36;
		c->k_opad[i] = 0x5c;
	}
	int r = USHAReset(&c->shaContext, which);
	if (r == shaSuccess)
		r = USHAInput(&c->shaContext, k_ipad, (unsigned)blocksize);
	memset(k_ipad, 0, sizeof k_ipad);
	memset(tempkey, 0, sizeof tempkey);
	return c->Corrupted = r;
}

int hmacInput(HMACContext *c, const unsigned char *text, int text_len)
{
	if (!c)
		return shaNull;
	if (c->Corrupted)
		return c->Corrupted;
	if (c->Computed)
		return c->Corrupted = shaStateError;
	if (text_len < 0)
		return c->Corrupted = shaBadParam;
	return c->Corrupted = USHAInput(&c->shaContext, text, (unsigned)text_len);
}

// Adds a last partial byte of text to the inner hash, so it belongs after the hmacInput calls.
int hmacFinalBits(HMACContext *c, uint8_t bits, unsigned int bit_count)
{
	if (!c)
		return shaNull;
	if (c->Corrupted)
		return c->Corrupted;
	if (c->Computed)
		return c->Corrupted = shaStateError;
	return c->Corrupted = USHAFinalBits(&c->shaContext, bits, bit_count);
}

int hmacResult(HMACContext *c, uint8_t digest[USHAMaxHashSize])
{
	if (!c)
		return shaNull;
	if (c->Corrupted)
		return c->Corrupted;
	if (c->Computed)
		return c->Corrupted = shaStateError;
	if (!digest)
		return c->Corrupted = shaNull;
	// Outer hash: SHA(K ^ opad || SHA(K ^ ipad || text))
	int r = USHAResult(&c->shaContext, digest);
	// The inner result now sits in digest, which frees the one context for the outer pass; the
	// last step overwrites it with the final value.
	if (r == shaSuccess)
		r = USHAReset(&c->shaContext, (SHAversion)c->whichSha);
	if (r == shaSuccess)
		r = USHAInput(&c->shaContext, c->k_opad, (unsigned)c->blockSize);
	if (r == shaSuccess)
		r = USHAInput(&c->shaContext, digest, (unsigned)c->hashSize);
	if (r == shaSuccess)
		r = USHAResult(&c->shaContext, digest);
	// Set even when a step failed, since the inner state is gone; another message needs hmacReset.
	c->Computed = 1;
	return c->Corrupted = r;
}
