/*
 * Builds the table of client descriptors, keeps one shared copy for the process and works out
 * where a client's configuration file lies. Embedded descriptors are registered first and the
 * user's own after them, so a user file with the same id takes the built-in one's place. Lookups
 * go through SharedRegistry, which loads on first use and again after ClearSharedRegistry. For a
 * path, the descriptor's entries are filtered by platform, sorted by priority, expanded and then
 * checked on disk.
 */
#include "discovery/descriptor_registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "discovery/embedded.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace corvd::discovery {

// The pointer leads into `ordered`: do not keep it across a Register or beyond the registry's
// life.
const ClientDescriptor* DescriptorRegistry::Find(const std::string& id) const {
  auto it = byID.find(id);
  return it == byID.end() ? nullptr : &ordered[it->second];
}

// A known id is overwritten in its old position, so the order holds and the indexes in byID stay
// right.
void DescriptorRegistry::Register(ClientDescriptor d) {
  auto it = byID.find(d.id);
  if (it != byID.end()) {
    ordered[it->second] = std::move(d);
    return;
  }
  // Must come before the push_back: size() is still the new element's index, and d.id has not been
  // moved away.
  byID.emplace(d.id, ordered.size());
  ordered.push_back(std::move(d));
}

DescriptorRegistry loadRegistryFrom(const Logger& log, const base::EmbeddedFS& builtIn,
                                    const std::optional<std::string>& home) {
  DescriptorRegistry reg;
  // The embedded list is already in path order.
  for (const auto& f : builtIn.List("descriptors/")) {
    if (!base::HasSuffix(f.path, ".yaml")) continue;
    auto d = DecodeDescriptor(f.data);
    // A bad descriptor costs only itself: it is logged and the loop goes on.
    if (!d) {
      Logf(log, "discovery: embedded descriptor {}: parse error: {}", f.path, d.error().Message());
      continue;
    }
    if (d->id.empty()) {
      Logf(log, "discovery: embedded descriptor {}: missing id field", f.path);
      continue;
    }
    reg.Register(std::move(*d));
  }

  if (!home || home->empty()) return reg;
  fs::path userDir = fs::path(*home) / ".corvd" / "integrations";
  std::error_code ec;
  fs::directory_iterator it(userDir, ec);
  // A folder that is absent or cannot be opened leaves the built-in descriptors alone, without a
  // log line.
  if (ec) return reg;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code, so that an entry whose type cannot be read counts as a file and does
    // not end the walk.
    std::error_code typeEc;
    bool isDir = it->is_directory(typeEc);
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  // Directory order is unspecified; sorting makes the outcome repeatable. If a.yaml and b.yaml
  // share an id, b.yaml wins.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDir] : entries) {
    if (isDir || !base::HasSuffix(name, ".yaml")) continue;
    auto data = base::ReadFile((userDir / name).string());
    if (!data) {
      Logf(log, "discovery: integrations/{}: read error: {}", name, data.error().Message());
      continue;
    }
    auto d = DecodeDescriptor(*data);
    if (!d) {
      Logf(log, "discovery: integrations/{}: parse error: {}", name, d.error().Message());
      continue;
    }
    if (d->id.empty()) {
      Logf(log, "discovery: integrations/{}: missing id field — skipped", name);
      continue;
    }
    // Copied for the log line below, because the move empties *d.
    std::string id = d->id;
    reg.Register(std::move(*d));
    Logf(log, "discovery: loaded user descriptor {} from integrations/{}", base::Quote(id), name);
  }
  return reg;
}

DescriptorRegistry loadRegistry(const Logger& log) {
  auto home = base::HomeDir();
  return loadRegistryFrom(log, BuiltInDescriptors(), home ? std::optional<std::string>(*home) : std::nullopt);
}

namespace {
// Guards the gShared pointer; the registry behind it is const and is read without the lock.
std::mutex gSharedMu;
std::shared_ptr<const DescriptorRegistry> gShared;
}  // namespace

std::shared_ptr<const DescriptorRegistry> SharedRegistry() {
  {
    std::lock_guard lk(gSharedMu);
    if (gShared) return gShared;
  }
  // Built outside the lock: two first users may both build, and either result is kept.
  auto built = std::make_shared<const DescriptorRegistry>(loadRegistry(StandardLogger()));
  std::lock_guard lk(gSharedMu);
  // Whoever comes second drops its own build and returns the stored one, so both hold the same
  // registry.
  if (!gShared) gShared = std::move(built);
  return gShared;
}

// Callers already holding the registry keep it alive through their shared_ptr; the next
// SharedRegistry call with nothing stored reads the user's files again.
void ClearSharedRegistry() {
  std::lock_guard lk(gSharedMu);
  gShared.reset();
}

// Returns a copy, which stays usable after the shared registry is cleared.
std::optional<ClientDescriptor> GetDescriptor(const std::string& clientID) {
  auto reg = SharedRegistry();
  if (const ClientDescriptor* d = reg->Find(clientID)) return *d;
  return std::nullopt;
}

std::vector<ConfigPath> platformPaths(const ClientDescriptor& d) {
  std::vector<ConfigPath> out;
  for (const auto& p : d.paths) {
    if (p.platform != platform::kPlatformName) continue;
    ConfigPath c = p;
    // Set before the sort, or an unset priority would come ahead of an explicit 1. Priorities 2,
    // 0, 1 become 2, 1, 1, and the stable sort puts the second entry first, then the third, then
    // the first.
    if (c.priority == 0) c.priority = 1;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ConfigPath& a, const ConfigPath& b) { return a.priority < b.priority; });
  return out;
}

std::vector<std::string> expandPaths(const std::vector<ConfigPath>& paths) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::string home = base::HomeDir().value_or("");
  std::string xdg = env("XDG_CONFIG_HOME");
  // An empty variable counts as unset: with home /home/u, "$XDG_CONFIG_HOME/x.json" becomes
  // "/home/u/.config/x.json".
  if (xdg.empty()) xdg = (fs::path(home) / ".config").string();
  std::string appdata = env("APPDATA");
  std::string userprofile = env("USERPROFILE");
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string s = p.path;
    // Plain text replacement, with no notion of where a name ends; an unset APPDATA or USERPROFILE
    // is replaced by nothing.
    s = base::ReplaceAll(s, "$HOME", home);
    s = base::ReplaceAll(s, "$XDG_CONFIG_HOME", xdg);
    s = base::ReplaceAll(s, "$APPDATA", appdata);
    s = base::ReplaceAll(s, "%APPDATA%", appdata);
    s = base::ReplaceAll(s, "$USERPROFILE", userprofile);
    s = base::ReplaceAll(s, "%USERPROFILE%", userprofile);
    out.push_back(std::move(s));
  }
  return out;
}

// The first candidate that exists wins. If none does, the one with the best priority is returned,
// so a result need not exist on disk; "" means an unknown client or no path for this platform.
std::string GlobalConfigPath(const std::string& clientID) {
  auto d = GetDescriptor(clientID);
  if (!d) return "";
  auto candidates = expandPaths(platformPaths(*d));
  for (const auto& c : candidates) {
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as absent and does not throw.
    if (fs::exists(c, ec)) return c;
  }
  return candidates.empty() ? "" : candidates.front();
}

}  // namespace corvd::discovery
