#pragma once
// A server's places (an entry, by its name, in one client file) and the entries that give a
// place back to its client: the client's own entry as it was before the protection.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "configwriter/place_edits.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"

namespace corvd::server {

class Server;

// The server's places, oldest first. A row that has none stored yet (registered by hand and
// given a file) has its own file's entry, under its name, as its one place.
base::Result<std::vector<db::ClientEntry>> ServerPlaces(const base::Context& ctx, db::DBTX& read,
                                                        const db::Server& row);

// What a place's file holds under the place's name.
enum class PlaceHolds {
  Ours,     // an entry of ours (the shim, the gateway) for this server
  Own,      // the client's own entry, starting or reaching this server's program
  Other,    // another entry: the user put something else there
  Nothing,  // no entry, or no file
};
// An unreadable file is an error. entry, when given, gets the entry read (nullopt: none).
base::Result<PlaceHolds> ReadPlace(const db::ClientEntry& place, const db::Server& row,
                                   std::optional<boost::json::object>* entry = nullptr);

// The direct entry a client launches the server with again, from the row's saved launch
// data (orig_ columns; else a shim entry's CORVD_ORIG_ members in env; else the row's own
// command), vault references resolved to their values: the client starts it itself and
// cannot resolve them. A remote server's entry is its address (and headers). nullopt when there
// is neither a command nor an address. An environment that would be empty is left out. A
// reference the vault cannot resolve stays, and its secret's name goes to missing when given.
std::optional<boost::json::object> DirectEntry(const base::Context& ctx, Server& s, const db::Server& row,
                                               std::vector<std::string>* missing = nullptr);

// The entry that gives the place back to its client: the entry kept there at protection (its
// references resolved), else, for a row without saved launch data, the ".bak" copy's entry when
// that is the client's own, else DirectEntry (from the shim entry's CORVD_ORIG_ members when
// the row has no saved launch). withSecrets false leaves the environment out. Fails, saying why,
// when there is nothing to put back, or when a credential of it is a reference the vault cannot
// resolve (it is never written as the reference).
base::Result<boost::json::object> OwnEntry(const base::Context& ctx, Server& s, const db::Server& row,
                                           const db::ClientEntry& place, bool withSecrets);

// Plans giving the routed places back: where a file still holds our entry for the server (or
// the ruleset injection keeps the entry out of it), the client's own entry is written; a place
// whose file holds anything else is left as it is. Fails with "<file>: <why>" for a place that
// holds ours and has nothing to put back, or whose file cannot be read.
base::Status PlanGiveBack(const base::Context& ctx, Server& s, const db::Server& row,
                          const std::vector<db::ClientEntry>& places, bool withSecrets,
                          configwriter::PlaceEdits& edits);

}  // namespace corvd::server
