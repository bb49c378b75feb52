/*
 * Turns a gzip-compressed JSON array into catalogue rows and loads them into the database, either
 * from the copy built into the program or from bytes the caller supplies. Data moves one way: the
 * compressed bytes are inflated in full, parsed into entries, mapped to row parameters and
 * upserted inside a single transaction. Seeding first looks at the row count and, if there are
 * rows, at the recorded version, so a catalogue that is already current is left without
 * decompressing anything. The version is recorded only after the rows are committed.
 */
#include "mcpregistry/snapshot.hpp"

#include <zlib.h>

#include <boost/json.hpp>

#include "base/embedded_fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_settings.hpp"
#include "db/tx.hpp"
#include "mcpregistry/cache.hpp"
#include "mcpregistry/updater.hpp"

namespace corvd::embedded {
const corvd::base::EmbeddedFS& mcpregistry_snapshot();
}

namespace corvd::mcpregistry {

namespace json = boost::json;

namespace {

// Names looked up in the embedded file system. The accessors further down turn a failed read into
// an empty view, not an error.
constexpr std::string_view kSnapshotFile = "registry_snapshot.json.gz";
constexpr std::string_view kSnapshotLabelFile = "registry_snapshot.label";

// Leaves out untouched when the member is absent or null, so the entry's default value stands. The
// key is put into the error so that a bad snapshot can be traced to the member at fault.
base::Status TextMember(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string())
    return base::Failf("json: cannot unmarshal {} into Go struct field snapshotEntry.{} of type string",
                       it->value().is_number() ? "number" : "value", key);
  out.assign(it->value().get_string().data(), it->value().get_string().size());
  return {};
}

// Follows the same absent-or-null rule as TextMember. Numbers held as signed or unsigned integers
// are both accepted, but an unsigned one must fit: 9223372036854775807 passes and
// 9223372036854775808 fails. Doubles, strings and booleans fail too.
base::Status IntMember(const json::object& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  const auto& v = it->value();
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
  } else {
    return base::Failf("json: cannot unmarshal {} into Go struct field snapshotEntry.{} of type int64",
                       v.is_string() ? "string" : "number", key);
  }
  return {};
}

}  // namespace

// Inflates in 64 KiB pieces through a stack buffer and appends each piece to the result. Once
// inflateInit2 has succeeded, each way out has to pass through inflateEnd, or zlib's internal
// state leaks.
base::Result<std::string> Gunzip(std::string_view compressed, std::size_t limit) {
  // A gzip header has at least 10 bytes and starts with 1f 8b, so shorter or different input is
  // turned away before zlib is set up.
  if (compressed.size() < 10 || static_cast<unsigned char>(compressed[0]) != 0x1f ||
      static_cast<unsigned char>(compressed[1]) != 0x8b)
    return base::Fail(compressed.empty() ? "gzip: unexpected EOF" : "gzip: invalid header");
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own zlib format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot initialise decompression");
  // The cast only satisfies zlib's non-const pointer type; inflate reads the input and does not
  // write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t got = sizeof buf - zs.avail_out;
    // Tested before the append, so the result never grows past the limit, however far the input
    // would expand. Output of exactly limit bytes still passes.
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return base::Failf("gzip: decompressed data exceeds {} bytes", limit);
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Concatenated members are part of the stream; start the next one when more input follows.
      if (zs.avail_in == 0) break;
      // The reset keeps the input position, so the next header is read right where the last member
      // ended. Trailing bytes that do not form another member therefore end in an error; they are
      // not ignored.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    // No progress and no input left means the stream stopped before its end marker: a truncated
    // snapshot is an error, not a short result.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return base::Fail("gzip: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string reason = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return base::Fail("gzip: " + reason);
    }
  }
  inflateEnd(&zs);
  return out;
}

