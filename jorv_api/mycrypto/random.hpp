// Random texts: secrets from the cryptographic source, and names from a general generator that
// may be seeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mycrypto {

// n characters of "a".."z", "A".."Z", "1".."9", each drawn uniformly from the cryptographic random
// source. Only for secrets (session key, token secret). Empty when the source fails.
std::string RandSeq(size_t n);
// Seeds the process's general pseudo-random generator (never used for secrets).
void SeedGeneralRandom(uint64_t seed);
// The general generator's next non-negative 63-bit number; safe to call from many threads.
int64_t GeneralRandInt63();
// n letters of the 52-letter alphabet from the general generator.
std::string RandStringBytesRmndr(size_t n);

}  // namespace mycrypto
