// The SHA-1 compression function on its own, for callers that lay out their blocks themselves:
// the frame digest keeps the key's inner and outer states and pads its last blocks in place
// rather than going through a SHA1Context.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { SHA1_State_Words = 5 };

// Runs n whole 64-byte blocks, read straight from blocks (any alignment), into state.
void sha1_compress_blocks(uint32_t state[SHA1_State_Words], const uint8_t *blocks, size_t n);
// Runs one block given as sixteen words already in host order.
void sha1_compress_words(uint32_t state[SHA1_State_Words], const uint32_t words[16]);
// Hashes the last n bytes of a message of total_bytes bytes (n may exceed a block; the bytes
// before them are already in state) and pads it: state then holds the digest's five words.
void sha1_finish(uint32_t state[SHA1_State_Words], const uint8_t *bytes, size_t n, uint64_t total_bytes);
// The digest's bytes, big-endian, from the five state words.
void sha1_state_bytes(const uint32_t state[SHA1_State_Words], uint8_t digest[20]);
