#pragma once
// The snapshot format shared by the embedded copy and the content server's downloads: a gzip
// stream holding one JSON array of entries, each mapped to one catalogue row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "db/dbtx.hpp"
#include "db/rows_registry.hpp"

namespace corvd::mcpregistry {

class Cache;

struct SnapshotEntry {
  std::string ID;
  std::string Name;
  std::string Title;  // read, not stored
  std::string Description;
  std::string SourceURL;
  std::string IconURL;
  std::string Version;
  int64_t IsLatest = 0;
  int64_t UseCount = 0;
  std::string Category;
  std::string PackagesJSON;
  std::string RemotesJSON;
  std::string EnvVarsJSON;
  std::string CachedAt;  // read, not stored
  int64_t VisitorsWeek = 0;
  int64_t Visitors4Week = 0;
  int64_t VisitorsTotal = 0;
  int64_t IsOfficial = 0;
};

// Decompression stops here: a snapshot of the catalogue's size is a few tens of MiB at most.
inline constexpr std::size_t kMaxSnapshotJSONBytes = std::size_t{256} << 20;

// The decompressed bytes of a gzip stream. Errors: "gzip: invalid header", "gzip: <zlib's
// reason>", "gzip: unexpected EOF", "gzip: decompressed data exceeds <limit> bytes".
base::Result<std::string> Gunzip(std::string_view compressed, std::size_t limit = kMaxSnapshotJSONBytes);
// The entries of a snapshot's JSON text. A missing or null member reads as empty or 0; a
// member of the wrong type fails the whole array.
base::Result<std::vector<SnapshotEntry>> DecodeSnapshotEntries(std::string_view json);
// The catalogue row an entry becomes (seeding and updates alike).
db::UpsertV1EntryParams RowFromSnapshotEntry(const SnapshotEntry& e);
// Writes the entries in order, one statement each; the first failure is returned with the
// entry's id.
base::Status UpsertEntries(const base::Context& ctx, db::DBTX& write, const std::vector<SnapshotEntry>& entries,
                           std::size_t* written = nullptr, std::string* failedID = nullptr);

// Writes the entries as UpsertEntries does, all in one transaction on the write pool: readers
// see the catalogue before or after, and a failure leaves it as it was.
base::Status UpsertEntriesInOneTx(const base::Context& ctx, db::DB& database, const std::vector<SnapshotEntry>& entries,
                                  std::string* failedID = nullptr);

// The snapshot compiled into the program, and its label ("embedded-" and a digest of its JSON).
std::string_view EmbeddedSnapshot();
std::string_view EmbeddedSnapshotLabel();
inline constexpr std::string_view kEmbeddedLabelPrefix = "embedded-";

// Fills an empty catalogue from a snapshot (the embedded one unless given). With a label, a
// catalogue with rows takes the snapshot in once more when the label differs from the one it
// last took in (kept where the updater keeps its own, "registry_cdn_version"), unless that
// version came from a content server, whose daily updates then keep it current. Rows are only
// upserted, never deleted.
base::Status SeedFromSnapshot(const base::Context& ctx, const Cache& cache);
base::Status SeedFromSnapshotBytes(const base::Context& ctx, const Cache& cache, std::string_view gz,
                                   std::string_view label = {});

}  // namespace corvd::mcpregistry
