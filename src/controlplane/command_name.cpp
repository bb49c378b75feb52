/*
 * Reduces a command line to its program's base name, accepting slashes and backslashes alike on
 * any platform: "C:\tools\node.exe --v" gives "node.exe".
 */
#include "controlplane/command_name.hpp"

#include "base/strings.hpp"

namespace corvd::controlplane {

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// A path element's name whichever separator the caller's system writes.
std::string BaseName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    p.remove_prefix(2);
  while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  // Reached when nothing but separators or a drive prefix was given: "/", "\\" and "C:" all give
  // "/".
  if (p.empty()) return "/";
  std::size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  return std::string(p.substr(i));
}

}  // namespace

std::string CommandBaseName(std::string_view commandLine) {
  auto words = base::Fields(base::TrimSpace(commandLine));
  if (words.empty()) return {};
  return BaseName(words.front());
}

}  // namespace corvd::controlplane
