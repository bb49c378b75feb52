// The two settings of the approval wait: log-only mode (calls that need approval go upstream
// at once and are audited as such) and the time-out of a held call. Each write is stored
// first and then applied to the running gateway, so no restart is needed; the reads answer
// from the store.
#include <chrono>
#include <string>

#include "db/queries_settings.hpp"
#include "gateway/gateway.hpp"
#include "intercept/engine.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

constexpr std::string_view kLogOnlyKey = "log_only_mode";
constexpr std::string_view kTimeoutKey = "approval_timeout_seconds";
constexpr int64_t kMinTimeout = 30;
constexpr int64_t kMaxTimeout = 3600;

struct LogOnlyRequest {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(LogOnlyRequest, (), (enabled))

struct LogOnlyState {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(LogOnlyState, (), (enabled))

struct LogOnlyReply {
  bool enabled = false;
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(LogOnlyReply, (), (enabled, ok))

struct TimeoutRequest {
  int64_t timeout_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(TimeoutRequest, (), (timeout_seconds))

struct TimeoutState {
  int64_t timeout_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(TimeoutState, (), (timeout_seconds))

struct TimeoutReply {
  bool ok = true;
  int64_t timeout_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(TimeoutReply, (), (ok, timeout_seconds))

Failure SaveFailed(const base::Error& why) {
  return Plain(base::ErrorKind::Internal, "failed to save setting").Because(why);
}

// The stored text; "" when absent, without a store or when the read fails.
std::string Stored(const Ctx& c, std::string_view key) {
  db::DB* database = c.server.Database();
  if (!database) return {};
  auto v = db::SettingsQueries(database->Read()).GetSetting(c.Context(), key);
  return v ? *v : std::string();
}

base::Status Store(const Ctx& c, std::string_view key, std::string_view value) {
  db::DB* database = c.server.Database();
  if (!database) return base::Fail("no database");
  return db::SettingsQueries(database->Write()).SetSetting(c.Context(), key, value);
}

Result<Reply> handleGetLogOnlyMode(const Ctx& c, NoBody) {
  return Reply::JSON(LogOnlyState{Stored(c, kLogOnlyKey) == "true"});
}

Result<Reply> handleSetLogOnlyMode(const Ctx& c, LogOnlyRequest body) {
  if (auto st = Store(c, kLogOnlyKey, body.enabled ? "true" : "false"); !st)
    return std::unexpected(SaveFailed(st.error()));
  if (auto* gw = c.server.Gateway()) gw->SetLogOnlyMode(body.enabled);
  return Reply::JSON(LogOnlyReply{body.enabled, true});
}

Result<Reply> handleGetApprovalTimeout(const Ctx& c, NoBody) {
  return Reply::JSON(TimeoutState{intercept::ParseApprovalTimeout(Stored(c, kTimeoutKey)).count()});
}

Result<Reply> handleSetApprovalTimeout(const Ctx& c, TimeoutRequest body) {
  if (body.timeout_seconds < kMinTimeout || body.timeout_seconds > kMaxTimeout)
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "timeout_seconds must be between 30 and 3600"));
  if (auto st = Store(c, kTimeoutKey, std::to_string(body.timeout_seconds)); !st)
    return std::unexpected(SaveFailed(st.error()));
  // Calls held already keep the expiry they were parked with.
  if (auto* engine = c.server.Interception()) engine->SetTimeout(std::chrono::seconds(body.timeout_seconds));
  return Reply::JSON(TimeoutReply{true, body.timeout_seconds});
}

}  // namespace

std::vector<Row> ApprovalSettingRows() {
  return {
      {"GET", "/api/settings/log-only-mode", "handleGetLogOnlyMode", Typed(handleGetLogOnlyMode)},
      {"PUT", "/api/settings/log-only-mode", "handleSetLogOnlyMode", Typed(handleSetLogOnlyMode)},
      {"GET", "/api/settings/approval-timeout", "handleGetApprovalTimeout", Typed(handleGetApprovalTimeout)},
      {"PUT", "/api/settings/approval-timeout", "handleSetApprovalTimeout", Typed(handleSetApprovalTimeout)},
  };
}

}  // namespace corvd::server
