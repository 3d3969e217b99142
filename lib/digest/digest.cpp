/*
 * Reads a file once, in chunks, and feeds each chunk to one OpenSSL context per requested
 * algorithm, then writes the results as hexadecimal in the order asked.
 */
#include "digest/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.hpp"

namespace digest {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Whatever is not MD5 gets SHA-256, so a new Algorithm value needs its own case here.
const EVP_MD* md(Algorithm a) { return a == Algorithm::MD5 ? EVP_md5() : EVP_sha256(); }

std::string hex(const unsigned char* p, unsigned n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  // High half first and zeros kept: byte 0x05 becomes "05", so the text is always 2n characters.
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

}  // namespace

base::Result<std::vector<std::string>> OfFile(const std::string& path, std::initializer_list<Algorithm> algorithms) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return {{}, base::Error("open " + path + ": " + std::strerror(errno))};
  std::vector<MdCtx> ctxs;
  for (Algorithm a : algorithms) {
    ctxs.emplace_back(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctxs.back() || EVP_DigestInit_ex(ctxs.back().get(), md(a), nullptr) != 1)
      return {{}, base::Error("the digests cannot be set up")};
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    // A signal cut the call short before any data arrived; reading again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, base::Error("read " + path + ": " + std::strerror(errno))};
    // An empty file ends here at once and yields the digests of empty input.
    if (n == 0) break;
    for (auto& c : ctxs) EVP_DigestUpdate(c.get(), buf, static_cast<size_t>(n));
  }
  std::vector<std::string> out;
  for (auto& c : ctxs) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(c.get(), d, &len);
    out.push_back(hex(d, len));
  }
  return {std::move(out), {}};
}

}  // namespace digest
