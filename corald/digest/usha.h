// SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 (FIPS 180-4) and HMAC (RFC 2104) behind the
// interface of RFC 6234: per-algorithm Reset/Input/FinalBits/Result, the dispatching USHA*
// functions and the hmac* functions. Every call returns a sha* result code (0 success).
#pragma once

#include <stdint.h>

// Defines the result codes, sizes and context types that the hash and HMAC functions share, and
// declares those functions. A caller owns the context and takes it through a reset, any number of
// input calls, final bits if the message does not end on a whole byte, and then the result. The
// context carries all progress between calls, including a sticky error code.
enum {
	shaSuccess = 0,
	shaNull,         // a null pointer argument
	shaInputTooLong, // input longer than the algorithm's length counter
	shaStateError,   // input after the result was taken
	shaBadParam      // a parameter out of range
};

// Block and hash sizes are in bytes, the SizeBits values in bits (20 * 8 = 160). The maximum
// values follow SHA-512, so buffers sized by them fit every algorithm listed.
enum {
	SHA1_Message_Block_Size = 64,
	SHA224_Message_Block_Size = 64,
	SHA256_Message_Block_Size = 64,
	SHA384_Message_Block_Size = 128,
	SHA512_Message_Block_Size = 128,
	USHA_Max_Message_Block_Size = SHA512_Message_Block_Size,

	SHA1HashSize = 20,
	SHA224HashSize = 28,
	SHA256HashSize = 32,
	SHA384HashSize = 48,
	SHA512HashSize = 64,
	USHAMaxHashSize = SHA512HashSize,

	SHA1HashSizeBits = 160,
	SHA224HashSizeBits = 224,
	SHA256HashSizeBits = 256,
	SHA384HashSizeBits = 384,
	SHA512HashSizeBits = 512,
	USHAMaxHashSizeBits = SHA512HashSizeBits
};

// The USHA functions switch on these values. A new one needs a case in each switch, or the size
// queries will report SHA-512's numbers for it.
typedef enum SHAversion { SHA1, SHA224, SHA256, SHA384, SHA512 } SHAversion;

typedef struct SHA1Context {
	uint32_t Intermediate_Hash[SHA1HashSize / 4];
	uint64_t Length; // message length in bits
	int Message_Block_Index;
	uint8_t Message_Block[SHA1_Message_Block_Size];
	int Computed;
	int Corrupted;
} SHA1Context;

typedef struct SHA256Context {
	// Eight words, also when used for SHA-224, whose digest is cut to seven only on output.
	uint32_t Intermediate_Hash[SHA256HashSize / 4];
	uint64_t Length;
	// Fill position in Message_Block, set back to 0 after each processed block.
	int Message_Block_Index;
	uint8_t Message_Block[SHA256_Message_Block_Size];
	// Non-zero once the message has been padded; the result call then only writes out the state.
	int Computed;
	// Holds a sha* code. Once it is not shaSuccess, the result call returns it instead of a
	// digest, until the next reset.
	int Corrupted;
} SHA256Context;
// An alias, not a separate type, so the compiler will not notice a SHA-224 context passed to a
// SHA-256 function.
typedef struct SHA256Context SHA224Context;

typedef struct SHA512Context {
	uint64_t Intermediate_Hash[SHA512HashSize / 8];
	// Length_High counts the carries out of Length_Low.
	uint64_t Length_High, Length_Low; // 128-bit length in bits
	int Message_Block_Index;
	uint8_t Message_Block[SHA512_Message_Block_Size];
	int Computed;
	int Corrupted;
} SHA512Context;
typedef struct SHA512Context SHA384Context;

typedef struct USHAContext {
	int whichSha;
	// The members share storage, so only the one named by whichSha is meaningful; changing
	// algorithm takes a new USHAReset.
	union {
		SHA1Context sha1Context;
		SHA224Context sha224Context;
		SHA256Context sha256Context;
		SHA384Context sha384Context;
		SHA512Context sha512Context;
	} ctx;
} USHAContext;

