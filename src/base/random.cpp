#include "base/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.hpp"

namespace corvd::base {

namespace {

// The kernel's generator: one system call, with no per-thread state to set up (OpenSSL's
// generator costs tens of microseconds on a thread's first use, and the daemon's request
// threads draw ids on every call).
bool KernelRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void FillRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (KernelRandom(out)) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  std::fputs("corvd: no source of random bytes\n", stderr);
  std::abort();
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  FillRandom(std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
  return out;
}

std::string RandomHex(std::size_t n) {
  return HexEncode(RandomBytes(n));
}

}  // namespace corvd::base
