#pragma once
// User client descriptors and client logos.
#include <string>
#include <string_view>

namespace corvd::server {

// The file name and id of a user client descriptor: white space trimmed at both ends, lower
// case, each space a "-", then every character other than a-z, 0-9 and "-" deleted (runs of
// "-" stay). "" when nothing is left.
std::string toSlug(std::string_view name);

// The YAML of a user client descriptor with one configuration path for the running system.
std::string DescriptorYAML(const std::string& slug, const std::string& name, const std::string& configPath,
                           bool multiConfig, const std::string& serversKey);

// A logo domain is non-empty and only ASCII letters, digits, "-" and ".".
bool ValidLogoDomain(std::string_view domain);

}  // namespace corvd::server
