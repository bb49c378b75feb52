/*
 * Parses whole numbers strictly and reads names and id sets from the store for several routes.
 * Failures are soft: the parser and the name map give nullopt, while an unreadable id set comes
 * back empty. Adding an id reads the set, inserts and writes the whole list back under one lock,
 * which is shared by all keys.
 */
#include "server/api/oversight_common.hpp"

#include <charconv>
#include <mutex>

#include "base/json.hpp"
#include "db/queries_oversight.hpp"
#include "db/queries_settings.hpp"
#include "server/server.hpp"

namespace corvd::server {

std::optional<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Rejects a second sign: "+-5" leaves "-5" here and fails, though from_chars alone would accept
  // it once the plus is gone.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a leading minus but no plus.
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), n);
  // Digits alone can still be too large: 9223372036854775808 is one past the 64-bit maximum and
  // gives nullopt.
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return n;
}

std::optional<std::map<std::string, std::string>> ServerNames(const Ctx& c) {
  db::DB* database = c.server.Database();
  if (!database) return std::nullopt;
  auto rows = db::OversightQueries(database->Read()).ListServerNames(c.Context());
  if (!rows) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& r : *rows) out.insert_or_assign(std::move(r.id), std::move(r.name));
  return out;
}

std::set<std::string> ReadIDSet(db::DBTX& pool, const base::Context& ctx, std::string_view key) {
  std::set<std::string> out;
  auto text = db::SettingsQueries(pool).GetSetting(ctx, key);
  if (!text || text->empty()) return out;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_array()) return out;
  std::set<std::string> ids;
  for (const auto& e : v->as_array()) {
    // Returns the untouched empty set, not the ids gathered so far: one element of another type
    // voids the whole list.
    if (!e.is_string()) return out;
    ids.emplace(e.as_string());
  }
  return ids;
}

void AddToIDSet(db::DB& database, const base::Context& ctx, std::string_view key, const std::string& id) {
  // The read and the write are two statements: without the lock, two requests at once would
  // each write a set without the other's id.
  static std::mutex mu;
  std::lock_guard lk(mu);
  // Reads through the same write handle that stores the list below.
  std::set<std::string> ids = ReadIDSet(database.Write(), ctx, key);
  ids.insert(id);
  boost::json::array list;
  for (const auto& i : ids) list.emplace_back(i);
  (void)db::SettingsQueries(database.Write()).SetSetting(ctx, key, base::json::Marshal(list));
}

}  // namespace corvd::server
