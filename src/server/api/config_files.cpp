// The raw editor of the clients' MCP files: the files it may touch, one file's text, and its
// replacement (valid JSON only, the previous bytes kept as ".bak", replaced in one step).
//
// A replacement names the text it was made from (the ETag of the read, sent back as If-Match):
// a file changed since, by the client, the user or corvd's own protection, is never overwritten
// with a text loaded before the change.
//
// Only the file discovery reads for each known client is on the list, compared as exact
// texts: the editor serves files that hold credentials, so another spelling of an allowed
// path is refused rather than resolved.
#include <filesystem>
#include <map>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/owned.hpp"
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

// The version of a file's text as its ETag: a strong tag of the bytes' SHA-256.
std::string VersionOf(std::string_view bytes) {
  return "\"" + base::Sha256Hex(bytes) + "\"";
}

void handleConfigFileRead(const Ctx& c, http::ResponseWriter& w) {
  std::string path, owner;
  if (auto refused = CheckPath(c, path, owner)) return AnswerFailure(c, w, *refused);
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::NotFound))
      return AnswerFailure(c, w, Plain(base::ErrorKind::NotFound, "config file not found"));
    return AnswerFailure(c, w,
                         Plain(base::ErrorKind::Internal, "failed to read config file: " + data.error().Message()));
  }
  w.Header().Set("ETag", VersionOf(*data));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

// The servers of a client's file text (empty when it holds none or is not a JSON object).
boost::json::object ServersOf(const std::string& text, const std::string& owner) {
  auto doc = configwriter::DecodeDocument(text, configwriter::CommentsAllowed(owner));
  if (!doc) return {};
  const boost::json::object* servers = configwriter::ServersObject(*doc, owner);
  return servers ? *servers : boost::json::object();
}

// Why a save made from an older text is refused, naming what changed where it can: the entries
// corvd now routes through its gateway that the saved text would give back to the client.
std::string StaleSaveMessage(const std::string& path, const std::string& current, const std::string& body,
                             const std::string& owner) {
  std::string msg = path + " changed since it was loaded";
  const boost::json::object now = ServersOf(current, owner);
  const boost::json::object saved = ServersOf(body, owner);
  std::vector<std::string> routed;
  for (const auto& kv : now) {
    if (!kv.value().is_object() || !configwriter::IsGatewayEntry(kv.value().get_object())) continue;
    const auto* mine = saved.if_contains(kv.key());
    if (mine == nullptr || !mine->is_object() || !configwriter::IsGatewayEntry(mine->get_object()))
      routed.push_back("\"" + std::string(kv.key()) + "\"");
  }
  if (!routed.empty()) {
    msg += " (corvd now routes ";
    for (std::size_t i = 0; i < routed.size(); ++i) msg += (i ? ", " : "") + routed[i];
    msg += " through its gateway)";
  }
  return msg + "; reload it and make your change again";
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
  const auto ifMatch = req.headers.Find("If-Match");
  if (!ifMatch || ifMatch->empty()) {
    http::WriteError(w, 428, "If-Match header required: send the ETag the file was read with");
    return;
  }
  {
    // The configuration writer's lock: a rewrite of this file by another handler waits.
    base::UniqueFd lock = configwriter::LockFolder(base::Dir(path));
    const configwriter::ConfigFile file = configwriter::ClassifyConfigFile(path);
    auto current = configwriter::ReadConfigFile(file);
    if (!current)
      return AnswerFailure(
          c, w, Plain(base::ErrorKind::Internal, "failed to read config file: " + current.error().Message()));
    const std::string now = current->value_or("");
    if (!*current || VersionOf(now) != *ifMatch) {
      http::WriteError(w, 412, StaleSaveMessage(path, now, body, owner));
      return;
    }
    if (auto st = configwriter::WriteConfigBackup(file, now); !st)
      base::log::Printf("config file write: backup {} (non-fatal): {}", path + ".bak", st.error().Message());
    // Replaced only while it still holds the bytes just compared: a save landing meanwhile stays.
    if (auto st = configwriter::WriteConfigFile(file, body, 0, &*current); !st) {
      if (st.error().Is(base::ErrorKind::Busy)) {
        http::WriteError(w, 412, StaleSaveMessage(path, base::ReadFile(path).value_or(""), body, owner));
        return;
      }
      return AnswerFailure(c, w,
                           Plain(base::ErrorKind::Internal, "failed to write config file: " + st.error().Message()));
    }
    w.Header().Set("ETag", VersionOf(body));
  }
  setClientRestartFlag(c.server, c.Context(), owner);
  http::WriteJSON(w, 200, ToJSON(OKReply{}));
}

}  // namespace

std::vector<Row> ConfigFileRows() {
  return {
      {"GET", "/api/config-files", "handleConfigFilesList", Typed(handleConfigFilesList)},
      {"GET", "/api/config-files/read", "handleConfigFileRead", Raw(handleConfigFileRead)},
      {"PUT", "/api/config-files/write", "handleConfigFileWrite", Raw(handleConfigFileWrite), {.readsOwnBody = true}},
  };
}

}  // namespace corvd::server
