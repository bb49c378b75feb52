// The per-ruleset allow-lists of the native tools: commands their shell tool may run and paths
// their file tools may touch.
#include "gateway/native_filters.hpp"

#include <unistd.h>

#include <array>

#include "base/uuid.hpp"
#include "db/queries_native_tool_filters.hpp"

namespace corvd::gateway {

namespace {

// The route's fixed text with the store's error behind it: the reply keeps the text, the log
// line of the 500 names the cause.
base::Error StoreFailure(std::string_view text, const base::Error& cause) {
  // Whatever kind the cause had, the result is Internal; only its message is carried over.
  return base::Error(base::Wrap(text, cause).Message(), base::ErrorKind::Internal);
}

}  // namespace

NativeFilters::NativeFilters(policy::PolicyEngine& policy, ApprovalDesk& desk, ExecSessionRegistry& execSessions,
                             base::OptionalRef<intercept::InterceptionEngine> intercept,
                             base::OptionalRef<audit::AuditEngine> audit, base::OptionalRef<db::DB> database,
                             base::OptionalRef<db::DBTX> dbWrite, const base::Context& life)
    : policy_(policy),
      desk_(desk),
      execSessions_(execSessions),
      intercept_(intercept),
      audit_(audit),
      database_(database),
      dbWrite_(dbWrite) {
  // The registry is filled during construction, so sessions stored earlier are known before the
  // first request. The life context is used for this load only and is not kept.
  if (database_) loadExecSessionsFromDB(life, &database_->Read(), execSessions_);
}

base::Result<std::vector<std::string>> NativeFilters::ListCommandFilters(const base::Context& ctx,
                                                                         std::string_view rulesetId) {
  // Without a database a list reads as empty, while the add methods report an error.
  if (!database_) return std::vector<std::string>{};
  auto rows = db::NativeToolFilterQueries(database_->Read()).ListCommandFilters(ctx, rulesetId);
  if (!rows) return std::unexpected(StoreFailure(kListCommandsFailed, rows.error()));
  std::vector<std::string> out;
  // The query's success may still hold no list at all; that also becomes an empty vector.
  if (rows->has_value())
    for (auto& c : **rows) out.push_back(std::move(c));
  return out;
}

// The input is checked before the database, so a bad command gets its own error even when there is
// no database. Only the base name is stored and returned: "/usr/bin/git status" gives "git".
base::Result<std::string> NativeFilters::AddCommandFilter(const base::Context& ctx, std::string_view rulesetId,
                                                          std::string_view commandLine) {
  auto base = CommandBaseName(commandLine);
  if (!base) return std::unexpected(base::Error("command is required", base::ErrorKind::InvalidArgument));
  // The whole line is tested, not the base name: for "env A=1 python3" the base name is just
  // "env", and the interpreter behind it would go unnoticed.
  if (StartsInterpreter(commandLine))
    return std::unexpected(base::Error(std::string(kInterpreterRefusal), base::ErrorKind::PermissionDenied));
  if (!database_) return std::unexpected(base::Error("database unavailable", base::ErrorKind::Internal));
  if (auto st =
          db::NativeToolFilterQueries(database_->Write()).AddCommandFilter(ctx, base::NewUUIDv4(), rulesetId, *base);
      !st)
    return std::unexpected(StoreFailure(kAddCommandFailed, st.error()));
  return *base;
}

// The command is passed on as given, without the reduction to a base name that AddCommandFilter
// makes, so callers should send the name as listed. A store failure is dropped, as is the call
// when there is no database.
void NativeFilters::DeleteCommandFilter(const base::Context& ctx, std::string_view rulesetId,
                                        std::string_view command) {
  if (database_) (void)db::NativeToolFilterQueries(database_->Write()).DeleteCommandFilter(ctx, rulesetId, command);
}

base::Result<std::vector<db::NativePathFilter>> NativeFilters::ListPathFilters(const base::Context& ctx,
                                                                               std::string_view rulesetId) {
  if (!database_) return std::vector<db::NativePathFilter>{};
  auto rows = db::NativeToolFilterQueries(database_->Read()).ListPathFilters(ctx, rulesetId);
  if (!rows) return std::unexpected(StoreFailure(kListPathsFailed, rows.error()));
  std::vector<db::NativePathFilter> out;
  if (rows->has_value())
    for (auto& r : **rows) out.push_back(std::move(r));
  return out;
}

base::Result<AddedPathFilter> NativeFilters::AddPathFilter(const base::Context& ctx, std::string_view rulesetId,
                                                           std::string_view path) {
  if (path.empty()) return std::unexpected(base::Error("path is required", base::ErrorKind::InvalidArgument));
  std::string cwd;
  // The working directory is looked up only for a relative path, so an absolute one cannot fail on
  // it.
  if (!path.starts_with("/")) {
    std::array<char, 4096> buf{};
    // Fails also when the directory's path and its closing zero byte do not fit the buffer.
    if (!::getcwd(buf.data(), buf.size()))
      return std::unexpected(base::Error("could not resolve path to absolute", base::ErrorKind::InvalidArgument));
    cwd = buf.data();
  }
  // With "/srv/app" as the working directory, "../data/./x" becomes "/srv/data/x". The cleaning
  // works on the text alone, so the path need not exist and symbolic links are not followed.
  std::string abs = AbsoluteCleanPath(path, cwd);
  if (!database_) return std::unexpected(base::Error("database unavailable", base::ErrorKind::Internal));
  std::string id = base::NewUUIDv4();
  if (auto st = db::NativeToolFilterQueries(database_->Write()).AddPathFilter(ctx, id, rulesetId, abs); !st)
    return std::unexpected(StoreFailure(kAddPathFailed, st.error()));
  // The caller gets the path as stored, which may differ from what it sent, and the new id, which
  // is what DeletePathFilter takes.
  return AddedPathFilter{id, abs};
}

void NativeFilters::DeletePathFilter(const base::Context& ctx, std::string_view pathId) {
  if (database_) (void)db::NativeToolFilterQueries(database_->Write()).DeletePathFilter(ctx, pathId);
}

}  // namespace corvd::gateway
