/*
 * Asks a release endpoint for its latest tag and raises a desktop notification when that tag
 * differs from the last one announced. checkAutoUpdateFull does the work through the reader,
 * writer and notifier it is handed. checkAutoUpdate binds it to a store for one direct call, while
 * ReleaseCheck runs it as a task. Two settings steer it: an opt-out and the last announced tag.
 */
#include "cmd/corvd/release_check.hpp"

#include <cstdlib>

#include "base/json.hpp"
#include "db/queries_settings.hpp"
#include "http/client.hpp"
#include "notify/notify.hpp"

namespace corvd::cmd {
namespace {

constexpr const char* kDefaultAPIBase = "https://api.github.com";
constexpr const char* kReleasePath = "/repos/marrowind/quillmere/releases/latest";
constexpr auto kTimeout = std::chrono::seconds(5);

}  // namespace

std::string ReleaseEndpoint() {
  const char* base = std::getenv("CORVD_GITHUB_API_URL");
  // An empty variable counts as unset. Trailing slashes go because kReleasePath starts with one: a
  // base ending in "//" loses both before the join.
  std::string b = base && *base ? base : kDefaultAPIBase;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + kReleasePath;
}

void checkAutoUpdateFull(const base::Context& ctx, const std::string&, const std::string& endpoint,
                         const SettingReader& read, const SettingWriter& write, const Notifier& notify) {
  // Only the exact text "false" turns the check off; a failed read counts as empty and lets it go
  // on.
  if (read("auto_update_check").value_or("") == "false") return;

  http::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
  opts.maxBodyBytes = 1 << 20;
  http::Client client(opts);
  http::ClientRequest req;
  req.url = endpoint;
  auto resp = client.Do(ctx, req);
  if (!resp) return;

  // The status is not examined: an error document simply has no tag.
  auto doc = base::json::Parse(resp->body);
  if (!doc || !doc->is_object()) return;
  const auto* tag = doc->as_object().if_contains("tag_name");
  if (!tag || !tag->is_string() || tag->as_string().empty()) return;
  std::string version(tag->as_string());

  // A failed read gives an empty string, which cannot match, since empty tags were turned away
  // above. The tag is written whatever notify returned; once stored, it keeps later runs quiet
  // until the tag changes.
  if (read("auto_update_last_notified_version").value_or("") == version) return;
  (void)notify("Corvendal Update Available", "New version " + version + " is available. Run: brew upgrade corvd", "");
  (void)write("auto_update_last_notified_version", version);
}

SettingReader StoreSettingReader(std::function<db::DB&()> database) {
  return [database = std::move(database)](const std::string& key) {
    return db::SettingsQueries(database().Read()).GetSetting(base::Context::Background(), key);
  };
}

SettingWriter StoreSettingWriter(std::function<db::DB&()> database) {
  return [database = std::move(database)](const std::string& key, const std::string& value) {
    return db::SettingsQueries(database().Write()).SetSetting(base::Context::Background(), key, value);
  };
}

void checkAutoUpdate(const base::Context& ctx, const std::string& version, db::DB& database) {
  // The explicit return type keeps this a reference; a deduced one would be db::DB by value.
  auto db = [&database]() -> db::DB& { return database; };
  checkAutoUpdateFull(ctx, version, ReleaseEndpoint(), StoreSettingReader(db), StoreSettingWriter(db), notify::Notify);
}

ReleaseCheck::ReleaseCheck(base::Lifecycle& lifecycle, std::string version, std::string endpoint, SettingReader read,
                           SettingWriter write, Notifier notify)
    : Task(lifecycle, [version = std::move(version), endpoint = std::move(endpoint), read = std::move(read),
                       write = std::move(write), notify = std::move(notify)](const base::Context& ctx) {
        checkAutoUpdateFull(ctx, version, endpoint, read, write, notify);
      }) {}

}  // namespace corvd::cmd
