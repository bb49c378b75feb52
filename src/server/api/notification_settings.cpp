// The user's notification preferences: warnings of OAuth tokens about to expire (and how many
// days ahead) and of credentials kept in plain text. A PUT replaces all three.
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "db/queries_settings.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

constexpr std::string_view kTokenExpiryEnabled = "notify_token_expiry_enabled";
constexpr std::string_view kTokenExpiryDays = "notify_token_expiry_days";
constexpr std::string_view kPlaintextEnabled = "notify_plaintext_enabled";
constexpr int64_t kDefaultDays = 7;

struct NotificationSettings {
  bool token_expiry_enabled = true;
  int64_t token_expiry_days = kDefaultDays;
  bool plaintext_enabled = true;
};
BOOST_DESCRIBE_STRUCT(NotificationSettings, (), (token_expiry_enabled, token_expiry_days, plaintext_enabled))

// A PUT replaces every member: one left out counts as false or 0.
struct NotificationSettingsRequest {
  bool token_expiry_enabled = false;
  int64_t token_expiry_days = 0;
  bool plaintext_enabled = false;
};
BOOST_DESCRIBE_STRUCT(NotificationSettingsRequest, (), (token_expiry_enabled, token_expiry_days, plaintext_enabled))

// A decimal whole number of at least 1; anything else reads as the default.
int64_t Days(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < 1) return kDefaultDays;
  return n;
}

Result<Reply> handleGetNotificationSettings(const Ctx& c, NoBody) {
  NotificationSettings out;
  db::DB* database = c.server.Database();
  if (!database) return Reply::JSON(out);
  db::SettingsQueries q(database->Read());
  // Absent keys keep their defaults; any other failure is the store's.
  std::optional<base::Error> failure;
  auto read = [&](std::string_view key, auto apply) -> bool {
    auto v = q.GetSetting(c.Context(), key);
    if (v) {
      apply(*v);
      return true;
    }
    if (v.error().Kind() == base::ErrorKind::NotFound) return true;
    failure = v.error();
    return false;
  };
  if (!read(kTokenExpiryEnabled, [&](const std::string& v) { out.token_expiry_enabled = v == "true"; }) ||
      !read(kTokenExpiryDays, [&](const std::string& v) { out.token_expiry_days = Days(v); }) ||
      !read(kPlaintextEnabled, [&](const std::string& v) { out.plaintext_enabled = v == "true"; }))
    return std::unexpected(Plain(base::ErrorKind::Internal, "failed to read settings").Because(*failure));
  return Reply::JSON(out);
}

Result<Reply> handlePutNotificationSettings(const Ctx& c, NotificationSettingsRequest body) {
  NotificationSettings out{body.token_expiry_enabled,
                           body.token_expiry_days < 1 ? kDefaultDays : body.token_expiry_days, body.plaintext_enabled};
  db::DB* database = c.server.Database();
  const Failure failed = Plain(base::ErrorKind::Internal, "failed to save setting");
  if (!database) return std::unexpected(failed);
  db::SettingsQueries q(database->Write());
  // Separate writes in table order: a failure leaves the keys before it written.
  for (auto [key, value] :
       {std::pair<std::string_view, std::string>{kTokenExpiryEnabled, out.token_expiry_enabled ? "true" : "false"},
        {kTokenExpiryDays, std::to_string(out.token_expiry_days)},
        {kPlaintextEnabled, out.plaintext_enabled ? "true" : "false"}})
    if (auto st = q.SetSetting(c.Context(), key, value); !st)
      return std::unexpected(Failure(failed).Because(st.error()));
  return Reply::JSON(out);
}

}  // namespace

std::vector<Row> NotificationSettingRows() {
  return {
      {"GET", "/api/settings/notifications", "handleGetNotificationSettings", Typed(handleGetNotificationSettings)},
      {"PUT", "/api/settings/notifications", "handlePutNotificationSettings", Typed(handlePutNotificationSettings)},
  };
}

}  // namespace corvd::server
