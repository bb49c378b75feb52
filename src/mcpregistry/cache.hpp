#pragma once
// Cache: the searches over the catalogue table. Reads go through the store's read pool; it
// keeps no state of its own and is safe to use from many requests at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "mcpregistry/types.hpp"

namespace corvd::mcpregistry {

class Cache {
 public:
  explicit Cache(db::DB& database) : database_(&database) {}

  // Every listable entry (empty query) or those matching the query, most visited first,
  // filtered and merged by slug.
  base::Result<std::vector<SearchEntry>> Search(const base::Context& ctx, std::string_view query) const;
  // The same over entries with remote endpoints, without the popularity and package tests.
  base::Result<std::vector<SearchEntry>> SearchRemotes(const base::Context& ctx, std::string_view query) const;
  // Entries [offset, offset + limit) of Search (or SearchRemotes): the whole list is filtered
  // and merged on its keys, and only the entries of the slice are read in full.
  base::Result<std::vector<SearchEntry>> SearchSlice(const base::Context& ctx, std::string_view query, bool remotesOnly,
                                                     uint64_t offset, uint64_t limit) const;
  // One page under a sort, a category and a cursor (see the store's paged statements).
  base::Result<SearchResult> SearchPaginated(const base::Context& ctx, std::string_view query,
                                             std::string_view category, std::string_view sort, std::string_view cursor,
                                             int64_t limit, bool remotesOnly) const;
  // The entry of id; nullopt when there is none.
  base::Result<std::optional<db::RegistryCacheEntry>> Get(const base::Context& ctx, std::string_view id) const;
  base::Result<int64_t> Count(const base::Context& ctx) const;

  db::DB& Database() const { return *database_; }

 private:
  db::DB* database_;
};

// The user's query as one FTS5 phrase whose last word matches as a prefix.
std::string FullTextQuery(std::string_view query);
// Drops rows below the listing threshold and rows with neither a package nor a source, then
// merges rows of one slug into the first (counting them in Alternatives).
std::vector<SearchEntry> filterAndDeduplicate(std::vector<db::RegistryCacheEntry> rows);
// Only the merge by slug.
std::vector<SearchEntry> filterAndDeduplicateRemotes(std::vector<db::RegistryCacheEntry> rows);
// The sort the paged search uses for a request's sort and query.
std::string EffectiveSort(std::string_view sort, std::string_view query);

}  // namespace corvd::mcpregistry
