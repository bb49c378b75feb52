#pragma once
// A protected place whose file holds the client's own entry again (a save made from a text loaded
// before the protection, by an editor or a script) is put back to the shim while the daemon runs,
// as the start does: the rest of the file, the user's other changes included, stays.
#include <string>
#include <vector>

#include "base/context.hpp"
#include "db/db.hpp"

namespace corvd::configwriter {

// For each routed place of the client's file whose server starts the shim and whose entry is the
// client's own with the server's program again: the shim is written over that very entry (an
// entry changed meanwhile, or a place given back meanwhile, is left alone). Another program under
// the name is the user's and stays. The names put back, in the record's order.
std::vector<std::string> PutBackProtection(const base::Context& ctx, db::DB& database, const std::string& client,
                                           const std::string& configPath);

}  // namespace corvd::configwriter
