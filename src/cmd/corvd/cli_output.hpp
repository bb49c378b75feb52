#pragma once
// Small output helpers the maintenance commands share.
#include <cstdio>
#include <string>
#include <string_view>

namespace corvd::cmd {

// Writes text and a line feed to standard error.
inline void ErrLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}
// Writes text unchanged to standard error.
inline void Err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}
// Writes text unchanged to standard output.
inline void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
// ErrLine, then status 1: the common ending of a failed command.
inline int Fail1(std::string_view text) {
  ErrLine(text);
  return 1;
}

}  // namespace corvd::cmd

namespace corvd::cmd {

// text padded with blanks to width characters (counted as code points, as a terminal shows them).
std::string PadRight(std::string_view text, std::size_t width);

}  // namespace corvd::cmd
