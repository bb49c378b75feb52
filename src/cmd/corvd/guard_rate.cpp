/*
 * Turns a rate written as text into a count per minute. parseRate picks the unit by suffix and
 * hands the rest to PositiveInt, whose refusal becomes an error quoting the trimmed text.
 */
#include <charconv>

#include "base/strings.hpp"
#include "cmd/corvd/guard_cmd.hpp"

namespace corvd::cmd {

namespace {
bool PositiveInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Every character must be used up, so "10x" fails, as do 0, "-5" and a number too large for
  // int64_t.
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}
}  // namespace

base::Result<int64_t> parseRate(const std::string& text) {
  std::string_view s = base::TrimSpace(text);
  std::string q = base::Quote(s);
  int64_t n = 0;
  if (s.ends_with("/min")) {
    if (!PositiveInt(s.substr(0, s.size() - 4), n))
      return base::Fail("invalid rate " + q + ": expected positive integer before /min");
    return n;
  }
  if (s.ends_with("/s")) {
    if (!PositiveInt(s.substr(0, s.size() - 2), n))
      return base::Fail("invalid rate " + q + ": expected positive integer before /s");
    // "2/s" gives 120.
    return n * 60;
  }
  if (!PositiveInt(s, n)) return base::Fail("invalid rate " + q + ": use N/min or N/s format");
  return n;
}

}  // namespace corvd::cmd
