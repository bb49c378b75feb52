// The candidate files of every client, as the global configuration watcher needs them.
#include <filesystem>
#include <set>

#include "discovery/discovery.hpp"

namespace fs = std::filesystem;

namespace corvd::discovery {

std::vector<GlobalConfigEntry> ResolveGlobalConfigPaths(const Logger&) {
  auto reg = SharedRegistry();
  std::vector<GlobalConfigEntry> out;
  std::set<std::string> seen;
  for (const auto& d : reg->ordered) {
    for (const auto& candidate : expandPaths(platformPaths(d))) {
      std::error_code ec;
      fs::path abs = fs::absolute(candidate, ec);
      if (ec) continue;
      fs::path dir = abs.parent_path();
      std::string base = abs.filename().string();
      // Only the folder is resolved, so a file that does not exist yet still gets an entry, and a
      // linked file keeps its own name. When the folder is missing too, the plain absolute path
      // stands.
      fs::path resolved = fs::canonical(dir, ec);
      std::string path = abs.string();
      if (!ec) {
        dir = resolved;
        path = (resolved / base).string();
      }
      // Compared after resolving, so two spellings of one file through a linked folder merge, and
      // the earlier client in registry order keeps it.
      if (!seen.insert(path).second) continue;
      out.push_back({path, dir.string(), base, d});
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::map<std::string, std::vector<GlobalConfigEntry>>> ResolveGlobalConfigDirs(
    const Logger& log) {
  std::map<std::string, std::vector<GlobalConfigEntry>> byDir;
  std::vector<std::string> dirs;
  for (auto& e : ResolveGlobalConfigPaths(log)) {
    // The folder is recorded before e is moved away; dirs keeps the order of first appearance,
    // which the sorted map loses.
    auto [it, inserted] = byDir.try_emplace(e.Dir);
    if (inserted) dirs.push_back(e.Dir);
    it->second.push_back(std::move(e));
  }
  return {std::move(dirs), std::move(byDir)};
}

bool IsGlobalConfigDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace corvd::discovery
