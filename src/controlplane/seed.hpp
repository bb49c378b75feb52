#pragma once
#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::db {
class DB;
}

namespace corvd::controlplane {

// The stored modes cover every tool of the control plane: the two command-list tools, which a
// store made before they existed lacks, are added as "disabled" to the control plane's ruleset.
// A mode already stored for them stays.
base::Status SeedCommandToolModes(const base::Context& ctx, db::DB& database);

}  // namespace corvd::controlplane
