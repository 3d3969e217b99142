// Set-up shared by the fuzzers: defaults, a key, a quiet log, the loop and the model.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define FUZZ_KEY "fuzz-key"
#define FUZZ_CHANNEL 3

void fuzz_setup(void);       // once per process
void fuzz_model_reset(void); // an empty model and a socketless interface
// Signs a frame (the digest over byte 14 to the end) with the fuzzers' key.
void fuzz_sign(uint8_t *frame, size_t len);
