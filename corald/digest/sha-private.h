// The parts that SHA-1, SHA-224/256 and SHA-384/512 share: buffering input into message blocks
// and the checks before the last bits and the result. Each algorithm gives its block size, its
// block function, its length counter and its padding, and may give a function that takes whole
// blocks straight from the caller's buffer, so that they are not copied into the context first.
#pragma once

#include "usha.h"
#include <string.h>

template <class Ctx, int Block, void (*Process)(Ctx *), int (*AddLength)(Ctx *, uint64_t),
	  void (*ProcessBlocks)(Ctx *, const uint8_t *, size_t) = nullptr>
static int sha_input(Ctx *c, const uint8_t *bytes, unsigned int n)
{
	if (!c)
		return shaNull;
	if (n == 0)
		return shaSuccess;
	if (!bytes)
		return shaNull;
	if (c->Computed)
		return c->Corrupted = shaStateError;
	if (c->Corrupted)
		return c->Corrupted;
	if (AddLength(c, (uint64_t)n * 8))
		return c->Corrupted;
	while (n > 0) {
		if constexpr (ProcessBlocks != nullptr) {
			if (c->Message_Block_Index == 0 && n >= Block) {
				unsigned int whole = n / Block * Block;
				ProcessBlocks(c, bytes, whole / Block);
				bytes += whole;
				n -= whole;
				continue;
			}
		}
		unsigned int room = Block - c->Message_Block_Index;
		unsigned int take = n < room ? n : room;
		memcpy(c->Message_Block + c->Message_Block_Index, bytes, take);
		c->Message_Block_Index += take;
		bytes += take;
		n -= take;
		if (c->Message_Block_Index == Block)
			Process(c);
	}
	return shaSuccess;
}

template <class Ctx, void (*Finalize)(Ctx *, uint8_t), int (*AddLength)(Ctx *, uint64_t)>
static int sha_final_bits(Ctx *c, uint8_t bits, unsigned int bit_count)
{
	if (!c)
		return shaNull;
	if (bit_count == 0)
		return shaSuccess;
	if (c->Corrupted)
		return c->Corrupted;
	if (c->Computed)
		return c->Corrupted = shaStateError;
	if (bit_count >= 8)
		return c->Corrupted = shaBadParam;
	if (AddLength(c, bit_count))
		return c->Corrupted;
	Finalize(c, sha_final_pad_byte(bits, bit_count));
	return shaSuccess;
}

// Pads the last block: the pad byte, zeros, then the message length in bits, big-endian, in the
// last LenBytes bytes (lengths wider than 64 bits come as high and low words).
template <class Ctx, int Block, int LenBytes, void (*Process)(Ctx *)>
static void sha_pad(Ctx *c, uint8_t pad_byte, uint64_t len_high, uint64_t len_low)
{
	c->Message_Block[c->Message_Block_Index++] = pad_byte;
	if (c->Message_Block_Index > Block - LenBytes) {
		memset(c->Message_Block + c->Message_Block_Index, 0, Block - c->Message_Block_Index);
		Process(c);
	}
	memset(c->Message_Block + c->Message_Block_Index, 0, Block - LenBytes - c->Message_Block_Index);
	for (int i = 0; i < 8; i++) {
		if (LenBytes == 16)
			c->Message_Block[Block - 16 + i] = (uint8_t)(len_high >> (56 - 8 * i));
		c->Message_Block[Block - 8 + i] = (uint8_t)(len_low >> (56 - 8 * i));
	}
	Process(c);
	memset(c->Message_Block, 0, sizeof c->Message_Block);
	c->Computed = 1;
}

template <class Ctx> static int sha_add_length64(Ctx *c, uint64_t bits)
{
	uint64_t before = c->Length;
	c->Length += bits;
	if (c->Length < before)
		c->Corrupted = shaInputTooLong;
	return c->Corrupted;
}
