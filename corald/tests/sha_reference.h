#pragma once
#include <stdint.h>
#include <stddef.h>
#include <string>
#include <vector>
// v: 0 SHA-1, 1 SHA-224, 2 SHA-256, 3 SHA-384, 4 SHA-512
std::vector<uint8_t> ref_digest(int v, const std::vector<uint8_t> &msg);
std::vector<uint8_t> ref_hmac(int v, const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg);
// The compression function run over a message already padded by the caller (SHA-1, -256, -512).
std::vector<uint8_t> ref_compress(int v, const std::vector<uint8_t> &padded);
// Lower-case hex of n bytes.
std::string ref_hex(const uint8_t *p, size_t n);
