// The probe that tells whether a connection's bytes hold a request a worker can serve: the
// input is the bytes a client sent, fed a piece at a time (each byte of the first few names how
// long the next piece is). Once ready, a probe stays ready; it never reads past what it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  corvd::http::detail::RequestProbe probe(4096, 256);
  std::size_t at = 0, step = 0;
  bool ready = false;
  while (at < all.size()) {
    std::size_t piece = step < 8 ? 1 + static_cast<unsigned char>(all[step]) : 64;
    ++step;
    at = std::min(all.size(), at + piece);
    bool now = probe.Ready(all.substr(0, at));
    if (ready && !now) std::abort();
    ready = now;
  }
  return 0;
}
