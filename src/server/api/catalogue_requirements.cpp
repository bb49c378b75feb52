/*
 * Works out what a stored server needs before it can run, and runs a global package install
 * through npm or uv. The check loads the server's row, turns its command into at most one runtime
 * item and its variables into one item each, then folds the required items into a single flag; a
 * separate function renders that answer as JSON. The install shares no state with the check: it
 * starts a child process, collects its output through a pipe and hands back the text with an
 * optional error.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "db/queries_registry.hpp"
#include "db/queries_servers.hpp"
#include "mcpregistry/types.hpp"
#include "secrets/store.hpp"
#include "server/api/catalogue_activate.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// The uv project's own installation page: nothing here pipes a download into a shell.
constexpr std::size_t kMaxInstallOutput = std::size_t{1} << 20;
constexpr std::string_view kUvHint = "install uv (see https://docs.astral.sh/uv/getting-started/installation/)";

// The catalogue's cached variable list wins when it decodes to at least one entry. Otherwise the
// row's own env object is searched, which covers servers that have no catalogue link.
std::vector<mcpregistry::EnvVar> VariablesOf(const Server& s, const base::Context& ctx, const db::Server& row) {
  std::vector<mcpregistry::EnvVar> vars;
  if (row.registry_id.Valid && !row.registry_id.String.empty() && s.Database()) {
    auto entry = db::RegistryQueries(s.Database()->Read()).GetRegistryCacheEntry(ctx, row.registry_id.String);
    if (entry && !entry->env_vars_json.empty()) {
      if (auto decoded = mcpregistry::DecodeEnvVars(entry->env_vars_json)) vars = std::move(*decoded);
    }
  }
  if (!vars.empty() || !row.env.Valid || row.env.String.empty()) return vars;
  auto env = base::json::Parse(row.env.String);
  if (!env || !env->is_object()) return vars;
  for (const auto& m : env->get_object()) {
    // One value that is not a string drops the whole env, including references already collected,
    // so the result is never a partial list.
    if (!m.value().is_string()) return {};
    std::string_view value = m.value().get_string();
    // Only vault references count as needs; a plain value is already present in the row. With
    // {"A": "plain", "B": <vault reference>} just B is listed, marked both required and secret.
    if (secrets::IsValueRef(value)) vars.push_back({std::string(m.key()), "", true, true});
  }
  return vars;
}

}  // namespace

boost::json::value ToJson(const RequirementsResponse& r) {
  boost::json::array items;
  for (const auto& i : r.items)
    items.push_back(boost::json::object{{"kind", i.kind},
                                        {"name", i.name},
                                        {"is_required", i.is_required},
                                        {"is_secret", i.is_secret},
                                        {"status", i.status},
                                        {"detail", i.detail}});
  return boost::json::object{
      {"server_id", r.server_id}, {"items", std::move(items)}, {"all_required_green", r.all_required_green}};
}

// Matches by prefix, so "python3.11" asks for python3 and "uv run" asks for uvx. The second string
// is the hint shown when the program is missing; nullopt means no runtime item is made.
std::optional<std::pair<std::string, std::string>> runtimeBinary(std::string_view command) {
  if (base::HasPrefix(command, "npx"))
    return std::pair{std::string("npx"), std::string("install Node.js (includes npx)")};
  if (base::HasPrefix(command, "uvx") || base::HasPrefix(command, "uv "))
    return std::pair{std::string("uvx"), std::string(kUvHint)};
  if (base::HasPrefix(command, "docker"))
    return std::pair{std::string("docker"), std::string("install Docker Desktop")};
  if (base::HasPrefix(command, "python")) return std::pair{std::string("python3"), std::string("install Python 3")};
  return std::nullopt;
}

// The item is marked required, so a runtime missing from PATH is enough to clear
// all_required_green. The program is only looked up, not started.
RequirementItem runtimeRequirement(const std::pair<std::string, std::string>& runtime) {
  RequirementItem item{"runtime", runtime.first, true, false, "", ""};
  if (base::LookPath(runtime.first)) {
    item.status = "green";
    item.detail = runtime.first + " found in PATH";
  } else {
    item.status = "red";
    item.detail = "not found in PATH \u2014 " + runtime.second;
  }
  return item;
}

// Fails only when there is no database or the row cannot be read. A missing vault is not an error:
// every variable then counts as absent, red if required and amber if not.
base::Result<RequirementsResponse> checkRequirements(const Server& s, const base::Context& ctx,
                                                     const std::string& serverID) {
  if (!s.Database()) return base::Fail("no database", base::ErrorKind::NotFound);
  auto row = db::ServerQueries(s.Database()->Read()).GetServer(ctx, serverID);
  if (!row) return std::unexpected(row.error());
  RequirementsResponse resp;
  resp.server_id = serverID;
  const std::string command = row->command.Valid ? row->command.String : "";
  if (auto rt = runtimeBinary(command)) resp.items.push_back(runtimeRequirement(*rt));
  auto* secrets = s.Secrets();
  for (const auto& v : VariablesOf(s, ctx, *row)) {
    RequirementItem item{"env_var", v.Name, v.IsRequired, v.IsSecret, "", v.Description};
    bool inVault = false;
    if (secrets) {
      auto found = secrets->Get(ctx, v.Name);
      // A failed lookup and an empty stored value both count as missing, so a placeholder secret
      // does not turn an item green.
      inVault = found && !found->Value.empty();
    }
    if (inVault) {
      item.status = "green";
    } else if (v.IsRequired) {
      item.status = "red";
      item.detail = "required \u2014 add to vault";
    } else {
      item.status = "amber";
      item.detail = secrets ? "optional \u2014 not in vault" : "optional \u2014 vault not initialised";
    }
    resp.items.push_back(std::move(item));
  }
  // Amber items are optional by construction, so only red ones clear the flag.
  for (const auto& i : resp.items)
    if (i.is_required && i.status != "green") resp.all_required_green = false;
  return resp;
}

std::pair<std::string, std::optional<std::string>> runGlobalInstall(const base::Context& ctx, std::string_view command,
                                                                    const std::string& package,
                                                                    const std::string& version) {
  std::vector<std::string> argv;
  if (base::HasPrefix(command, "npx") || command == "npm") {
    argv = {"npm", "install", "-g", version.empty() ? package : package + "@" + version};
  } else if (base::HasPrefix(command, "uvx") || base::HasPrefix(command, "uv ")) {
    argv = {"uv", "tool", "install", version.empty() ? package : package + "==" + version};
  } else {
    return {"", std::nullopt};
  }

  // One pipe for both streams, so the output reads as the program wrote it.
  int fds[2];
  // Close-on-exec keeps other child programs from inheriting the write end, which would hold the
  // pipe open and delay end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", base::ErrnoText(errno)};
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  base::ProcessOptions opts;
  opts.argv = argv;
  opts.stdoutMode = base::Stdio::Fd;
  opts.stderrMode = base::Stdio::Fd;
  opts.stdoutFd = writeEnd.Get();
  opts.stderrFd = writeEnd.Get();
  auto proc = base::Process::Start(opts);
  // The parent must drop its own write end before reading, or the read loop would never see end of
  // file.
  writeEnd.Reset();
  if (!proc) return {"", proc.error().Message()};

  std::string output;
  bool stopped = false;
  for (;;) {
    if (ctx.Done() && !stopped) {
      (void)(*proc)->Kill();
      stopped = true;
    }
    pollfd p{readEnd.Get(), POLLIN, 0};
    // The 100 ms limit brings the loop back to the cancellation check even when the child prints
    // nothing. A timeout or an interrupted poll simply goes round again.
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[8192];
    ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
    if (got <= 0) break;
    // Output past the 1 MiB cap is still read but thrown away; if reading stopped, the child could
    // block on a full pipe and never exit.
    if (output.size() < kMaxInstallOutput)
      output.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxInstallOutput - output.size()));
  }
  // The pipe can close before the program ends (it may close its streams): a stop still counts.
  if (ctx.Done() && !stopped) (void)(*proc)->Kill();
  auto status = (*proc)->Wait();
  if (!status) return {output, status.error().Message()};
  if (!status->Success()) return {output, status->String()};
  // A child that exits successfully after the context was cancelled is still reported as
  // cancelled.
  if (ctx.Done()) return {output, ctx.Err() ? ctx.Err()->Message() : "context canceled"};
  return {output, std::nullopt};
}

}  // namespace corvd::server
