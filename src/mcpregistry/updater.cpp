/*
 * Runs a background thread that keeps the local registry catalogue in step with a published
 * snapshot. Each check passes through a chain of gates: last-check time, manifest, stored version,
 * address, download, gzip, decoding, database write. A gate that fails logs a warning and ends the
 * check. Two database settings carry the state between checks: the version last applied and the
 * time of the last check. The version is stored after the entries are written, so an interrupted
 * update is tried again. The thread uses the object's own members, so it has to end before the
 * object does.
 */
#include "mcpregistry/updater.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_settings.hpp"
#include "mcpregistry/cache.hpp"
#include "mcpregistry/snapshot.hpp"

namespace corvd::mcpregistry {

namespace {

using Level = base::log::Level;
// A check is skipped while the stored time is less than this old: 23h59m skips, exactly 24h does
// not.
constexpr auto kFreshness = std::chrono::hours(24);

// A member that is missing or null in the JSON leaves its default here.
struct Manifest {
  std::string version;
  std::string url;
  int64_t size = 0;
};

// Unknown members are ignored; a body that is not an object or a member of the wrong type fails
// the whole manifest.
base::Result<Manifest> DecodeManifest(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return base::Fail("json: cannot unmarshal value into Go value of type cdnManifest");
  const auto& o = v->get_object();
  Manifest m;
  // Pairs each name with a pointer to its field, so both strings go through the same checks.
  for (auto [key, field] : {std::pair{"version", &m.version}, {"url", &m.url}}) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) continue;
    if (!it->value().is_string())
      return base::Failf("json: cannot unmarshal value into Go struct field cdnManifest.{} of type string", key);
    *field = std::string(it->value().get_string());
  }
  if (auto it = o.find("size"); it != o.end() && !it->value().is_null()) {
    // A number held as a double is refused, even when it is whole.
    if (!it->value().is_int64() && !it->value().is_uint64())
      return base::Fail("json: cannot unmarshal value into Go struct field cdnManifest.size of type int64");
    m.size = it->value().to_number<int64_t>();
  }
  return m;
}

void Warn(std::string_view msg, const base::log::Attrs& attrs) {
  base::log::Record(Level::Warn, msg, attrs);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!base::HasPrefix(host, "127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The scheme and host (without port) of an absolute address; both empty when it has none.
std::pair<std::string, std::string> SchemeAndHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address holds colons itself, so it is cut at "]" and not at the first ":";
  // "[::1]:8080" gives "[::1]".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return {scheme, std::string(rest.substr(0, close + 1))};
  }
  return {scheme, base::ToLower(rest.substr(0, rest.find(':')))};
}

}  // namespace

std::string CheckDownloadURL(const std::string& url) {
  auto [scheme, host] = SchemeAndHost(url);
  if (host.empty()) return "invalid snapshot url";
  if (scheme == "https") return "";
  if (scheme == "http" && IsLoopbackHost(host)) return "";
  return "snapshot url must be https";
}

// Trailing slashes are dropped because kManifestPath begins with one; an origin of only slashes
// becomes empty and so turns the updater off. The client's 32 MiB body limit covers the manifest
// as well as the snapshot.
CDNUpdater::CDNUpdater(db::DB& database, std::string origin)
    : database_(&database),
      origin_(std::move(origin)),
      client_(http::ClientOptions{.timeout = std::chrono::seconds(30), .maxBodyBytes = kMaxSnapshotDownloadBytes}),
      now_([] { return std::chrono::system_clock::now(); }) {
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
}

// Destroying a std::thread that is still joinable ends the process, and the task still reads the
// members.
CDNUpdater::~CDNUpdater() {
  Stop();
}

void CDNUpdater::Start(const base::Context& ctx) {
  if (origin_.empty()) {
    base::log::Record(Level::Info, "cdn: catalogue updates off (CORVD_CATALOGUE_URL not set)");
    return;
  }
  // A second Start while a task exists does nothing; after Stop has joined it, Start can run
  // again.
  if (task_.joinable()) return;
  // The derived context ends with the caller's ctx or through cancel_, so either can end the loop.
  auto [taskCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  task_ = std::thread([this, taskCtx] {
    checkAndApply(taskCtx);
    while (!taskCtx.WaitFor(interval_)) checkAndApply(taskCtx);
  });
}

// Cancelling comes first: it cuts short the wait between checks, which join would otherwise sit
// through. A request in progress is not cut short, so Stop can block until it ends.
void CDNUpdater::Stop() {
  cancel_();
  if (task_.joinable()) task_.join();
}

// Rounding down to whole seconds keeps the stored time from lying ahead of the clock.
base::Status CDNUpdater::updateLastCheck(const base::Context& ctx) {
  return db::SettingsQueries(database_->Write())
      .SetSetting(ctx, kSettingCDNLastCheck,
                  base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now_()), true));
}

