/*
 * Answers searches and lookups over the cached registry entries. A search reads rows from the
 * database, then keeps one entry per slug and counts the later rows with that slug as its
 * alternatives. Query order therefore decides which row represents a slug. Search and
 * SearchRemotes return the full list, SearchSlice cuts a window out of the merged list, and
 * SearchPaginated walks the rows by cursor and merges within each page. An empty query selects the
 * listing queries instead of full-text search.
 */
#include "mcpregistry/cache.hpp"

#include <unordered_map>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "db/queries_registry.hpp"

namespace corvd::mcpregistry {

namespace {

constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;

bool HasPackageOrSource(const db::RegistryCacheEntry& r) {
  return HasPackagesText(r.packages_json) || !r.source_url.empty();
}

// Keeps the first row of each slug in input order. bySlug maps a slug to its index in out, so a
// repeat finds its entry directly: slugs a, b, a give a with one alternative, then b with none.
// Filtering comes first, so a dropped row neither claims a slug nor counts as an alternative.
std::vector<SearchEntry> Merge(std::vector<db::RegistryCacheEntry> rows, bool filter) {
  std::vector<SearchEntry> out;
  std::unordered_map<std::string, std::size_t> bySlug;
  bySlug.reserve(rows.size());
  for (auto& r : rows) {
    if (filter && (r.use_count < kListingThreshold || !HasPackageOrSource(r))) continue;
    // out.size() is the index the row will get if it is pushed below. The slug is taken from r.id
    // before r is moved away.
    auto [it, fresh] = bySlug.try_emplace(slugFromQualifiedName(r.id), out.size());
    if (!fresh) {
      out[it->second].Alternatives++;
      continue;
    }
    out.push_back(SearchEntry{std::move(r), 0});
  }
  return out;
}

// A list without a value is treated as no rows.
std::vector<db::RegistryCacheEntry> Rows(db::OptionalList<db::RegistryCacheEntry> list) {
  return list ? std::move(*list) : std::vector<db::RegistryCacheEntry>{};
}

}  // namespace

std::string FullTextQuery(std::string_view query) {
  // Invalid bytes become U+FFFD first, so the phrase is always valid text.
  return db::RegistrySearchPhrase(base::utf8::Sanitize(query));
}

std::vector<SearchEntry> filterAndDeduplicate(std::vector<db::RegistryCacheEntry> rows) {
  return Merge(std::move(rows), true);
}

// Keeps rows whatever their use count and whether or not they have a package or source; only the
// merge by slug applies.
std::vector<SearchEntry> filterAndDeduplicateRemotes(std::vector<db::RegistryCacheEntry> rows) {
  return Merge(std::move(rows), false);
}

// The order of the checks matters. No sort with query "git" gives "relevance", an unknown sort
// gives "popular" even with a query, and "relevance" without a query falls back to "popular"
// because there is nothing to rank against.
std::string EffectiveSort(std::string_view sort, std::string_view query) {
  std::string s(sort);
  if (s.empty() && !query.empty()) s = "relevance";
  if (!IsSortKey(s)) s = "popular";
  if (s == "relevance" && query.empty()) s = "popular";
  return s;
}

base::Result<std::vector<SearchEntry>> Cache::Search(const base::Context& ctx, std::string_view query) const {
  db::RegistryQueries q(database_->Read());
  if (query.empty()) {
    auto rows = q.ListRegistryCache(ctx);
    if (!rows) return base::WrapFail("mcpregistry cache: list", rows.error());
    return filterAndDeduplicate(Rows(std::move(*rows)));
  }
  auto rows = q.SearchRegistryCache(ctx, FullTextQuery(query));
  if (!rows) return base::WrapFail("mcpregistry cache: FTS5 search " + base::Quote(query), rows.error());
  return filterAndDeduplicate(Rows(std::move(*rows)));
}

base::Result<std::vector<SearchEntry>> Cache::SearchRemotes(const base::Context& ctx, std::string_view query) const {
  db::RegistryQueries q(database_->Read());
  if (query.empty()) {
    auto rows = q.ListRemotesRegistryCache(ctx);
    if (!rows) return base::WrapFail("mcpregistry cache: list remotes", rows.error());
    return filterAndDeduplicateRemotes(Rows(std::move(*rows)));
  }
  auto rows = q.SearchRemotesRegistryCache(ctx, FullTextQuery(query));
  if (!rows) return base::WrapFail("mcpregistry cache: FTS5 remotes search " + base::Quote(query), rows.error());
  return filterAndDeduplicateRemotes(Rows(std::move(*rows)));
}

// Works in two reads: light keys for all matches, which settle the merge and the window, then full
// rows for that window only. offset and limit count merged entries, not database rows.
base::Result<std::vector<SearchEntry>> Cache::SearchSlice(const base::Context& ctx, std::string_view query,
                                                          bool remotesOnly, uint64_t offset, uint64_t limit) const {
  db::RegistryQueries q(database_->Read());
  base::Result<std::vector<db::RegistryListKey>> keys = std::vector<db::RegistryListKey>{};
  if (query.empty()) {
    keys = remotesOnly ? q.ListRemotesRegistryCacheKeys(ctx) : q.ListRegistryCacheKeys(ctx, kListingThreshold);
  } else {
    const std::string phrase = FullTextQuery(query);
    keys = remotesOnly ? q.SearchRemotesRegistryCacheKeys(ctx, phrase)
                       : q.SearchRegistryCacheKeys(ctx, phrase, kListingThreshold);
  }
  if (!keys) {
    if (query.empty())
      return base::WrapFail(remotesOnly ? "mcpregistry cache: list remotes" : "mcpregistry cache: list", keys.error());
    return base::WrapFail(
        std::string(remotesOnly ? "mcpregistry cache: FTS5 remotes search " : "mcpregistry cache: FTS5 search ") +
            base::Quote(query),
        keys.error());
  }
  // The merge of Merge, on the keys: the first row of each slug stays, later ones count.
  struct Kept {
    // Points into keys, which must stay unchanged until the page is built.
    const db::RegistryListKey* key;
    int64_t alternatives;
  };
  std::vector<Kept> kept;
  std::unordered_map<std::string, std::size_t> bySlug;
  bySlug.reserve(keys->size());
  for (const auto& k : *keys) {
    // The same filter as in Merge, with the key's listed flag in place of the package and source
    // check. It has to agree with Merge for a slice to line up with the full search.
    if (!remotesOnly && (k.use_count < kListingThreshold || k.listed == 0)) continue;
    auto [it, fresh] = bySlug.try_emplace(slugFromQualifiedName(k.id), kept.size());
    if (!fresh) {
      kept[it->second].alternatives++;
      continue;
    }
    kept.push_back({&k, 0});
  }
  std::vector<SearchEntry> out;
  if (offset >= kept.size()) return out;
  // With 5 kept entries, offset 4 and limit 10 this is min(5, 14) = 5, so one entry is returned.
  const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(kept.size(), offset + limit));
  // The ids travel as one JSON array text: kept rowids 7, 3, 9 with offset 1 and limit 2 give
  // "[3,9]".
  std::string rowids = "[";
  for (std::size_t i = offset; i < end; ++i) {
    if (i > offset) rowids += ',';
    rowids += std::to_string(kept[i].key->rowid);
  }
  rowids += ']';
  auto rows = q.GetRegistryCacheByRowids(ctx, rowids);
  if (!rows) return base::WrapFail("mcpregistry cache: read entries", rows.error());
  // Rows are matched by id, so the page follows the order of kept whatever order the second read
  // returns. The keys are views into the rows' own ids, so rows must outlive the map.
  std::unordered_map<std::string_view, db::RegistryCacheEntry*> byId;
  for (auto& r : *rows) byId.emplace(r.id, &r);
  out.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i) {
    auto it = byId.find(kept[i].key->id);
    // A row removed between the two reads is left out of the page.
    if (it == byId.end()) continue;
    out.push_back(SearchEntry{std::move(*it->second), kept[i].alternatives});
  }
  return out;
}