typedef struct HMACContext {
	int whichSha;
	int hashSize;
	int blockSize;
	USHAContext shaContext;
	// Sized for the largest block, 128 bytes, so one context type serves every algorithm.
	uint8_t k_opad[USHA_Max_Message_Block_Size];
	int Computed;
	int Corrupted;
} HMACContext;

int SHA1Reset(SHA1Context *);
int SHA1Input(SHA1Context *, const uint8_t *bytes, unsigned int bytecount);
int SHA1FinalBits(SHA1Context *, uint8_t bits, unsigned int bit_count);
int SHA1Result(SHA1Context *, uint8_t Message_Digest[SHA1HashSize]);

int SHA224Reset(SHA224Context *);
int SHA224Input(SHA224Context *, const uint8_t *bytes, unsigned int bytecount);
int SHA224FinalBits(SHA224Context *, uint8_t bits, unsigned int bit_count);
int SHA224Result(SHA224Context *, uint8_t Message_Digest[SHA224HashSize]);

int SHA256Reset(SHA256Context *);
int SHA256Input(SHA256Context *, const uint8_t *bytes, unsigned int bytecount);
int SHA256FinalBits(SHA256Context *, uint8_t bits, unsigned int bit_count);
int SHA256Result(SHA256Context *, uint8_t Message_Digest[SHA256HashSize]);

int SHA384Reset(SHA384Context *);
int SHA384Input(SHA384Context *, const uint8_t *bytes, unsigned int bytecount);
int SHA384FinalBits(SHA384Context *, uint8_t bits, unsigned int bit_count);
int SHA384Result(SHA384Context *, uint8_t Message_Digest[SHA384HashSize]);

int SHA512Reset(SHA512Context *);
int SHA512Input(SHA512Context *, const uint8_t *bytes, unsigned int bytecount);
int SHA512FinalBits(SHA512Context *, uint8_t bits, unsigned int bit_count);
int SHA512Result(SHA512Context *, uint8_t Message_Digest[SHA512HashSize]);

int USHAReset(USHAContext *context, SHAversion whichSha);
int USHAInput(USHAContext *context, const uint8_t *bytes, unsigned int bytecount);
int USHAFinalBits(USHAContext *context, uint8_t bits, unsigned int bit_count);
int USHAResult(USHAContext *context, uint8_t Message_Digest[USHAMaxHashSize]);
int USHABlockSize(enum SHAversion whichSha);
int USHAHashSize(enum SHAversion whichSha);
int USHAHashSizeBits(enum SHAversion whichSha);

// One-shot form; the frame digest uses it for keys longer than a 64-byte SHA-1 block.
int hmac(SHAversion whichSha, const unsigned char *text, int text_len, const unsigned char *key, int key_len,
	 uint8_t digest[USHAMaxHashSize]);
int hmacReset(HMACContext *context, enum SHAversion whichSha, const unsigned char *key, int key_len);
int hmacInput(HMACContext *context, const unsigned char *text, int text_len);
int hmacFinalBits(HMACContext *context, uint8_t bits, unsigned int bit_count);
int hmacResult(HMACContext *context, uint8_t digest[USHAMaxHashSize]);

// The byte that ends a message of bit_count (0..7) extra bits: those bits, then the 1 bit.
static inline uint8_t sha_final_pad_byte(uint8_t bits, unsigned int bit_count)
{
	// masks[n] keeps the top n bits and marks[n] is the single bit just below them. Both have
	// eight entries and the index is not checked, so bit_count must be at most 7.
	static const uint8_t masks[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
	static const uint8_t marks[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
	// For bits 0xB6 and bit_count 3: 0xB6 & 0xE0 is 0xA0, and or-ing 0x10 gives 0xB0. With
	// bit_count 0 the result is 0x80, the same byte that ends a whole-byte message.
	return (uint8_t)((bits & masks[bit_count]) | marks[bit_count]);
}
