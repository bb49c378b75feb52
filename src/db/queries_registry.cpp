/*
 * Runs the fixed-text statements of the catalogue cache: merging entries, looking after the
 * full-text index, and reading entries back. Reads go two ways: whole lists of entries, or light
 * key lists that a caller cuts first and then fills through GetRegistryCacheByRowids. A bulk write
 * needs a set order in one transaction: drop the insert trigger, upsert, rebuild the index, create
 * the trigger again.
 */
#include "db/queries_registry.hpp"

#include "db/statements.hpp"

namespace corvd::db {

// The fields go in by position, so their order here has to stay in step with the statement's
// parameters. use_count and cached_at, which the paged reads select, are not among the values
// passed.
base::Status RegistryQueries::UpsertV1Entry(const base::Context& ctx, const UpsertV1EntryParams& p) {
  return typed::Exec(*db_, ctx, Sql("UpsertV1Entry"), p.id, p.name, p.description, p.version, p.is_latest,
                     p.published_at, p.updated_at_reg, p.packages_json, p.icon_url, p.source_url, p.remotes_json,
                     p.env_vars_json, p.visitors_week, p.visitors_4week, p.visitors_total, p.is_official, p.category);
}

base::Status RegistryQueries::DropRegistryInsertTrigger(const base::Context& ctx) {
  return typed::Exec(*db_, ctx, Sql("DropRegistryInsertTrigger"));
}

base::Status RegistryQueries::CreateRegistryInsertTrigger(const base::Context& ctx) {
  return typed::Exec(*db_, ctx, Sql("CreateRegistryInsertTrigger"));
}

// Rows inserted while the trigger is away are missing from the index, and searches would not find
// them until this has run. It works over the whole table, so run it once per bulk write, not per
// row.
base::Status RegistryQueries::RebuildRegistryFTS(const base::Context& ctx) {
  return typed::Exec(*db_, ctx, Sql("RebuildRegistryFTS"));
}

base::Result<OptionalList<RegistryCacheEntry>> RegistryQueries::ListRegistryCache(const base::Context& ctx) {
  return typed::MaybeMany<RegistryCacheEntry>(*db_, ctx, Sql("ListRegistryCache"));
}

base::Result<OptionalList<RegistryCacheEntry>> RegistryQueries::ListRemotesRegistryCache(const base::Context& ctx) {
  return typed::MaybeMany<RegistryCacheEntry>(*db_, ctx, Sql("ListRemotesRegistryCache"));
}

// Binding query does not stop FTS5 from parsing it as an expression, so user text goes through
// RegistrySearchPhrase first: git "hub becomes "git ""hub"*.
base::Result<OptionalList<RegistryCacheEntry>> RegistryQueries::SearchRegistryCache(const base::Context& ctx,
                                                                                    std::string_view query) {
  return typed::MaybeMany<RegistryCacheEntry>(*db_, ctx, Sql("SearchRegistryCache"), query);
}

// The threshold is inclusive: with minUseCount 1000, a use_count of 1000 is kept and 999 is left
// out.
base::Result<std::vector<RegistryListKey>> RegistryQueries::ListRegistryCacheKeys(const base::Context& ctx,
                                                                                  int64_t minUseCount) {
  return typed::Many<RegistryListKey>(*db_, ctx, Sql("ListRegistryCacheKeys"), minUseCount);
}

base::Result<std::vector<RegistryListKey>> RegistryQueries::ListRemotesRegistryCacheKeys(const base::Context& ctx) {
  return typed::Many<RegistryListKey>(*db_, ctx, Sql("ListRemotesRegistryCacheKeys"));
}

base::Result<std::vector<RegistryListKey>> RegistryQueries::SearchRegistryCacheKeys(const base::Context& ctx,
                                                                                    std::string_view query,
                                                                                    int64_t minUseCount) {
  return typed::Many<RegistryListKey>(*db_, ctx, Sql("SearchRegistryCacheKeys"), query, minUseCount);
}

base::Result<std::vector<RegistryListKey>> RegistryQueries::SearchRemotesRegistryCacheKeys(const base::Context& ctx,
                                                                                           std::string_view query) {
  return typed::Many<RegistryListKey>(*db_, ctx, Sql("SearchRemotesRegistryCacheKeys"), query);
}

// The rows do not follow the order of the array, so a caller that cut a sorted key list has to put
// them back in that order itself.
base::Result<std::vector<RegistryCacheEntry>> RegistryQueries::GetRegistryCacheByRowids(const base::Context& ctx,
                                                                                        std::string_view rowidsJson) {
  return typed::Many<RegistryCacheEntry>(*db_, ctx, Sql("GetRegistryCacheByRowids"), rowidsJson);
}

base::Result<OptionalList<RegistryCacheEntry>> RegistryQueries::SearchRemotesRegistryCache(const base::Context& ctx,
                                                                                           std::string_view query) {
  return typed::MaybeMany<RegistryCacheEntry>(*db_, ctx, Sql("SearchRemotesRegistryCache"), query);
}

base::Result<RegistryCacheEntry> RegistryQueries::GetRegistryCacheEntry(const base::Context& ctx, std::string_view id) {
  return typed::One<RegistryCacheEntry>(*db_, ctx, Sql("GetRegistryCacheEntry"), id);
}

// Takes no filters; for the total behind a page use CountRegistryCacheFiltered, which shares its
// conditions with the pages.
base::Result<int64_t> RegistryQueries::CountRegistryCache(const base::Context& ctx) {
  return typed::One<int64_t>(*db_, ctx, Sql("CountRegistryCache"));
}

base::Result<OptionalList<UncategorizedEntry>> RegistryQueries::ListUncategorizedIDs(const base::Context& ctx) {
  return typed::MaybeMany<UncategorizedEntry>(*db_, ctx, Sql("ListUncategorizedIDs"));
}

// category comes before id, and both are string_views, so a swapped call still compiles. The pages
// read an empty category as no filter, so entries stored with an empty one cannot be asked for on
// their own there.
base::Status RegistryQueries::UpdateRegistryCacheCategory(const base::Context& ctx, std::string_view category,
                                                          std::string_view id) {
  return typed::Exec(*db_, ctx, Sql("UpdateRegistryCacheCategory"), category, id);
}

}  // namespace corvd::db
