// The catalogue's keyset pages: statement texts put together at run time from fixed pieces.
// Only the values (search text, category, cursor, limit) are bound; the sort column comes
// from the fixed table below, never from the caller's text.
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "db/queries_registry.hpp"

namespace corvd::db {

namespace {

constexpr std::string_view kEntryColumns[] = {"id",
                                              "name",
                                              "description",
                                              "version",
                                              "is_latest",
                                              "published_at",
                                              "updated_at_reg",
                                              "packages_json",
                                              "cached_at",
                                              "icon_url",
                                              "use_count",
                                              "source_url",
                                              "remotes_json",
                                              "env_vars_json",
                                              "visitors_week",
                                              "visitors_4week",
                                              "visitors_total",
                                              "is_official",
                                              "category"};

struct SortSpec {
  std::string_view column;
  bool descending;
  bool byName;  // ties broken by name before id ("popular", "trending")
};

// The sort name's column and direction; the last tiebreak is always id ascending.
SortSpec SortFor(std::string_view sort) {
  if (sort == "alpha") return {"name", false, false};
  if (sort == "recent") return {"cached_at", true, false};
  if (sort == "trending") return {"visitors_4week", true, true};
  return {"visitors_week", true, true};  // "popular", "relevance" and anything else
}

std::string Columns(std::string_view prefix) {
  std::string out;
  for (auto c : kEntryColumns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Conditions 1-3 of every page and count: popular enough, the category, remote endpoints.
void FilterConditions(std::string_view prefix, std::string_view category, bool remotesOnly,
                      std::vector<std::string>& conds, std::vector<Arg>& args) {
  std::string p(prefix);
  conds.push_back(p + "use_count >= 1000");
  if (!category.empty()) {
    conds.push_back(p + "category = ?");
    args.push_back(Arg::Text(category));
  }
  if (remotesOnly) conds.push_back(p + "remotes_json != '' AND " + p + "remotes_json != '[]'");
}

// The keyset condition: rows after the cursor's row in the page order. The cursor carries the
// sort value and the id; where ties are broken by name, the name is the cursor row's own, found
// by its id, so rows of equal popularity are neither repeated nor skipped.
void CursorCondition(std::string_view prefix, const SortSpec& sort, const RegistryCursor& cursor,
                     std::vector<std::string>& conds, std::vector<Arg>& args) {
  std::string p(prefix);
  std::string col = p + std::string(sort.column);
  std::string after = "(" + col + (sort.descending ? " < ?" : " > ?") + " OR (" + col + " = ? AND ";
  args.push_back(Arg::Text(cursor.sortValue));
  args.push_back(Arg::Text(cursor.sortValue));
  if (sort.byName) {
    const std::string cursorName = "(SELECT name FROM registry_cache WHERE id = ?)";
    after += "(" + p + "name > " + cursorName + " OR (" + p + "name = " + cursorName + " AND " + p + "id > ?))))";
    args.push_back(Arg::Text(cursor.tiebreak));
    args.push_back(Arg::Text(cursor.tiebreak));
  } else {
    after += p + "id > ?))";
  }
  args.push_back(Arg::Text(cursor.tiebreak));
  conds.push_back(after);
}

std::string Order(std::string_view prefix, const SortSpec& sort) {
  std::string p(prefix);
  return p + std::string(sort.column) + (sort.descending ? " DESC, " : " ASC, ") +
         (sort.byName ? p + "name ASC, " : "") + p + "id ASC";
}

// A search phrase with a prefix ("x"*) as the same phrase whole or with its prefix: the rows
// it matches are the same, and a row with the whole word matches twice and ranks higher.
std::string RankedMatch(std::string_view phrase) {
  if (!phrase.ends_with("\"*")) return std::string(phrase);
  std::string_view whole = phrase.substr(0, phrase.size() - 1);
  return std::string(whole) + " OR " + std::string(phrase);
}

base::Result<OptionalList<RegistryCacheEntry>> RunPage(DBTX& db, const base::Context& ctx, const std::string& sql,
                                                       const std::vector<Arg>& args) {
  auto list = typed::ManyArgs<RegistryCacheEntry>(db, ctx, sql, Args(args.data(), args.size()));
  if (!list) return std::unexpected(list.error());
  return typed::AbsentWhenEmpty(std::move(*list));
}

}  // namespace

base::Result<OptionalList<RegistryCacheEntry>> RegistryQueries::ListRegistryCachePaginated(
    const base::Context& ctx, std::string_view category, std::string_view sort, std::string_view cursor, int64_t limit,
    bool remotesOnly) {
  SortSpec spec = SortFor(sort);
  std::vector<std::string> conds;
  std::vector<Arg> args;
  FilterConditions("", category, remotesOnly, conds, args);
  base::Result<RegistryCursor> decoded = base::Fail("no cursor");
  if (!cursor.empty()) decoded = DecodeRegistryCursor(cursor);
  if (decoded) CursorCondition("", spec, *decoded, conds, args);
  args.push_back(Arg::Int(limit));
  std::string sql = "SELECT " + Columns("") + " FROM registry_cache WHERE " + Join(conds, " AND ") + " ORDER BY " +
                    Order("", spec) + " LIMIT ?";
  return RunPage(*db_, ctx, sql, args);
}

base::Result<OptionalList<RegistryCacheEntry>> RegistryQueries::SearchRegistryCachePaginated(
    const base::Context& ctx, std::string_view query, std::string_view category, std::string_view sort,
    std::string_view cursor, int64_t limit, bool remotesOnly) {
  std::vector<std::string> conds{"registry_fts MATCH ?"};
  std::vector<Arg> args{Arg::Text(query)};
  FilterConditions("rc.", category, remotesOnly, conds, args);
  base::Result<RegistryCursor> decoded = base::Fail("no cursor");
  if (!cursor.empty()) decoded = DecodeRegistryCursor(cursor);
  if (sort == "relevance") {
    // Relevance is the match score less the tens logarithm of the weekly use. A match in the
    // title or a package name weighs four times one in the description, and a whole word more
    // than a prefix (the phrase is also matched without its prefix, which finds the same rows);
    // among matches of about the same strength the well-used entry comes first, so reference
    // servers come before little-used namesakes.
    const std::string ranked = RankedMatch(query);
    args[0] = Arg::Text(ranked);
    // The score is no column to continue from: the matches are numbered in page order and the
    // page resumes after the cursor row's number. A cursor whose row is gone ends the paging
    // rather than starting it over.
    // The numbering reads the keys alone; only the page's rows are read in full.
    std::string sql =
        "WITH m AS (SELECT rc.rowid AS rid, rc.id AS mid,"
        " ROW_NUMBER() OVER (ORDER BY bm25(registry_fts, 4.0, 1.0, 0.5, 4.0) - log10(1 + rc.visitors_week),"
        " rc.visitors_week DESC, rc.id ASC) AS pos"
        " FROM registry_cache rc JOIN registry_fts ON registry_fts.rowid = rc.rowid WHERE " +
        Join(conds, " AND ") + ") SELECT " + Columns("r.") + " FROM m JOIN registry_cache r ON r.rowid = m.rid";
    if (decoded) {
      sql += " WHERE m.pos > COALESCE((SELECT pos FROM m WHERE mid = ?), (SELECT COUNT(*) FROM m))";
      args.push_back(Arg::Text(decoded->tiebreak));
    }
    sql += " ORDER BY m.pos LIMIT ?";
    args.push_back(Arg::Int(limit));
    return RunPage(*db_, ctx, sql, args);
  }
  SortSpec spec = SortFor(sort);
  if (decoded) CursorCondition("rc.", spec, *decoded, conds, args);
  args.push_back(Arg::Int(limit));
  std::string sql = "SELECT " + Columns("rc.") +
                    " FROM registry_cache rc JOIN registry_fts ON registry_fts.rowid = rc.rowid WHERE " +
                    Join(conds, " AND ") + " ORDER BY " + Order("rc.", spec) + " LIMIT ?";
  return RunPage(*db_, ctx, sql, args);
}

base::Result<int64_t> RegistryQueries::CountRegistryCacheFiltered(const base::Context& ctx, std::string_view category,
                                                                  bool remotesOnly) {
  std::vector<std::string> conds;
  std::vector<Arg> args;
  FilterConditions("", category, remotesOnly, conds, args);
  std::string sql = "SELECT COUNT(*) FROM registry_cache WHERE " + Join(conds, " AND ");
  return typed::OneArgs<int64_t>(*db_, ctx, sql, Args(args.data(), args.size()));
}

base::Result<RegistryCursor> DecodeRegistryCursor(std::string_view cursor) {
  if (cursor.empty()) return base::Fail("empty cursor");
  auto raw = base::Base64Decode(cursor);
  if (!raw) return base::WrapFail("invalid cursor encoding", raw.error());
  auto bar = raw->find('|');
  if (bar == std::string::npos) return base::Fail("cursor missing separator");
  return RegistryCursor{raw->substr(0, bar), raw->substr(bar + 1)};
}

std::string EncodeRegistryCursor(const RegistryCacheEntry& row, std::string_view sort) {
  std::string value;
  std::string_view column = SortFor(sort).column;
  if (column == "name") {
    value = row.name;
  } else if (column == "cached_at") {
    value = row.cached_at;
  } else if (column == "visitors_4week") {
    value = std::to_string(row.visitors_4week);
  } else {
    value = std::to_string(row.visitors_week);
  }
  return base::Base64Encode(value + "|" + row.id);
}

std::string RegistrySearchPhrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += "\"*";
  return out;
}

}  // namespace corvd::db
