#pragma once
#include <string>
#include <string_view>

namespace corvd::controlplane {

// The program a command line runs, as its base name: the first white-space separated word,
// cut after its last slash or backslash (trailing separators and a drive prefix dropped first).
// Empty when the line holds no word.
std::string CommandBaseName(std::string_view commandLine);

}  // namespace corvd::controlplane
