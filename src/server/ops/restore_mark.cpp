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
  static std::mutex mu;
  return mu;
}

void Write(db::DB& database, const base::Context& ctx, const std::vector<std::string>& ids) {
  if (auto st = db::SettingsQueries(database.Write()).SetTextList(ctx, kRestoringSetting, ids); !st)
    base::log::Printf("protect: keep the unprotects under way: {}", st.error().Message());
}

}  // namespace

std::vector<std::string> RestoringIds(db::DBTX& pool, const base::Context& ctx) {
  return db::SettingsQueries(pool).GetTextList(ctx, kRestoringSetting);
}

void MarkRestoring(db::DB& database, const base::Context& ctx, const std::string& id) {
  std::lock_guard lk(MarksLock());
  auto ids = RestoringIds(database.Write(), ctx);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  Write(database, ctx, ids);
}

void UnmarkRestoring(db::DB& database, const base::Context& ctx, const std::string& id) {
  std::lock_guard lk(MarksLock());
  auto ids = RestoringIds(database.Write(), ctx);
  auto kept = ids;
  std::erase(kept, id);
  if (kept.size() != ids.size()) Write(database, ctx, kept);
}

void ClearRestoring(db::DB& database, const base::Context& ctx) {
  std::lock_guard lk(MarksLock());
  if (!RestoringIds(database.Write(), ctx).empty()) Write(database, ctx, {});
}

base::Status CommitMarked(const base::Context& ctx, db::DB& database, const std::vector<std::string>& ids,
                          configwriter::PlaceEdits& edits, const std::function<base::Status(db::DBTX&)>& statements) {
  for (const auto& id : ids) MarkRestoring(database, ctx, id);
  auto st = configwriter::CommitWithFiles(ctx, database, edits, statements);
  for (const auto& id : ids) UnmarkRestoring(database, ctx, id);
  return st;
}

}  // namespace corvd::server
