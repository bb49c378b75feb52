#pragma once
// The migrations of an embedded folder: files named "<version>_<title>.up.sql" and
// "<version>_<title>.down.sql", ordered by version.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/embedded_fs.hpp"
#include "base/error.hpp"

namespace corvd::migrate {

struct Migration {
  uint64_t version = 0;
  std::string identifier;  // the title between the version and the direction
  std::string_view up;
  std::string_view down;
  bool hasUp = false;
  bool hasDown = false;
};

class Source {
 public:
  // Reads the folder; fails when it holds no file or two files for one version and direction.
  // Files whose names do not follow the pattern are skipped.
  static base::Result<Source> Open(const base::EmbeddedFS& fs, std::string_view folder);

  const std::map<uint64_t, Migration>& Migrations() const { return migrations_; }
  bool Has(uint64_t version) const { return migrations_.contains(version); }

 private:
  std::map<uint64_t, Migration> migrations_;
};

}  // namespace corvd::migrate
