// The per-ruleset allow-lists of the native tools: commands their shell tool may run and paths
// their file tools may touch, and the executables found on the daemon's PATH.
#include "gateway/native_filters.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "base/uuid.hpp"
#include "db/queries_native_tool_filters.hpp"

namespace corvd::gateway {

namespace {

constexpr std::array<std::string_view, 16> kInterpreters = {"bash",    "sh",      "zsh",  "fish",   "dash", "python",
                                                            "python3", "python2", "node", "nodejs", "ruby", "perl",
                                                            "php",     "deno",    "bun",  "lua"};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The last element of a path: trailing slashes dropped; "/" for only slashes, "." for "".
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

bool IsInterpreterName(std::string_view name) {
  for (auto interp : kInterpreters) {
    if (!name.starts_with(interp)) continue;
    std::string_view rest = name.substr(interp.size());
    if (rest.empty()) return true;
    if (rest.front() == '-') rest.remove_prefix(1);
    // A version: digits and dots, starting with a digit.
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front())) &&
        std::all_of(rest.begin(), rest.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
      return true;
  }
  return false;
}

std::optional<std::string> CommandBaseName(std::string_view commandLine) {
  auto words = Words(commandLine);
  if (words.empty()) return std::nullopt;
  return BaseName(words.front());
}

bool StartsInterpreter(std::string_view commandLine) {
  auto words = Words(commandLine);
  if (words.empty()) return false;
  std::string first = BaseName(words.front());
  if (IsInterpreterName(first)) return true;
  if (first != "env") return false;
  // env's options and NAME=value assignments come before the program it runs.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.starts_with("-") || w.find('=') != std::string_view::npos) continue;
    return IsInterpreterName(BaseName(w));
  }
  return false;
}

std::vector<PathExecutable> ListPathExecutables(std::string_view pathEnv) {
  std::vector<PathExecutable> out;
  std::set<std::string, std::less<>> listed;
  std::size_t pos = 0;
  while (pos <= pathEnv.size()) {
    std::size_t colon = pathEnv.find(':', pos);
    std::string_view dir = pathEnv.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    pos = colon == std::string_view::npos ? pathEnv.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string folder(dir);
    DIR* d = ::opendir(folder.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    // Within one folder, in name order, as a sorted directory read gives them.
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
      if (listed.contains(name)) continue;
      std::string path = folder;
      if (path.back() != '/') path += '/';
      path += name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if ((st.st_mode & 0111) == 0) continue;
      listed.insert(name);
      out.push_back({name, path, IsInterpreterName(name)});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string AbsoluteCleanPath(std::string_view path, std::string_view cwd) {
  std::string joined = path.starts_with("/") ? std::string(path) : std::string(cwd) + "/" + std::string(path);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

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
  if (database_) loadExecSessionsFromDB(life, &database_->Read(), execSessions_);
}

base::Result<std::vector<std::string>> NativeFilters::ListCommandFilters(const base::Context& ctx,
                                                                         std::string_view rulesetId) {
  if (!database_) return std::vector<std::string>{};
  auto rows = db::NativeToolFilterQueries(database_->Read()).ListCommandFilters(ctx, rulesetId);
  if (!rows) return std::unexpected(base::Error("failed to list command filters", base::ErrorKind::Internal));
  std::vector<std::string> out;
  if (rows->has_value())
    for (auto& c : **rows) out.push_back(std::move(c));
  return out;
}

base::Result<std::string> NativeFilters::AddCommandFilter(const base::Context& ctx, std::string_view rulesetId,
                                                          std::string_view commandLine) {
  auto base = CommandBaseName(commandLine);
  if (!base) return std::unexpected(base::Error("command is required", base::ErrorKind::InvalidArgument));
  if (StartsInterpreter(commandLine))
    return std::unexpected(base::Error(std::string(kInterpreterRefusal), base::ErrorKind::PermissionDenied));
  if (!database_) return std::unexpected(base::Error("database unavailable", base::ErrorKind::Internal));
  if (auto st =
          db::NativeToolFilterQueries(database_->Write()).AddCommandFilter(ctx, base::NewUUIDv4(), rulesetId, *base);
      !st)
    return std::unexpected(base::Error("failed to add command filter", base::ErrorKind::Internal));
  return *base;
}

void NativeFilters::DeleteCommandFilter(const base::Context& ctx, std::string_view rulesetId,
                                        std::string_view command) {
  if (database_) (void)db::NativeToolFilterQueries(database_->Write()).DeleteCommandFilter(ctx, rulesetId, command);
}

base::Result<std::vector<db::NativePathFilter>> NativeFilters::ListPathFilters(const base::Context& ctx,
                                                                               std::string_view rulesetId) {
  if (!database_) return std::vector<db::NativePathFilter>{};
  auto rows = db::NativeToolFilterQueries(database_->Read()).ListPathFilters(ctx, rulesetId);
  if (!rows) return std::unexpected(base::Error("failed to list path filters", base::ErrorKind::Internal));
  std::vector<db::NativePathFilter> out;
  if (rows->has_value())
    for (auto& r : **rows) out.push_back(std::move(r));
  return out;
}

base::Result<AddedPathFilter> NativeFilters::AddPathFilter(const base::Context& ctx, std::string_view rulesetId,
                                                           std::string_view path) {
  if (path.empty()) return std::unexpected(base::Error("path is required", base::ErrorKind::InvalidArgument));
  std::string cwd;
  if (!path.starts_with("/")) {
    std::array<char, 4096> buf{};
    if (!::getcwd(buf.data(), buf.size()))
      return std::unexpected(base::Error("could not resolve path to absolute", base::ErrorKind::InvalidArgument));
    cwd = buf.data();
  }
  std::string abs = AbsoluteCleanPath(path, cwd);
  if (!database_) return std::unexpected(base::Error("database unavailable", base::ErrorKind::Internal));
  std::string id = base::NewUUIDv4();
  if (auto st = db::NativeToolFilterQueries(database_->Write()).AddPathFilter(ctx, id, rulesetId, abs); !st)
    return std::unexpected(base::Error("failed to add path filter", base::ErrorKind::Internal));
  return AddedPathFilter{id, abs};
}

void NativeFilters::DeletePathFilter(const base::Context& ctx, std::string_view pathId) {
  if (database_) (void)db::NativeToolFilterQueries(database_->Write()).DeletePathFilter(ctx, pathId);
}

}  // namespace corvd::gateway