// Works on the whole text at once and returns either all entries or an error, never a partial
// list. A top-level null gives an empty list.
base::Result<std::vector<SnapshotEntry>> DecodeSnapshotEntries(std::string_view text) {
  // The parser gets the same cap as Gunzip's default limit; change both through the one constant.
  auto v = base::json::Parse(text, {.maxBytes = kMaxSnapshotJSONBytes});
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::vector<SnapshotEntry>{};
  if (!v->is_array()) return base::Fail("json: cannot unmarshal non-array into Go value of type []snapshotEntry");
  std::vector<SnapshotEntry> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    // A null element still yields an entry, with empty texts and zeros, so the result has as many
    // entries as the array has elements.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return base::Fail("json: cannot unmarshal value into Go value of type snapshotEntry");
    const auto& o = item.get_object();
    SnapshotEntry e;
    // The first pair is spelled out to fix the element type of the list; the braces after it
    // convert to that type. A new text member needs one line here and a field in the struct.
    for (auto [key, field] : {std::pair{"id", &e.ID},
                              {"name", &e.Name},
                              {"title", &e.Title},
                              {"description", &e.Description},
                              {"source_url", &e.SourceURL},
                              {"icon_url", &e.IconURL},
                              {"version", &e.Version},
                              {"category", &e.Category},
                              {"packages_json", &e.PackagesJSON},
                              {"remotes_json", &e.RemotesJSON},
                              {"env_vars_json", &e.EnvVarsJSON},
                              {"cached_at", &e.CachedAt}}) {
      if (auto st = TextMember(o, key, *field); !st) return std::unexpected(st.error());
    }
    for (auto [key, field] : {std::pair{"is_latest", &e.IsLatest},
                              {"use_count", &e.UseCount},
                              {"visitors_week", &e.VisitorsWeek},
                              {"visitors_4week", &e.Visitors4Week},
                              {"visitors_total", &e.VisitorsTotal},
                              {"is_official", &e.IsOfficial}}) {
      if (auto st = IntMember(o, key, *field); !st) return std::unexpected(st.error());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Pure mapping without database access. An entry with VisitorsWeek 0 and UseCount 1500 gets
// visitors_week 1500; with VisitorsWeek 40 it gets 40, whatever its UseCount.
db::UpsertV1EntryParams RowFromSnapshotEntry(const SnapshotEntry& e) {
  db::UpsertV1EntryParams p;
  p.id = e.ID;
  p.name = e.Name;
  p.description = e.Description;
  p.version = e.Version;
  p.is_latest = e.IsLatest;
  p.published_at = db::NullString::Null();
  p.updated_at_reg = db::NullString::Null();
  // The three spellings of "no packages" collapse into SQL NULL, matching what HasPackagesText
  // treats as empty when the row is read.
  if (e.PackagesJSON.empty() || e.PackagesJSON == "[]" || e.PackagesJSON == "null") {
    p.packages_json = db::NullString::Null();
  } else {
    p.packages_json = db::NullString::Of(e.PackagesJSON);
  }
  p.icon_url = e.IconURL;
  p.source_url = e.SourceURL;
  p.remotes_json = e.RemotesJSON;
  p.env_vars_json = e.EnvVarsJSON;
  // The statement writes use_count from visitors_week; snapshots without visitor counts carry
  // their popularity in use_count.
  p.visitors_week = e.VisitorsWeek != 0 ? e.VisitorsWeek : e.UseCount;
  p.visitors_4week = e.Visitors4Week;
  p.visitors_total = e.VisitorsTotal;
  p.is_official = e.IsOfficial;
  p.category = e.Category;
  return p;
}

// Does not open a transaction: entries written before a failure stay unless the caller's own
// transaction undoes them. Both out parameters may be null; written is set on success and failure,
// failedID only on failure.
base::Status UpsertEntries(const base::Context& ctx, db::DBTX& write, const std::vector<SnapshotEntry>& entries,
                           std::size_t* written, std::string* failedID) {
  db::RegistryQueries q(write);
  std::size_t n = 0;
  for (const auto& e : entries) {
    if (auto st = q.UpsertV1Entry(ctx, RowFromSnapshotEntry(e)); !st) {
      if (failedID) *failedID = e.ID;
      if (written) *written = n;
      return st;
    }
    ++n;
  }
  if (written) *written = n;
  return {};
}

// The order matters: the insert trigger goes first, then the rows are written, the search index is
// rebuilt from them, and the trigger is put back before the commit. Without the last step, later
// inserts would no longer run it.
base::Status UpsertEntriesInOneTx(const base::Context& ctx, db::DB& database, const std::vector<SnapshotEntry>& entries,
                                  std::string* failedID) {
  auto tx = database.Write().BeginTx(ctx);
  if (!tx) return std::unexpected(tx.error());
  // Bound to the transaction and not to the pool, so the trigger and index statements commit or
  // vanish together with the rows.
  db::RegistryQueries q(**tx);
  // Indexed once at the end rather than row by row; a failure rolls the schema change back too.
  if (auto st = q.DropRegistryInsertTrigger(ctx); !st) return st;
  // Only this step fills failedID; if another step fails it stays as the caller passed it, which
  // SeedFromSnapshotBytes uses to choose its message.
  if (auto st = UpsertEntries(ctx, **tx, entries, nullptr, failedID); !st) return st;
  if (auto st = q.RebuildRegistryFTS(ctx); !st) return st;
  if (auto st = q.CreateRegistryInsertTrigger(ctx); !st) return st;
  return (*tx)->Commit();
}

std::string_view EmbeddedSnapshot() {
  return embedded::mcpregistry_snapshot().Read(kSnapshotFile).value_or(std::string_view());
}

std::string_view EmbeddedSnapshotLabel() {
  return embedded::mcpregistry_snapshot().Read(kSnapshotLabelFile).value_or(std::string_view());
}

base::Status SeedFromSnapshot(const base::Context& ctx, const Cache& cache) {
  return SeedFromSnapshotBytes(ctx, cache, EmbeddedSnapshot(), EmbeddedSnapshotLabel());
}

namespace {

// Whether a catalogue with rows takes the labelled snapshot in: only when what it last took in
// was an older embedded snapshot, or nothing recorded (the first releases recorded nothing).
base::Result<bool> WantsUpgrade(const base::Context& ctx, db::DB& database, std::string_view label) {
  auto stored = db::SettingsQueries(database.Write()).GetSetting(ctx, kSettingCDNVersion);
  if (!stored) {
    if (stored.error().Kind() == base::ErrorKind::NotFound) return true;
    return std::unexpected(stored.error());
  }
  // With label "embedded-b", a stored "embedded-b" means nothing to do, a stored "embedded-a"
  // means upgrade, and a stored version without the prefix is left alone.
  if (*stored == label) return false;
  return base::HasPrefix(*stored, kEmbeddedLabelPrefix);
}

}  // namespace

// The cheap checks come first and the expensive work after them. Returning success can therefore
// mean either that the snapshot was loaded or that nothing needed loading.
base::Status SeedFromSnapshotBytes(const base::Context& ctx, const Cache& cache, std::string_view gz,
                                   std::string_view label) {
  auto count = cache.Count(ctx);
  if (!count) return base::WrapFail("snapshot seed: count cache", count.error());
  const bool upgrade = *count > 0;
  if (upgrade) {
    // Without a label there is nothing to compare, so a catalogue that has rows is kept as it is.
    if (label.empty()) return {};
    auto wants = WantsUpgrade(ctx, cache.Database(), label);
    if (!wants) return base::WrapFail("snapshot seed: read version setting", wants.error());
    if (!*wants) return {};
  }
  // Go's gzip reader fails at the header; the rest of its failures surface while decoding.
  if (gz.size() < 10 || static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b)
    return base::WrapFail("snapshot seed: open gzip", base::Error(gz.empty() ? "EOF" : "gzip: invalid header"));
  auto raw = Gunzip(gz);
  if (!raw) return base::WrapFail("snapshot seed: decode JSON", raw.error());
  auto entries = DecodeSnapshotEntries(*raw);
  if (!entries) return base::WrapFail("snapshot seed: decode JSON", entries.error());
  std::string failedID;
  if (auto st = UpsertEntriesInOneTx(ctx, cache.Database(), *entries, &failedID); !st)
    return base::WrapFail(
        failedID.empty() ? std::string("snapshot seed: write") : "snapshot seed: upsert " + base::Quote(failedID),
        st.error());
  // Recorded after the commit, so a stored label implies that its rows are in. If this write
  // fails, the next labelled run still sees the old state and repeats the upserts.
  if (!label.empty()) {
    if (auto st = db::SettingsQueries(cache.Database().Write()).SetSetting(ctx, kSettingCDNVersion, label); !st)
      return base::WrapFail("snapshot seed: set version setting", st.error());
  }
  const auto n = boost::json::value(static_cast<int64_t>(entries->size()));
  if (upgrade) {
    base::log::Record(base::log::Level::Info, "mcpregistry: updated from embedded snapshot",
                      {{"version", boost::json::value(label)}, {"entries", n}});
  } else {
    base::log::Record(base::log::Level::Info, "mcpregistry: seeded from embedded snapshot", {{"entries", n}});
  }
  return {};
}

}  // namespace corvd::mcpregistry
