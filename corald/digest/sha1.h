// The SHA-1 compression function on its own, for callers that lay out their blocks themselves:
// the frame digest keeps the key's inner and outer states and pads its last blocks in place
// rather than going through a SHA1Context.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { SHA1_State_Words = 5 };

// The compression function runs on the CPU's SHA instructions when it has them (asked of the
// CPU at the first block), on portable code otherwise. Tests and benchmarks can pick either.
enum sha1_impl { SHA1_PORTABLE, SHA1_SHA_NI };
// 1 when this CPU can run impl.
int sha1_available(enum sha1_impl impl);
// Uses impl from now on: 0, or -1 (nothing changed) when this CPU cannot run it.
int sha1_select(enum sha1_impl impl);
enum sha1_impl sha1_selected(void);

// Runs n whole 64-byte blocks, read straight from blocks (any alignment), into state.
void sha1_compress_blocks(uint32_t state[SHA1_State_Words], const uint8_t *blocks, size_t n);
// Runs one block given as sixteen words already in host order.
void sha1_compress_words(uint32_t state[SHA1_State_Words], const uint32_t words[16]);
// Hashes the last n bytes of a message of total_bytes bytes (n may exceed a block; the bytes
// before them are already in state) and pads it: state then holds the digest's five words.
void sha1_finish(uint32_t state[SHA1_State_Words], const uint8_t *bytes, size_t n, uint64_t total_bytes);
// The digest's bytes, big-endian, from the five state words.
void sha1_state_bytes(const uint32_t state[SHA1_State_Words], uint8_t digest[20]);
