#pragma once
// How servers found in project and client files become server rows: an entry is the server its
// place (client, file, name) lists, or another server of that name started the same way, or a
// server of its own (configwriter/client_entries.hpp); entries that point at the system itself
// are passed over.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "configwriter/client_entries.hpp"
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
  std::string activationStatus;
  // What a row's vault reference stands for (configwriter::SameServer); empty: no vault.
  configwriter::ResolveRef resolve = {};
};

// True for an entry that launches or reaches the system itself (configwriter::IsOwnedServer):
// a gateway URL, the tools server, or any form of shim command.
bool IsOwnedEntry(const discovery::DiscoveredServer& entry);

// Records the entries, in order; the number of servers stored. An entry of a stored, unprotected
// server listed only at its place whose address or command line changed updates that row;
// updated (when given) gets those rows' ids, added (when given) the ids of the rows stored.
// existing: the rows before (an entry named after a row's id is passed over).
int RegisterFoundServers(const base::Context& ctx, db::DB& database,
                         const std::vector<discovery::DiscoveredServer>& entries,
                         const std::vector<db::Server>& existing, const FoundServerRules& rules,
                         std::vector<std::string>* updated = nullptr, std::vector<std::string>* added = nullptr);

// The entry's launch data differs from the row's (URL, command or arguments).
bool LaunchChanged(const discovery::DiscoveredServer& entry, const db::Server& row);

}  // namespace corvd::gateway
