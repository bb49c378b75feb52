#pragma once
// The registry of client descriptors: the built-in ones (compiled in, in file-name order)
// and the user's own from ~/.corvd/integrations, a user file replacing a built-in client of
// the same id in place. Every list of clients is produced in the registry's order.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/embedded_fs.hpp"
#include "discovery/descriptor.hpp"
#include "discovery/logger.hpp"

namespace corvd::discovery {

struct DescriptorRegistry {
  std::vector<ClientDescriptor> ordered;
  std::map<std::string, std::size_t> byID;  // id -> index into ordered

  const ClientDescriptor* Find(const std::string& id) const;
  // Adds d, or replaces the descriptor with the same id at its place.
  void Register(ClientDescriptor d);
};

// A fresh registry from the built-in descriptors and the user's folder. Never fails:
// unreadable or id-less files are logged and skipped.
DescriptorRegistry loadRegistry(const Logger& log);
// The same from a given set of built-in files and home folder (none: no user descriptors).
DescriptorRegistry loadRegistryFrom(const Logger& log, const base::EmbeddedFS& builtIn,
                                    const std::optional<std::string>& home);

// The process-wide registry, built on first use with the standard log and kept until cleared.
std::shared_ptr<const DescriptorRegistry> SharedRegistry();
// Drops the kept registry; the next use rebuilds it (after a user descriptor was saved).
void ClearSharedRegistry();

std::optional<ClientDescriptor> GetDescriptor(const std::string& clientID);

// The candidates of the running operating system, in try order (priority, then file order).
std::vector<ConfigPath> platformPaths(const ClientDescriptor& d);
// The candidates with $HOME, $XDG_CONFIG_HOME, $APPDATA, %APPDATA%, $USERPROFILE and
// %USERPROFILE% replaced; nothing else is expanded or cleaned.
std::vector<std::string> expandPaths(const std::vector<ConfigPath>& paths);

// The first expanded candidate that exists, else the first candidate, else "" (no such
// client, or no candidate for this system). For writing a file the client has not made yet.
std::string GlobalConfigPath(const std::string& clientID);

}  // namespace corvd::discovery
