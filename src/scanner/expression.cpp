#include "scanner/expression.hpp"

#include <cstdlib>

namespace corvd::scanner::detail {

re2::RE2::Options ByteOptions(int64_t maxMem) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(maxMem);
  return o;
}

const re2::RE2& Compile(const char* expr) {
  const auto* re = new re2::RE2(expr, ByteOptions());
  if (!re->ok()) std::abort();
  return *re;
}

}  // namespace corvd::scanner::detail
