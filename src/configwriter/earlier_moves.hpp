#pragma once
// The first start after an earlier version that moved a protected server's entry out of the global
// file its client listed it in, into another global file of the same client (VSCodium's into VS
// Code's, Claude Code's ~/.claude.json into ~/.claude/mcp.json), and recorded only where it put it.
//
// The store then says the place is the file the entry went to. What says where it came from is
// the copy the earlier version kept of the file it took the entry out of (its ".bak"): the entry
// goes back there, with its record, when that copy holds under the place's name exactly the entry
// the store kept as the client's own (with none kept: an entry of the server's own launch), the
// file no longer holds one of that name, and the file it went to did not hold one of the user's
// before. Anything less certain stays where it is.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>

#include "base/context.hpp"
#include "configwriter/client_entries.hpp"
#include "db/db.hpp"

namespace corvd::configwriter {

// Set once the first start of this version has put back what earlier versions moved between a
// client's own global files.
inline constexpr const char* kEarlierClientMovesSetting = "migration.earlier_client_moves";

// The kept entry as its client wrote it: each vault reference protect put in it replaced by the
// secret's value; nullopt when it holds none or one cannot be resolved.
using KeptAsWritten = std::function<std::optional<boost::json::object>(const boost::json::object& kept)>;

// Each move is written with its record as one step, logged with both files; failures are logged,
// and the whole is tried again at the next start. asWritten, when given, lets a kept entry whose
// credentials went into the vault be recognised in the copy, which holds them as written.
// resolve lets an entry of the server's own launch be recognised when its credentials are in the vault.
void ReturnEarlierClientMoves(const base::Context& ctx, db::DB& database, const KeptAsWritten& asWritten = {},
                              const ResolveRef& resolve = {});

}  // namespace corvd::configwriter
