/*
 * Keeps the ids of servers being unprotected as one list in a setting, and wraps a change of
 * client files in those marks. Each change of the list reads it whole, edits the copy and writes
 * it back while holding one process-wide lock. CommitMarked does not take that lock itself: it
 * marks, commits and unmarks through functions that each take it briefly.
 */
#include "server/ops/restore_mark.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "db/queries_settings.hpp"

namespace corvd::server {
namespace {

// The read and the write of the list are two statements: two unprotects at once must not each
// write a list without the other's id.
std::mutex& MarksLock() {
  // Not recursive: a function that holds it must not call another that locks it, or the thread
  // blocks on itself.
  static std::mutex mu;
  return mu;
}

base::Status Write(db::DB& database, const base::Context& ctx, const std::vector<std::string>& ids) {
  auto st = db::SettingsQueries(database.Write()).SetTextList(ctx, kRestoringSetting, ids);
  if (!st) base::log::Printf("protect: keep the unprotects under way: {}", st.error().Message());
  return st;
}

}  // namespace

std::vector<std::string> RestoringIds(db::DBTX& pool, const base::Context& ctx) {
  return db::SettingsQueries(pool).GetTextList(ctx, kRestoringSetting);
}

base::Status MarkRestoring(db::DB& database, const base::Context& ctx, const std::string& id) {
  std::lock_guard lk(MarksLock());
  auto ids = RestoringIds(database.Write(), ctx);
  // The list holds an id once, so marking it again succeeds without a write.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {};
  ids.push_back(id);
  if (auto st = Write(database, ctx, ids); !st) return base::WrapFail("store: mark the restore", st.error());
  return {};
}

void UnmarkRestoring(db::DB& database, const base::Context& ctx, const std::string& id) {
  std::lock_guard lk(MarksLock());
  auto ids = RestoringIds(database.Write(), ctx);
  auto kept = ids;
  std::erase(kept, id);
  // Equal sizes mean the id was not in the list, which saves a write.
  if (kept.size() != ids.size()) (void)Write(database, ctx, kept);
}

void ClearRestoring(db::DB& database, const base::Context& ctx) {
  std::lock_guard lk(MarksLock());
  if (!RestoringIds(database.Write(), ctx).empty()) (void)Write(database, ctx, {});
}

base::Status CommitMarked(const base::Context& ctx, db::DB& database, const std::vector<std::string>& ids,
                          configwriter::PlaceEdits& edits, const std::function<base::Status(db::DBTX&)>& statements) {
  // A store that refuses the marks would refuse the change too: nothing is written then.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto st = MarkRestoring(database, ctx, ids[i]); !st) {
      // With three ids and a failure on the third, i is 2 and the marks at 0 and 1 are taken back.
      for (std::size_t j = 0; j < i; ++j) UnmarkRestoring(database, ctx, ids[j]);
      return st;
    }
  auto st = configwriter::CommitWithFiles(ctx, database, edits, statements);
  // The marks go whether the commit succeeded or failed; its result is what the caller gets.
  for (const auto& id : ids) UnmarkRestoring(database, ctx, id);
  return st;
}

}  // namespace corvd::server
