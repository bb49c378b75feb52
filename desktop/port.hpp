#pragma once
// Where the shell learns the daemon's port: the port file and the daemon's announcement line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvd::desktop {

// Unicode white space trimmed at both ends, then an optional "+" and only the digits 0 to 9, at
// most 65535. Anything else gives nothing.
std::optional<uint16_t> ParsePortText(std::string_view text);

// The port in <home>/.corvd/corvd.port, home being HOME, else USERPROFILE; nothing when there is
// no home folder, no readable file, or its content is not UTF-8 or not a port.
std::optional<uint16_t> ReadPortFile();

// The port behind the first "localhost:" of an announcement line, up to the next "localhost:" or the
// end, cut before its first "/".
std::optional<uint16_t> ParsePort(std::string_view line);

}  // namespace corvd::desktop
