// Project files: the per-project MCP files that clients read inside a project folder.
#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "discovery/discovery.hpp"

namespace fs = std::filesystem;

namespace corvd::discovery {
namespace {

// Each project-local path once, with the first descriptor that names it.
std::vector<const ClientDescriptor*> ProjectFileOwners(const DescriptorRegistry& reg) {
  std::vector<const ClientDescriptor*> out;
  std::set<std::string> seen;
  for (const auto& d : reg.ordered) {
    // The first descriptor in registry order owns a shared path, so its rules alone are used to
    // read that file.
    if (d.projectLocalPath.empty() || !seen.insert(d.projectLocalPath).second) continue;
    out.push_back(&d);
  }
  return out;
}

}  // namespace

base::Result<std::vector<DiscoveredServer>> ScanProjectLocalConfigs(const std::string& projectDir,
                                                                    const DescriptorRegistry* reg) {
  // Keeps the shared registry alive for the whole scan, because the owners are bare pointers into
  // it.
  std::shared_ptr<const DescriptorRegistry> shared;
  if (reg == nullptr) {
    shared = SharedRegistry();
    reg = shared.get();
  }
  std::vector<DiscoveredServer> out;
  for (const ClientDescriptor* d : ProjectFileOwners(*reg)) {
    std::string file = (fs::path(projectDir) / d->projectLocalPath).string();
    auto data = base::ReadFile(file);
    if (!data || !ParseClientJSON(*data, d->commentsAllowed)) continue;
    auto servers = parseServersFromData(*d, *data, file);
    if (!servers) continue;
    for (auto& s : *servers) {
      // Replaces the descriptor id set by entryMapToServers; ConfigPath still tells which file the
      // server came from.
      s.Client = "project-local";
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::string ClientIDForProjectConfig(const std::string& path) {
  auto reg = SharedRegistry();
  fs::path p(path);
  std::string base = p.filename().string();
  std::string parentName = p.parent_path().filename().string();
  for (const ClientDescriptor* d : ProjectFileOwners(*reg)) {
    fs::path local(d->projectLocalPath);
    // Only the file name and its nearest folder are compared. For "/work/app/.cursor/mcp.json"
    // these are "mcp.json" and ".cursor", so a descriptor with ".cursor/mcp.json" matches whatever
    // the project folder is.
    if (local.filename().string() != base) continue;
    fs::path folder = local.parent_path();
    // A descriptor path without a folder matches on the file name alone, in any folder.
    if (folder.empty() || folder == ".") return d->id;
    if (folder.filename().string() == parentName) return d->id;
  }
  return "";
}

}  // namespace corvd::discovery
