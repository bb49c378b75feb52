#pragma once
// What the credential, secret and vault groups share: the server rows as the inventory gives
// them, and body decoding for handlers whose own checks come before the body is read.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/rows_servers.hpp"
#include "server/handler.hpp"

namespace corvd::db {
class DB;
}

namespace corvd::server {

// Every server row by name: the inventory's list, else the store's.
base::Result<std::vector<db::Server>> ServersRaw(const Ctx& c);

// Decodes the request body into out by the lenient rules; false when it does not decode.
template <class T>
bool DecodeInto(const Ctx& c, T& out) {
  return DecodeBody(c.HTTP().Body(), out).has_value();
}

// The store, or the failure a route answers without one.
Result<db::DB*> Store(const Ctx& c);

// Binds the server's variable to a vault reference for every ruleset: the server-wide binding
// of that variable points at ref afterwards (made, or moved from an older secret).
base::Status BindServerWide(const base::Context& ctx, db::DB& database, const std::string& serverId,
                            const std::string& var, const std::string& ref);

}  // namespace corvd::server
