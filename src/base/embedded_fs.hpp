#pragma once
// A read-only tree of files compiled into the program (SQL texts, migrations, the dashboard).
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvd::base {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated
  std::string_view data;
};

class EmbeddedFS {
 public:
  explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file at exactly this path, if any.
  std::optional<std::string_view> Read(std::string_view path) const;
  // True when some file lies below this folder path ("" is the root).
  bool IsDir(std::string_view path) const;
  // Files whose path starts with prefix, in path order.
  std::vector<EmbeddedFile> List(std::string_view prefix = {}) const;
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace corvd::base
