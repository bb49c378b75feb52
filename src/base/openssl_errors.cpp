/*
 * Turns the numeric codes in OpenSSL's error queue into readable text, oldest first.
 */
#include "base/openssl_errors.hpp"

#include <openssl/err.h>

namespace corvd::base {

namespace {

std::string ErrorText(unsigned long code) {
  char buf[256];
  // Cuts text that is too long for the buffer and still ends it with a null, so buf converts
  // safely.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string TakeOpenSslErrors(std::string_view fallback) {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    if (!out.empty()) out += "; ";
    out += ErrorText(code);
  }
  return out.empty() ? std::string(fallback) : out;
}

std::string TakeOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code == 0 ? std::string() : ErrorText(code);
}

}  // namespace corvd::base