// An unknown category is replaced by an empty one and an unknown sort by a known one, so neither
// fails the call.
base::Result<SearchResult> Cache::SearchPaginated(const base::Context& ctx, std::string_view query,
                                                  std::string_view category, std::string_view sort,
                                                  std::string_view cursor, int64_t limit, bool remotesOnly) const {
  const std::string effSort = EffectiveSort(sort, query);
  std::string_view cat = IsCategory(category) ? category : std::string_view();
  // A limit of 0 or below becomes 50, and 500 becomes 200.
  if (limit <= 0) limit = kDefaultPageSize;
  if (limit > kMaxPageSize) limit = kMaxPageSize;

  db::RegistryQueries q(database_->Read());
  // Asks for one row more than the page holds, which shows whether another page follows without a
  // second query. With limit 50, a 51st row means there is more; 50 or fewer leave NextCursor
  // empty.
  auto rows = query.empty() ? q.ListRegistryCachePaginated(ctx, cat, effSort, cursor, limit + 1, remotesOnly)
                            : q.SearchRegistryCachePaginated(ctx, FullTextQuery(query), cat, effSort, cursor, limit + 1,
                                                             remotesOnly);
  if (!rows) return base::WrapFail("mcpregistry cache: SearchPaginated", rows.error());
  std::vector<db::RegistryCacheEntry> page = Rows(std::move(*rows));

  SearchResult result;
  if (static_cast<int64_t>(page.size()) > limit) {
    // The extra row goes before the cursor is made, so the cursor names the last row of this page.
    // It also has to be made before the merge below, which may drop that very row; a page can thus
    // hold fewer entries than limit and still have a next cursor.
    page.resize(static_cast<std::size_t>(limit));
    result.NextCursor = db::EncodeRegistryCursor(page.back(), effSort);
  }
  result.Entries = filterAndDeduplicate(std::move(page));
  // The total is informative only: a failed count shows 0 rather than failing the page.
  auto total = q.CountRegistryCacheFiltered(ctx, cat, remotesOnly);
  result.TotalCount = total ? *total : 0;
  return result;
}

// An unknown id is a success holding an empty optional; only other database failures become
// errors. Callers have to check both levels.
base::Result<std::optional<db::RegistryCacheEntry>> Cache::Get(const base::Context& ctx, std::string_view id) const {
  auto row = db::RegistryQueries(database_->Read()).GetRegistryCacheEntry(ctx, id);
  if (!row) {
    if (row.error().Kind() == base::ErrorKind::NotFound) return std::optional<db::RegistryCacheEntry>();
    return base::WrapFail("mcpregistry cache: get " + base::Quote(id), row.error());
  }
  return std::optional<db::RegistryCacheEntry>(std::move(*row));
}

base::Result<int64_t> Cache::Count(const base::Context& ctx) const {
  auto n = db::RegistryQueries(database_->Read()).CountRegistryCache(ctx);
  if (!n) return base::WrapFail("mcpregistry cache: count", n.error());
  return *n;
}

}  // namespace corvd::mcpregistry
