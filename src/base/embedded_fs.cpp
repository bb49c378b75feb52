/*
 * Answers path lookups by linear scan over the file span; folders exist only as path prefixes, and
 * Read and List skip entries with an empty path.
 */
#include "base/embedded_fs.hpp"

namespace corvd::base {

std::optional<std::string_view> EmbeddedFS::Read(std::string_view path) const {
  for (const auto& f : files_)
    if (f.path == path && !f.path.empty()) return f.data;
  return std::nullopt;
}

bool EmbeddedFS::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  // With "a/b.sql" stored, "a" is a folder but "a/" and "a/b" are not.
  for (const auto& f : files_)
    if (f.path.size() > path.size() && f.path.starts_with(path) && f.path[path.size()] == '/') return true;
  return false;
}

std::vector<EmbeddedFile> EmbeddedFS::List(std::string_view prefix) const {
  std::vector<EmbeddedFile> out;
  for (const auto& f : files_)
    if (!f.path.empty() && f.path.starts_with(prefix)) out.push_back(f);
  return out;
}

}  // namespace corvd::base