void CDNUpdater::checkAndApply(const base::Context& ctx) {
  db::SettingsQueries settings(database_->Write());
  auto last = settings.GetSetting(ctx, kSettingCDNLastCheck);
  // NotFound is the normal first run. On another read error the check stops without Finish, so the
  // last-check time is left as it was.
  if (!last && last.error().Kind() != base::ErrorKind::NotFound) {
    Warn("cdn: read last-check setting failed", {{"err", boost::json::value(last.error().Message())}});
    return;
  }
  if (last) {
    // A stored time that cannot be parsed counts as stale, and the check goes on.
    if (auto t = base::ParseRFC3339(*last); t && now_() - *t < kFreshness) {
      base::log::Record(Level::Debug, "cdn: checked recently, skipping");
      return;
    }
  }

  // The requests are not bound to ctx: a check under way finishes its download.
  const base::Context bg = base::Context::Background();
  auto resp = client_.Do(bg, {.url = origin_ + std::string(kManifestPath)});
  if (!resp) {
    Warn("cdn: manifest fetch failed", {{"err", boost::json::value(resp.error().Message())}});
    // From here on a failed check also records its time, so a failing server is asked again only
    // once kFreshness has passed.
    return Finish(ctx);
  }
  if (resp->status != 200) {
    Warn("cdn: manifest fetch returned non-200", {{"status", boost::json::value(resp->status)}});
    return Finish(ctx);
  }
  auto manifest = DecodeManifest(resp->body);
  if (!manifest) {
    Warn("cdn: manifest parse failed", {{"err", boost::json::value(manifest.error().Message())}});
    return Finish(ctx);
  }

  auto stored = settings.GetSetting(ctx, kSettingCDNVersion);
  if (!stored && stored.error().Kind() != base::ErrorKind::NotFound) {
    Warn("cdn: read version setting failed", {{"err", boost::json::value(stored.error().Message())}});
    return Finish(ctx);
  }
  // Versions are compared for equality, not order: a manifest naming an earlier version is applied
  // too.
  if (stored && *stored == manifest->version) {
    base::log::Record(Level::Info, "cdn: already up to date", {{"version", boost::json::value(manifest->version)}});
    return Finish(ctx);
  }

  // Only https (or loopback http, for a local mirror) is downloaded from: the snapshot fills
  // the catalogue that install commands are built from.
  if (std::string why = CheckDownloadURL(manifest->url); !why.empty()) {
    Warn("cdn: snapshot download failed",
         {{"url", boost::json::value(manifest->url)}, {"err", boost::json::value(why)}});
    return Finish(ctx);
  }
  auto snap = client_.Do(bg, {.url = manifest->url});
  if (!snap) {
    // The two cases differ only in the log; the client's message text tells them apart.
    if (base::Contains(snap.error().Message(), "response body too large")) {
      Warn("cdn: snapshot read failed", {{"err", boost::json::value(snap.error().Message())}});
    } else {
      Warn("cdn: snapshot download failed",
           {{"url", boost::json::value(manifest->url)}, {"err", boost::json::value(snap.error().Message())}});
    }
    return Finish(ctx);
  }
  if (snap->status != 200) {
    Warn("cdn: snapshot download returned non-200", {{"status", boost::json::value(snap->status)}});
    return Finish(ctx);
  }
  const std::string& body = snap->body;
  // A gzip header is ten bytes long and starts with 1f 8b. The length test comes first because it
  // guards the reads of body[0] and body[1].
  if (body.size() < 10 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b) {
    Warn("cdn: snapshot decompress failed",
         {{"err", boost::json::value(body.empty() ? "EOF" : "gzip: invalid header")}});
    return Finish(ctx);
  }
  auto raw = Gunzip(body);
  if (!raw) {
    bool tooBig = base::Contains(raw.error().Message(), "exceeds");
    Warn(tooBig ? "cdn: snapshot decompress failed" : "cdn: snapshot decode failed",
         {{"err", boost::json::value(raw.error().Message())}});
    return Finish(ctx);
  }
  auto entries = DecodeSnapshotEntries(*raw);
  if (!entries) {
    Warn("cdn: snapshot decode failed", {{"err", boost::json::value(entries.error().Message())}});
    return Finish(ctx);
  }
  if (auto st = UpsertEntries(ctx, database_->Write(), *entries); !st) {
    Warn("cdn: snapshot apply failed", {{"err", boost::json::value(st.error().Message())}});
    return Finish(ctx);
  }
  // Stored only after the entries are in. If this write fails, the next check that gets this far
  // sees the old version and fetches the snapshot again.
  if (auto st = settings.SetSetting(ctx, kSettingCDNVersion, manifest->version); !st)
    Warn("cdn: set version setting failed", {{"err", boost::json::value(st.error().Message())}});
  // Called directly and not through Finish, which drops the status, so that a failure here is
  // logged.
  if (auto st = updateLastCheck(ctx); !st)
    Warn("cdn: set last-check setting failed", {{"err", boost::json::value(st.error().Message())}});
  base::log::Record(Level::Info, "cdn: updated registry",
                    {{"version", boost::json::value(manifest->version)},
                     {"entries", boost::json::value(static_cast<int64_t>(entries->size()))}});
}

}  // namespace corvd::mcpregistry
