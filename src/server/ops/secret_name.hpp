#pragma once
// Secret names that handlers build: the sanitised form of a server or variable name.
#include <string>
#include <string_view>

namespace corvd::server {

// Every character that is not an ASCII letter, an ASCII digit, "-" or "_" becomes one "_":
// a character of several bytes and each byte that is not valid UTF-8 count as one character.
// Nothing is trimmed or shortened; "" stays "". "dev/box" gives "dev_box", "Café" "Caf_".
std::string sanitizeSecretName(std::string_view text);

}  // namespace corvd::server
