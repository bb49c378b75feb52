#include "server/ops/restore_mark.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>

#include "base/json.hpp"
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
  boost::json::array list;
  for (const auto& i : ids) list.emplace_back(i);
  if (auto st = db::SettingsQueries(database.Write()).SetSetting(ctx, kRestoringSetting, base::json::Marshal(list));
      !st)
    base::log::Printf("protect: keep the unprotects under way: {}", st.error().Message());
}

}  // namespace

std::vector<std::string> RestoringIds(db::DBTX& pool, const base::Context& ctx) {
  std::vector<std::string> ids;
  auto text = db::SettingsQueries(pool).GetSetting(ctx, kRestoringSetting);
  if (!text || text->empty()) return ids;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_array()) return ids;
  for (const auto& e : v->as_array())
    if (e.is_string()) ids.emplace_back(e.as_string());
  return ids;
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

}  // namespace corvd::server
