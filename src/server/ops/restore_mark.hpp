#pragma once
// The unprotect of a server (its own entry put back in the client's file) is two writes: the
// file, then the row. The server is marked in the store before the first and unmarked after
// the second, so that a start after a kill in between knows that the file, not the row, says
// what the user asked for (the start-up's reconciliation reads the marks).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "configwriter/place_edits.hpp"
#include "db/db.hpp"

namespace corvd::server {

// The setting that holds the marks: a JSON list of server ids.
inline constexpr std::string_view kRestoringSetting = "protect.restoring_ids";

// Adds id. A mark that could not be stored is the error: the unprotect then writes no file, since
// a store that refuses the mark will refuse the row's change too.
base::Status MarkRestoring(db::DB& database, const base::Context& ctx, const std::string& id);
// Removes id; a failure to store is logged (the start-up then takes the file's word).
void UnmarkRestoring(db::DB& database, const base::Context& ctx, const std::string& id);
// The marked ids, in order; empty when none or unreadable.
std::vector<std::string> RestoringIds(db::DBTX& pool, const base::Context& ctx);
// Drops every mark (once the start-up has read them).
void ClearRestoring(db::DB& database, const base::Context& ctx);

// Gives client entries back and records it in one step (configwriter::CommitWithFiles), with the
// servers ids marked while it runs.
base::Status CommitMarked(const base::Context& ctx, db::DB& database, const std::vector<std::string>& ids,
                          configwriter::PlaceEdits& edits, const std::function<base::Status(db::DBTX&)>& statements);

}  // namespace corvd::server
