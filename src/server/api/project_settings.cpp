// The dashboard's folder groups (display names for folders of projects) and two settings about
// projects: whether new project folders are announced, and how the dashboard groups projects.
#include "db/queries_folder_groups.hpp"
#include "db/queries_settings.hpp"
#include "server/api/groups.hpp"
#include "server/api/rules_shared.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;

// Both keys are shared by a setting's read handler and its write handler. Changing the text here
// would leave values already saved under the old key unread, and the readers would fall back to
// their defaults.
constexpr std::string_view kNotifyNewProjects = "notify_new_projects";
constexpr std::string_view kGroupingMode = "project_grouping_mode";

struct FolderGroupBody {
  std::string folder_path;
  std::string display_name;
};
// Boost.Describe makes the listed members visible by name to code that walks the struct, so a new
// field has to be added to this list as well as to the struct.
BOOST_DESCRIBE_STRUCT(FolderGroupBody, (), (folder_path, display_name))

struct EnabledBody {
  // Starts as false, so a body that leaves the field unset switches the announcements off.
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(EnabledBody, (), (enabled))

struct ModeBody {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(ModeBody, (), (mode))

// The stored value of a setting; empty when absent, unreadable or without a store.
std::string Setting(const Ctx& c, std::string_view key) {
  // Callers cannot tell a missing value from a failed read, so each one sets its default by what
  // it compares with: a test against "false" defaults to on, a test against "manual" defaults to
  // auto.
  db::DB* d = c.server.Database();
  if (!d) return {};
  auto v = db::SettingsQueries(d->Read()).GetSetting(c.Context(), key);
  return v ? *v : std::string();
}

// Used twice, by the handler for an empty field and by the route table as the failure given to
// Typed, so both refusals carry the same text.
Failure FolderGroupMissing() {
  return rules::ErrorText(ErrorKind::InvalidArgument, "folder_path and display_name required");
}

// Without a store this is an error, not an empty list, so the dashboard can tell "no groups" from
// "could not look".
Result<Reply> handleListFolderGroups(const Ctx& c, NoBody) {
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::ErrorText(ErrorKind::Internal, "db error"));
  auto rows = db::FolderGroupQueries(d->Read()).ListFolderGroups(c.Context());
  if (!rows) return std::unexpected(rules::ErrorText(ErrorKind::Internal, "db error").Because(rows.error()));
  return Reply::JSON(rows->rows);
}

// Both fields are checked before the store is asked for, and the reply is the body as received,
// not a row read back.
Result<Reply> handleUpsertFolderGroup(const Ctx& c, const FolderGroupBody& body) {
  if (body.folder_path.empty() || body.display_name.empty()) return std::unexpected(FolderGroupMissing());
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(rules::ErrorText(ErrorKind::Internal, "db error"));
  if (auto st = db::FolderGroupQueries(d->Write()).UpsertFolderGroup(c.Context(), body.folder_path, body.display_name);
      !st)
    return std::unexpected(rules::ErrorText(ErrorKind::Internal, "db error").Because(st.error()));
  return Reply::JSON(body);
}

Result<Reply> handleGetNotifyNewProjects(const Ctx& c, NoBody) {
  // On by default: only the exact text "false" turns it off. An absent value reads as "", which
  // differs from "false", so enabled is true.
  return Reply::JSON(boost::json::object{{"enabled", Setting(c, kNotifyNewProjects) != "false"}});
}

Result<Reply> handleSetNotifyNewProjects(const Ctx& c, EnabledBody body) {
  // A failed write is not reported: the switch is a preference, read again at each detection.
  if (db::DB* d = c.server.Database())
    (void)db::SettingsQueries(d->Write()).SetSetting(c.Context(), kNotifyNewProjects, body.enabled ? "true" : "false");
  // The same answer with or without a store, so a 204 does not prove that the value was kept.
  return Reply::Status(204);
}

Result<Reply> handleGetProjectGroupingMode(const Ctx& c, NoBody) {
  // Whatever is stored, the reply holds one of two modes: "manual" for that exact text, "auto" for
  // everything else, an absent value included.
  return Reply::JSON(boost::json::object{{"mode", Setting(c, kGroupingMode) == "manual" ? "manual" : "auto"}});
}

Result<Reply> handleSetProjectGroupingMode(const Ctx& c, ModeBody body) {
  // Letter case counts, so "Manual" is refused. This keeps the stored text equal to what the read
  // handler compares with.
  if (body.mode != "auto" && body.mode != "manual")
    return std::unexpected(Plain(ErrorKind::InvalidArgument, "mode must be \"auto\" or \"manual\""));
  // One failure serves both the missing store and the failed write. It is const, so the second use
  // copies it before the cause is attached.
  const Failure failed = Plain(ErrorKind::Internal, "failed to save setting");
  db::DB* d = c.server.Database();
  if (!d) return std::unexpected(failed);
  if (auto st = db::SettingsQueries(d->Write()).SetSetting(c.Context(), kGroupingMode, body.mode); !st)
    return std::unexpected(Failure(failed).Because(st.error()));
  return Reply::JSON(boost::json::object{{"mode", body.mode}});
}

}  // namespace

// The handlers are local to this file and leave it only through these rows. A row whose handler
// takes a body also gives Typed a failure to go with it.
std::vector<Row> ProjectSettingRows() {
  return {
      {"GET", "/api/folder-groups", "handleListFolderGroups", Typed(handleListFolderGroups)},
      {"PUT", "/api/folder-groups", "handleUpsertFolderGroup", Typed(handleUpsertFolderGroup, FolderGroupMissing())},
      {"GET", "/api/settings/notify-new-projects", "handleGetNotifyNewProjects", Typed(handleGetNotifyNewProjects)},
      {"PUT", "/api/settings/notify-new-projects", "handleSetNotifyNewProjects",
       Typed(handleSetNotifyNewProjects, rules::ErrorText(ErrorKind::InvalidArgument, "invalid JSON body"))},
      {"GET", "/api/settings/project-grouping-mode", "handleGetProjectGroupingMode",
       Typed(handleGetProjectGroupingMode)},
      {"PUT", "/api/settings/project-grouping-mode", "handleSetProjectGroupingMode",
       Typed(handleSetProjectGroupingMode, Plain(ErrorKind::InvalidArgument, "invalid request body"))},
  };
}

}  // namespace corvd::server
