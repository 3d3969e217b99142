// The dispatching USHA functions over SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512.
#include "usha.h"

// Lets a caller choose the hash at run time. The reset stores the selector in the context, and the
// input, final-bits and result calls switch on it to reach the matching union member, so the reset
// must come first. Those calls pass on the chosen algorithm's result code, or return shaBadParam
// for an unknown selector. The size queries need no context.
int USHAReset(USHAContext *c, SHAversion which)
{
	if (!c)
		return shaNull;
	// Stored before it is checked, so after a reset with an unknown selector the later calls also
	// end in shaBadParam and leave the union alone.
	c->whichSha = which;
	switch (which) {
	case SHA1:
		return SHA1Reset(&c->ctx.sha1Context);
	case SHA224:
		return SHA224Reset(&c->ctx.sha224Context);
	case SHA256:
		return SHA256Reset(&c->ctx.sha256Context);
	case SHA384:
		return SHA384Reset(&c->ctx.sha384Context);
	case SHA512:
		return SHA512Reset(&c->ctx.sha512Context);
	}
	return shaBadParam;
}

int USHAInput(USHAContext *c, const uint8_t *bytes, unsigned int n)
{
	if (!c)
		return shaNull;
	switch (c->whichSha) {
	case SHA1:
		return SHA1Input(&c->ctx.sha1Context, bytes, n);
	case SHA224:
		return SHA224Input(&c->ctx.sha224Context, bytes, n);
	case SHA256:
		return SHA256Input(&c->ctx.sha256Context, bytes, n);
	case SHA384:
		return SHA384Input(&c->ctx.sha384Context, bytes, n);
	case SHA512:
		return SHA512Input(&c->ctx.sha512Context, bytes, n);
	}
	return shaBadParam;
}

int USHAFinalBits(USHAContext *c, uint8_t bits, unsigned int bit_count)
{
	if (!c)
		return shaNull;
	switch (c->whichSha) {
	case SHA1:
		return SHA1FinalBits(&c->ctx.sha1Context, bits, bit_count);
	case SHA224:
		return SHA224FinalBits(&c->ctx.sha224Context, bits, bit_count);
	case SHA256:
		return SHA256FinalBits(&c->ctx.sha256Context, bits, bit_count);
	case SHA384:
		return SHA384FinalBits(&c->ctx.sha384Context, bits, bit_count);
	case SHA512:
		return SHA512FinalBits(&c->ctx.sha512Context, bits, bit_count);
	}
	return shaBadParam;
}

// The digest length depends on the selector, from 20 to 64 bytes; a buffer of USHAMaxHashSize fits
// each of them, and USHAHashSize tells how many bytes count.
int USHAResult(USHAContext *c, uint8_t digest[USHAMaxHashSize])
{
	if (!c)
		return shaNull;
	switch (c->whichSha) {
	case SHA1:
		return SHA1Result(&c->ctx.sha1Context, digest);
	case SHA224:
		return SHA224Result(&c->ctx.sha224Context, digest);
	case SHA256:
		return SHA256Result(&c->ctx.sha256Context, digest);
	case SHA384:
		return SHA384Result(&c->ctx.sha384Context, digest);
	case SHA512:
		return SHA512Result(&c->ctx.sha512Context, digest);
	}
	return shaBadParam;
}

// Has no error return: an unknown selector gets the SHA-512 value, 128, the largest block size.
// The two functions below fall back in the same way.
int USHABlockSize(enum SHAversion which)
{
	switch (which) {
	case SHA1:
		return SHA1_Message_Block_Size;
	case SHA224:
		return SHA224_Message_Block_Size;
	case SHA256:
		return SHA256_Message_Block_Size;
	case SHA384:
		return SHA384_Message_Block_Size;
	default:
		return SHA512_Message_Block_Size;
	}
}

int USHAHashSize(enum SHAversion which)
{
	switch (which) {
	case SHA1:
		return SHA1HashSize;
	case SHA224:
		return SHA224HashSize;
	case SHA256:
		return SHA256HashSize;
	case SHA384:
		return SHA384HashSize;
	default:
		return SHA512HashSize;
	}
}

int USHAHashSizeBits(enum SHAversion which)
{
	switch (which) {
	case SHA1:
		return SHA1HashSizeBits;
	case SHA224:
		return SHA224HashSizeBits;
	case SHA256:
		return SHA256HashSizeBits;
	case SHA384:
		return SHA384HashSizeBits;
	default:
		return SHA512HashSizeBits;
	}
}
