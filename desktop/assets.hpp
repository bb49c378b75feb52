#pragma once
// The asset table: the shell's page folder (the dashboard build with the splash and crash pages),
// compiled in as one brotli stream per file and decompressed on every request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_fs.hpp"

namespace corvd::desktop {

class AssetTable {
 public:
  // tree holds "files/<path>" streams and "script-digests.txt".
  explicit AssetTable(const base::EmbeddedFS& tree) : tree_(tree) {}
  // The compiled-in table.
  static const AssetTable& Builtin();

  // The decompressed bytes under key ("/splashscreen.html"); nothing when the key is absent or its
  // stream does not decompress.
  std::optional<std::string> Get(std::string_view key) const;
  // Every key, in order.
  std::vector<std::string> Keys() const;
  // "'sha256-…'" of each script file.
  std::vector<std::string> ScriptDigests() const;

  struct Resolved {
    std::string key;
    std::string bytes;
  };
  // A request path at the local origin: one trailing "/" removed, percent-decoded, then the path,
  // path + ".html", path + "/index.html" and "index.html" tried in turn.
  std::optional<Resolved> Resolve(std::string_view requestPath) const;

 private:
  const base::EmbeddedFS& tree_;
};

// The content type served for a key, by its extension.
std::string_view ContentTypeFor(std::string_view key);

// Decompresses one brotli stream; nothing when it is damaged.
std::optional<std::string> BrotliDecode(std::string_view stream);

}  // namespace corvd::desktop
