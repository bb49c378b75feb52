#pragma once
// Statements of the catalogue cache (queries/registry_cache.sql) and its keyset pages, whose
// statement texts are put together at run time from a fixed set of conditions. The full-text
// index registry_fts follows the table through its triggers.
//
// A page cursor is the standard base64 (padded) of the last row's sort value, "|", and its id.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_registry.hpp"
#include "db/typed.hpp"

namespace corvd::db {

class RegistryQueries {
 public:
  explicit RegistryQueries(DBTX& db) : db_(&db) {}

  // Inserts a new entry, or merges into the stored one: empty texts and nulls keep what is
  // stored (see UpsertV1EntryParams); the row keeps its rowid and is re-indexed.
  base::Status UpsertV1Entry(const base::Context& ctx, const UpsertV1EntryParams& p);
  // For a bulk write inside one transaction: the insert trigger set aside and put back, and the
  // full-text index rebuilt from the table in between.
  base::Status DropRegistryInsertTrigger(const base::Context& ctx);
  base::Status CreateRegistryInsertTrigger(const base::Context& ctx);
  base::Status RebuildRegistryFTS(const base::Context& ctx);
  // Every entry, most weekly visitors first, then by name. Empty is absent.
  base::Result<OptionalList<RegistryCacheEntry>> ListRegistryCache(const base::Context& ctx);
  base::Result<OptionalList<RegistryCacheEntry>> ListRemotesRegistryCache(const base::Context& ctx);
  // query is an FTS5 expression (see RegistrySearchPhrase). Empty is absent.
  base::Result<OptionalList<RegistryCacheEntry>> SearchRegistryCache(const base::Context& ctx, std::string_view query);
  base::Result<OptionalList<RegistryCacheEntry>> SearchRemotesRegistryCache(const base::Context& ctx,
                                                                            std::string_view query);
  // The keys of the same lists in the same orders, for cutting a list before reading its rows.
  // Only the keys whose use_count reaches minUseCount (the listing threshold).
  base::Result<std::vector<RegistryListKey>> ListRegistryCacheKeys(const base::Context& ctx, int64_t minUseCount);
  base::Result<std::vector<RegistryListKey>> ListRemotesRegistryCacheKeys(const base::Context& ctx);
  base::Result<std::vector<RegistryListKey>> SearchRegistryCacheKeys(const base::Context& ctx, std::string_view query,
                                                                     int64_t minUseCount);
  base::Result<std::vector<RegistryListKey>> SearchRemotesRegistryCacheKeys(const base::Context& ctx,
                                                                            std::string_view query);
  // The entries of the rowids given as a JSON array, in no particular order.
  base::Result<std::vector<RegistryCacheEntry>> GetRegistryCacheByRowids(const base::Context& ctx,
                                                                         std::string_view rowidsJson);
  base::Result<RegistryCacheEntry> GetRegistryCacheEntry(const base::Context& ctx, std::string_view id);
  base::Result<int64_t> CountRegistryCache(const base::Context& ctx);
  base::Result<OptionalList<UncategorizedEntry>> ListUncategorizedIDs(const base::Context& ctx);
  base::Status UpdateRegistryCacheCategory(const base::Context& ctx, std::string_view category, std::string_view id);

  // One page of entries with use_count >= 1000. sort: "alpha" (name, id), "recent" (cached_at
  // descending, id), "trending" (four-week visitors descending, name, id), anything else by
  // weekly visitors (descending, name, id). Paging visits every row once. A cursor that does
  // not decode is ignored (the first page). The caller asks for one row more than it shows.
  // Empty is absent.
  base::Result<OptionalList<RegistryCacheEntry>> ListRegistryCachePaginated(const base::Context& ctx,
                                                                            std::string_view category,
                                                                            std::string_view sort,
                                                                            std::string_view cursor, int64_t limit,
                                                                            bool remotesOnly);
  // The same over full-text matches; the sort "relevance" orders by match rank, then weekly
  // visitors, then id, and continues after the cursor row's place in that order.
  base::Result<OptionalList<RegistryCacheEntry>> SearchRegistryCachePaginated(
      const base::Context& ctx, std::string_view query, std::string_view category, std::string_view sort,
      std::string_view cursor, int64_t limit, bool remotesOnly);
  // Entries under the page filters, without cursor and search text.
  base::Result<int64_t> CountRegistryCacheFiltered(const base::Context& ctx, std::string_view category,
                                                   bool remotesOnly);

 private:
  DBTX* db_;
};

// The sort value and the tiebreak id of a cursor. Errors: "empty cursor", "invalid cursor
// encoding: <cause>", "cursor missing separator".
base::Result<RegistryCursor> DecodeRegistryCursor(std::string_view cursor);
// The cursor that continues after row under sort.
std::string EncodeRegistryCursor(const RegistryCacheEntry& row, std::string_view sort);
// A user's text as one FTS5 phrase whose last word also matches as a prefix: quoted, inner
// quotes doubled, then "*".
std::string RegistrySearchPhrase(std::string_view text);

}  // namespace corvd::db
