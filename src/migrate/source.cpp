/*
 * Collects the migration scripts of one embedded folder into a map keyed by version number. Each
 * listed file name is parsed first, and the up and down files of a version then meet in the same
 * map entry.
 */
#include "migrate/source.hpp"

#include <charconv>

namespace corvd::migrate {

namespace {

struct ParsedName {
  uint64_t version = 0;
  std::string identifier;
  bool up = false;
};

// "000001_initial_schema.up.sql" → version 1, "initial_schema", up.
bool ParseName(std::string_view name, ParsedName& out) {
  size_t us = name.find('_');
  if (us == 0 || us == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(name.data(), name.data() + us, out.version);
  // The digits must reach exactly to the underscore: "12a_x.up.sql" stops at the "a" and is
  // refused, as is a number too large for 64 bits.
  if (ec != std::errc() || p != name.data() + us) return false;
  std::string_view rest = name.substr(us + 1);
  if (rest.ends_with(".up.sql")) {
    out.up = true;
    rest.remove_suffix(7);
  } else if (rest.ends_with(".down.sql")) {
    out.up = false;
    rest.remove_suffix(9);
  } else {
    return false;
  }
  out.identifier = std::string(rest);
  return true;
}

}  // namespace

base::Result<Source> Source::Open(const base::EmbeddedFS& fs, std::string_view folder) {
  std::string prefix(folder);
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  if (!fs.IsDir(folder)) return base::Failf("open {}: file does not exist", folder);
  Source src;
  for (const auto& f : fs.List(prefix)) {
    std::string_view name = f.path.substr(prefix.size());
    if (name.find('/') != std::string_view::npos) continue;  // not in a subfolder
    ParsedName parsed;
    if (!ParseName(name, parsed)) continue;
    // The first file of a version creates the entry and the other direction completes it. The key
    // is the number, so "1_a.up.sql" and "001_a.down.sql" belong together. The scripts are kept as
    // views, so their bytes must outlive the Source.
    Migration& m = src.migrations_[parsed.version];
    m.version = parsed.version;
    m.identifier = parsed.identifier;
    bool& has = parsed.up ? m.hasUp : m.hasDown;
    if (has) return base::Failf("duplicate migration file: {}", name);
    has = true;
    (parsed.up ? m.up : m.down) = f.data;
  }
  return src;
}

}  // namespace corvd::migrate
