#pragma once
// Start-up reconciliation of protection: a protect, or its undoing, is two writes (a client's
// file, then the server's row), and a kill between them leaves the two disagreeing. Run after
// discovery read the files and before the protection guarantee, it makes each pair agree and
// logs what it changed:
// - a client's global file holds an entry that starts the shim for a server whose row says it
//   is not protected ("direct"): the protect rewired the file and did not save the row; the row is
//   completed (its launch kept as the original one, marked protected);
// - a server marked as being unprotected (server/ops/restore_mark.hpp) whose row still says
//   protected: when no client's file starts the shim for it any more, its own entry was put
//   back and the row is marked unprotected; else it stays protected. The marks are cleared.
// A row that says protected while a file holds the server's own entry, with no mark, is left
// to the protection guarantee, which puts the shim back.
#include <vector>

#include "base/context.hpp"
#include "db/db.hpp"
#include "discovery/reader.hpp"

namespace corvd::cmd {

// found: the servers discovery just read from the clients' files.
void reconcileProtection(const base::Context& ctx, db::DB& database,
                         const std::vector<discovery::DiscoveredServer>& found);

}  // namespace corvd::cmd
