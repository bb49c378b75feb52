/*
 * Turns the text of an SQL script into a list of schema changes and compares such a list with a
 * live SQLite schema. The reading half is a word matcher, not an SQL parser: it cuts one line at a
 * time into words, and a line that does not open a recognised statement is passed over. The
 * checking half queries the database for one effect after another and stops at the first mismatch
 * or error.
 */
#include "migrate/script_effects.hpp"

#include <algorithm>
#include <cctype>

#include "db/typed.hpp"

namespace corvd::migrate {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// The line's words: split at blanks and at an opening parenthesis, a name's quotes and a
// statement's semicolon taken off.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    std::string w;
    for (char c : word)
      if (c != '"' && c != '`' && c != '[' && c != ']' && c != ';') w += c;
    // Indentation, doubled blanks and a lone semicolon add no empty word, so ScriptEffects can
    // address the words by position.
    if (!w.empty()) out.push_back(std::move(w));
    word.clear();
  };
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      flush();
      // For CREATE INDEX "ix_a" ON t(b); the words are CREATE, INDEX, ix_a, ON and t.
      if (c == '(') break;
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

// The comparison leaves out present, so DROP INDEX a followed by CREATE INDEX a keeps one effect,
// the creation.
void Note(std::vector<SchemaEffect>& effects, SchemaEffect e) {
  // The last statement about an object is what the script leaves.
  std::erase_if(effects,
                [&](const SchemaEffect& o) { return o.type == e.type && o.name == e.name && o.table == e.table; });
  effects.push_back(std::move(e));
}

}  // namespace

std::vector<SchemaEffect> ScriptEffects(std::string_view script) {
  std::vector<SchemaEffect> effects;
  size_t pos = 0;
  while (pos < script.size()) {
    size_t eol = script.find('\n', pos);
    std::string_view line = script.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? script.size() : eol + 1;
    auto w = Words(line);
    // The shortest statement of interest, DROP TABLE t, has three words; this also makes w[0] to
    // w[2] valid below.
    if (w.size() < 3) continue;
    const std::string verb = Upper(w[0]);
    size_t i = 1;
    if (verb == "CREATE" || verb == "DROP") {
      std::string kind = Upper(w[i]);
      // For CREATE UNIQUE INDEX ix, i moves from 1 to 2 to find INDEX, and the step below then
      // puts it on ix at 3.
      if (kind == "UNIQUE" || kind == "VIRTUAL") kind = i + 1 < w.size() ? Upper(w[++i]) : "";
      if (kind != "TABLE" && kind != "INDEX" && kind != "TRIGGER") continue;
      ++i;
      // IF NOT EXISTS / IF EXISTS
      if (i < w.size() && Upper(w[i]) == "IF") {
        while (i < w.size() && Upper(w[i]) != "EXISTS") ++i;
        ++i;
      }
      if (i >= w.size()) continue;
      std::string kindName = kind == "TABLE" ? "table" : kind == "INDEX" ? "index" : "trigger";
      Note(effects, {kindName, "", w[i], verb == "CREATE"});
    } else if (verb == "ALTER" && Upper(w[1]) == "TABLE" && w.size() >= 5 && Upper(w[3]) == "ADD") {
      // In ALTER TABLE t ADD COLUMN c the name is w[5]; without the optional COLUMN it is w[4].
      i = 4;
      if (Upper(w[i]) == "COLUMN") ++i;
      if (i < w.size()) Note(effects, {"column", w[2], w[i], true});
    }
  }
  return effects;
}

base::Result<bool> SchemaShows(db::Pool& pool, const std::vector<SchemaEffect>& effects) {
  if (effects.empty()) return false;
  const auto ctx = base::Context::Background();
  for (const auto& e : effects) {
    base::Result<int64_t> n =
        e.type == "column"
            ? db::typed::One<int64_t>(pool, ctx, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", e.table,
                                      e.name)
            : db::typed::One<int64_t>(pool, ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?",
                                      e.type, e.name);
    if (!n) return std::unexpected(n.error());
    if ((*n > 0) != e.present) return false;
  }
  return true;
}

}  // namespace corvd::migrate
