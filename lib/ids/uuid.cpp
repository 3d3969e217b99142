#include "ids/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

namespace uuid {

namespace {

// Every request draws an ID, and a call of the random source per ID costs more than the rest of
// making it; each thread draws the bytes of many IDs at once and hands them out in turn. A
// forked child draws afresh, so that it never repeats its parent's IDs.
constexpr size_t kIDsPerDraw = 64;

// Counts the forks this process came out of, so that a thread can tell its drawn bytes are its
// parent's too.
std::atomic<unsigned> forks{0};
void countFork() { forks.fetch_add(1, std::memory_order_relaxed); }

bool nextBytes(unsigned char (&b)[16]) {
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, countFork) == 0; }();
  (void)registered;
  thread_local unsigned char pool[16 * kIDsPerDraw];
  thread_local size_t used = sizeof pool;
  thread_local unsigned drawnAfter = 0;
  const unsigned now = forks.load(std::memory_order_relaxed);
  if (used >= sizeof pool || drawnAfter != now) {
    if (RAND_bytes(pool, sizeof pool) != 1) return false;
    used = 0;
    drawnAfter = now;
  }
  std::memcpy(b, pool + used, sizeof b);
  // Bytes handed out are not kept.
  std::memset(pool + used, 0, sizeof b);
  used += sizeof b;
  return true;
}

}  // namespace

std::string NewUUIDV4() {
  unsigned char b[16];
  if (!nextBytes(b)) return std::string();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace uuid
