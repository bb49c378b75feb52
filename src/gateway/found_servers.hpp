#pragma once
// How servers found in project and client files become server rows: entries the store already
// knows (by name or id, in any letter case) and entries that point at the system itself are
// passed over; the rest are stored with the file they came from.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "db/db.hpp"
#include "db/rows_servers.hpp"
#include "discovery/reader.hpp"

namespace corvd::gateway {

// A server found in a project's own files waits for the user before anything runs it.
inline constexpr std::string_view kActivationPending = "pending";
inline constexpr std::string_view kActivationActive = "active";
inline constexpr std::string_view kProjectLocalClient = "project-local";

struct FoundServerRules {
  // The row's and the record's client; empty: the entry's own client.
  std::string client;
  // Remote transports ("sse", "http", "streamable_http") are stored "proxied"; else "direct".
  bool proxiedWhenRemote = false;
  std::string activationStatus;
};

// True for an entry that launches or reaches the system itself: a URL holding "127.0.0.1"
// and "/mcp/", a command ending in "corvd-shim", or a command ending in "corvd" whose first
// argument is "tools-serve".
bool IsOwnedEntry(const discovery::DiscoveredServer& entry);

// Stores the new entries, in order, against the rows listed before; the number stored.
int RegisterFoundServers(const base::Context& ctx, db::DB& database,
                         const std::vector<discovery::DiscoveredServer>& entries,
                         const std::vector<db::Server>& existing, const FoundServerRules& rules);

}  // namespace corvd::gateway
