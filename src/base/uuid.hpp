#pragma once
// UUIDs in the lower-case 8-4-4-4-12 text form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvd::base {

using UUIDBytes = std::array<std::uint8_t, 16>;

// The URL name space, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUIDBytes kNamespaceURL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// A random (version 4) UUID.
std::string NewUUIDv4();
// The name-based (version 5, SHA-1) UUID of name in the given name space; the same
// inputs always give the same identifier.
std::string UUIDv5(const UUIDBytes& nameSpace, std::string_view name);

std::string FormatUUID(const UUIDBytes& bytes);
// The 36-character 8-4-4-4-12 hexadecimal form, either case.
std::optional<UUIDBytes> ParseUUID(std::string_view text);
bool IsUUID(std::string_view text);

}  // namespace corvd::base
