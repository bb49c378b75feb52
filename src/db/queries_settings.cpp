/*
 * Keeps settings as text under a key and lays string lists over them as JSON arrays. SetTextList
 * writes what GetTextList reads back, both through the plain get and set.
 */
#include "db/queries_settings.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::One;

base::Result<std::string> SettingsQueries::GetSetting(const Ctx& ctx, sv key) {
  return One<std::string>(*db_, ctx, Sql("GetSetting"), key);
}

base::Status SettingsQueries::SetSetting(const Ctx& ctx, sv key, sv value) {
  return Exec(*db_, ctx, Sql("SetSetting"), key, value);
}

// Each failure ends in an empty list, so the result cannot show whether the key is missing,
// unreadable or really empty.
std::vector<std::string> SettingsQueries::GetTextList(const Ctx& ctx, sv key) {
  std::vector<std::string> items;
  auto text = GetSetting(ctx, key);
  if (!text || text->empty()) return items;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_array()) return items;
  // Elements that are not strings are skipped, not converted: ["a", 1, "b"] gives a and b.
  for (const auto& e : v->as_array())
    if (e.is_string()) items.emplace_back(e.as_string());
  return items;
}

base::Status SettingsQueries::SetTextList(const Ctx& ctx, sv key, const std::vector<std::string>& items) {
  boost::json::array list;
  for (const auto& i : items) list.emplace_back(i);
  return SetSetting(ctx, key, base::json::Marshal(list));
}

}  // namespace corvd::db
