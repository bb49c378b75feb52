// The raw editor of the clients' MCP files: the files it may touch, one file's text, and its
// replacement (valid JSON only, the previous bytes kept as ".bak", replaced in one step).
//
// Only the file discovery reads for each known client is on the list, compared as exact
// texts: the editor serves files that hold credentials, so another spelling of an allowed
// path is refused rather than resolved.
#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/writer.hpp"
#include "discovery/client_json.hpp"
#include "discovery/discovery.hpp"
#include "http/reply.hpp"
#include "server/api/groups.hpp"
#include "server/ops/restart_flag.hpp"

namespace corvd::server {

namespace {

constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

struct configFileEntry {
  std::string client;
  std::string config_path;
};
BOOST_DESCRIBE_STRUCT(configFileEntry, (), (client, config_path))

struct OKReply {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(OKReply, (), (ok))

// Path -> owning client, built afresh for each request (the files come and go); of two
// clients naming one file the later in registry order owns it.
std::map<std::string, std::string> allowedConfigPaths() {
  std::map<std::string, std::string> out;
  const auto log = discovery::StandardLogger();
  auto reg = discovery::SharedRegistry();
  for (const auto& d : reg->ordered) {
    std::string path = discovery::ClientConfigPath(d.id, log);
    if (!path.empty()) out[path] = d.id;
  }
  return out;
}

// The path of the query when it is on the list; else the failure to answer.
std::optional<Failure> CheckPath(const Ctx& c, std::string& path, std::string& owner) {
  path = c.Query("path");
  if (path.empty()) return Plain(base::ErrorKind::InvalidArgument, "path query parameter required");
  auto allowed = allowedConfigPaths();
  auto it = allowed.find(path);
  if (it == allowed.end()) return Plain(base::ErrorKind::PermissionDenied, "path not in allowed config files");
  owner = it->second;
  return std::nullopt;
}

Result<Reply> handleConfigFilesList(const Ctx&, NoBody) {
  std::vector<configFileEntry> out;
  for (const auto& [path, client] : allowedConfigPaths()) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) out.push_back({client, path});
  }
  return Reply::JSON(out);
}

Result<Reply> handleConfigFileRead(const Ctx& c, NoBody) {
  std::string path, owner;
  if (auto refused = CheckPath(c, path, owner)) return std::unexpected(std::move(*refused));
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::NotFound))
      return std::unexpected(Plain(base::ErrorKind::NotFound, "config file not found"));
    return std::unexpected(Plain(base::ErrorKind::Internal, "failed to read config file: " + data.error().Message()));
  }
  return Reply::Bytes(200, "application/json", std::move(*data));
}

void handleConfigFileWrite(const Ctx& c, http::ResponseWriter& w) {
  std::string path, owner;
  if (auto refused = CheckPath(c, path, owner)) {
    WriteFailure(w, *refused);
    return;
  }
  http::Request& req = c.HTTP();
  if (auto st = req.LoadBody(kMaxConfigFileBytes); !st) {
    http::WriteError(w, 400, "failed to read request body: " + st.error().Message());
    return;
  }
  const std::string& body = req.Body();
  // As the file's client reads it: VS Code's files may hold comments.
  if (!discovery::ParseClientJSON(body, configwriter::CommentsAllowed(owner))) {
    http::WriteError(w, 400, "invalid JSON");
    return;
  }
  {
    // The configuration writer's lock: a rewrite of this file by another handler waits.
    base::UniqueFd lock = configwriter::LockFolder(base::Dir(path));
    const configwriter::ConfigFile file = configwriter::ClassifyConfigFile(path);
    if (auto current = configwriter::ReadConfigFile(file); current && *current) {
      if (auto st = configwriter::WriteConfigBackup(file, **current); !st)
        base::log::Printf("config file write: backup {} (non-fatal): {}", path + ".bak", st.error().Message());
    }
    if (auto st = configwriter::atomicWrite(path, body); !st)
      return AnswerFailure(c, w,
                           Plain(base::ErrorKind::Internal, "failed to write config file: " + st.error().Message()));
  }
  setClientRestartFlag(c.server, c.Context(), owner);
  http::WriteJSON(w, 200, ToJSON(OKReply{}));
}

}  // namespace

std::vector<Row> ConfigFileRows() {
  return {
      {"GET", "/api/config-files", "handleConfigFilesList", Typed(handleConfigFilesList)},
      {"GET", "/api/config-files/read", "handleConfigFileRead", Typed(handleConfigFileRead)},
      {"PUT", "/api/config-files/write", "handleConfigFileWrite", Raw(handleConfigFileWrite), {.readsOwnBody = true}},
  };
}

}  // namespace corvd::server
