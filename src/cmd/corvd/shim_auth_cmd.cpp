// corvd shim auth: the team gateway's address and member token in ~/.corvd/team.json, and the
// servers the gateway provisions written into every AI client found on the machine.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_json.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "configwriter/writer.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"
#include "http/client.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::cmd {
namespace {

// What team.json holds. set-token fills both values from its flags; get-token reads the file's
// JSON directly and never builds one of these.
struct teamConfig {
  std::string gateway_url;
  std::string token;
};

// One item of the gateway's /api/servers reply. A text member that is missing or null stays empty,
// and runSetToken decides what an empty one means: an empty name gets a made-up one, an empty
// transport gets the server skipped.
struct provisionedServer {
  std::string id;
  std::string name;
  std::string transport;
  std::string url;
  std::string command;
  // Unset when the reply has no args or a null one, which is kept apart from an empty list: the
  // first is written to the client as null, the second as [].
  std::optional<json::array> args;
};

// Path of team.json; "" when the home folder is unknown.
std::string teamConfigPath() {
  auto home = platform::HomeDir();
  if (!home) return "";
  return (fs::path(*home) / ".corvd" / "team.json").string();
}

void printAuthUsage() {
  Err("Usage: corvd shim auth <subcommand> [flags]\n"
      "\n"
      "Subcommands:\n"
      "  set-token --url <gateway-url> --token <member-token>\n"
      "  get-token\n"
      "  clear-token\n");
}

// The team gateway is reached over HTTPS with the certificate checks on; authorities named by
// SSL_CERT_FILE are trusted beside the system's own.
http::Client TeamClient() {
  http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(10000);
  // A variable that is set but empty counts as not set.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) opts.extraCAFile = ca;
  return http::Client(opts);
}

// Whether a request can be formed from the address at all.
bool UsableURL(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u.has_value() && u->has_authority() && !u->host().empty();
}

// Sends one GET with the member token as bearer. The error side means that no reply came; a reply
// with any status comes back as a value, so callers must check for 200 themselves. path has to
// begin with "/", as it is appended to the address as it stands.
base::Result<http::Response> TeamGet(const http::Client& client, const teamConfig& cfg, const std::string& path) {
  http::ClientRequest req;
  req.url = cfg.gateway_url + path;
  req.headers.Set("Authorization", "Bearer " + cfg.token);
  return client.Do(base::Context::Background(), req);
}

// Only reports, and returns nothing, so set-token goes on to the server list whatever the outcome.
// It has to run after team.json is written, since its messages say the token was saved. An
// unusable address is passed over silently because set-token warns about it itself right
// afterwards.
void VerifyToken(const http::Client& client, const teamConfig& cfg) {
  if (!UsableURL(cfg.gateway_url + "/api/me")) return;
  auto reply = TeamGet(client, cfg, "/api/me");
  if (!reply) {
    Err("Token verification failed (connection error) -- saved anyway, will retry on next connection\n");
    return;
  }
  if (reply->status != 200) {
    Err("Token verification failed (HTTP " + std::to_string(reply->status) +
        ") -- saved anyway, will retry on next connection\n");
    return;
  }
  auto me = base::json::Parse(reply->body);
  // A 200 is enough to count as authenticated; a body that is not a JSON object only costs the
  // email and role in the message.
  if (me && me->is_object()) {
    Err("Authenticated as " + JsonText(*me, "email") + " (" + JsonText(*me, "role") + ") at " + cfg.gateway_url + "\n");
    return;
  }
  Err("Authenticated at " + cfg.gateway_url + "\n");
}

// All or nothing: the first item of a wrong shape fails the whole list, so no client file is
// touched on a partly readable reply.
base::Result<std::vector<provisionedServer>> DecodeServers(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  std::vector<provisionedServer> out;
  // A null reply means no servers, the same as [].
  if (v->is_null()) return out;
  if (!v->is_array()) return base::Fail("json: cannot unmarshal a non-array value into the server list");
  for (const auto& item : v->get_array()) {
    if (!item.is_object()) return base::Fail("json: cannot unmarshal a non-object value into a server");
    const auto& o = item.get_object();
    provisionedServer s;
    // The table points into this item's s, so it is built anew for each item. The first pair
    // spells out its type because the bare braces after it take theirs from it.
    for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &s.id},
                              {"name", &s.name},
                              {"transport", &s.transport},
                              {"url", &s.url},
                              {"command", &s.command}}) {
      const json::value* m = o.if_contains(key);
      if (!m || m->is_null()) continue;
      if (!m->is_string()) return base::Fail(std::string("json: member \"") + key + "\" is not a string");
      *field = m->get_string();
    }
    if (const json::value* args = o.if_contains("args"); args && !args->is_null()) {
      if (!args->is_array()) return base::Fail("json: member \"args\" is not a list");
      // Each element is checked before the list is copied, so only strings can reach a client's
      // args.
      for (const auto& a : args->get_array())
        if (!a.is_string()) return base::Fail("json: member \"args\" holds a value that is not a string");
      s.args = args->get_array();
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Every AI client whose configuration file exists, in the descriptor registry's order.
std::vector<configwriter::InjectTarget> discoverAIClientTargets() {
  std::vector<configwriter::InjectTarget> out;
  discovery::Logger quiet;
  auto reg = discovery::SharedRegistry();
  for (const auto& d : reg->ordered) {
    std::string path = discovery::ClientConfigPath(d.id, quiet);
    if (!path.empty() && base::FileExists(path)) out.push_back({d.id, path});
  }
  return out;
}

// Checks the flags, saves team.json, then talks to the gateway. Once the file is written the
// result is 0: later failures are printed as warnings and do not undo the save.
int runSetToken(const Args& args) {
  base::FlagSet flags("set-token");
  std::string& url = flags.String("url", "", "Team gateway URL (e.g. https://acme.corvendal.team)");
  std::string& token = flags.String("token", "", "Member token returned by invite acceptance");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  if (url.empty()) return Fail1("set-token: --url is required");
  // Every request carries the member token in a header, and plain HTTP would send it readable, so
  // another scheme is refused before anything is saved.
  if (!base::HasPrefix(url, "https://")) return Fail1("set-token: --url must start with https://");
  if (token.empty()) return Fail1("set-token: --token is required");
  std::string path = teamConfigPath();
  if (path.empty()) return Fail1("set-token: cannot determine home directory");

  if (auto st = base::MkdirAll(fs::path(path).parent_path().string(), 0700); !st) {
    Err("set-token: create ~/.corvd: " + st.error().Message() + "\n");
    return 1;
  }
  teamConfig cfg{url, token};
  std::string data =
      base::json::MarshalIndent(json::object{{"gateway_url", cfg.gateway_url}, {"token", cfg.token}}, "", "  ");
  // The token is stored as plain text, hence a mode that lets only the owner read and write.
  if (auto st = base::WriteFileAtomic(path, data, 0600); !st) {
    Err("set-token: write team.json: " + st.error().Message() + "\n");
    return 1;
  }

  const http::Client client = TeamClient();
  VerifyToken(client, cfg);

  // The shared ending for a server list that could not be had: still 0, as the configuration
  // itself is saved.
  auto none = [] {
    Err("Team gateway configured. 0 server(s) added to your AI clients.\n");
    return 0;
  };
  if (!UsableURL(cfg.gateway_url + "/api/servers")) {
    Err("Warning: could not build servers request: parse " + base::Quote(cfg.gateway_url + "/api/servers") +
        ": invalid URL\n");
    return none();
  }
  auto reply = TeamGet(client, cfg, "/api/servers");
  if (!reply) {
    Err("Warning: could not fetch provisioned servers: " + reply.error().Message() + "\n");
    return none();
  }
  if (reply->status != 200) {
    Err("Warning: GET /api/servers returned HTTP " + std::to_string(reply->status) + " -- 0 servers injected\n");
    return none();
  }
  auto servers = DecodeServers(reply->body);
  if (!servers) {
    Err("Warning: could not decode /api/servers response: " + servers.error().Message() + "\n");
    return none();
  }

  auto targets = discoverAIClientTargets();
  int added = 0;
  for (const auto& s : *servers) {
    json::object entry;
    if (s.transport == "stdio") {
      entry = {{"command", s.command},
               {"args", s.args ? json::value(*s.args) : json::value(nullptr)},
               {"env", json::object()}};
    } else if (s.transport == "http" || s.transport == "streamable-http") {
      entry = {{"type", "http"}, {"url", cfg.gateway_url + "/mcp/" + s.id + "/"}};
    } else {
      Err("Warning: skipping server " + base::Quote(s.name) + " with unknown transport " + base::Quote(s.transport) +
          "\n");
      continue;
    }
    // A server without a name and with id "7" is written as "team-server-7".
    std::string name = s.name.empty() ? "team-server-" + s.id : s.name;
    for (const auto& t : targets) {
      // A client whose file cannot be changed is warned about and passed over; the other clients
      // still get the server.
      if (auto st = configwriter::InjectServer(t.ConfigPath, name, t.Client, entry); !st) {
        Err("Warning: could not inject " + base::Quote(name) + " into " + t.Client +
            " config: " + st.error().Message() + "\n");
        continue;
      }
      Err("Added server '" + name + "' to " + t.Client + " config\n");
      // Counts entries written, not distinct servers: two servers put into three clients make 6.
      ++added;
    }
  }
  Err("Team gateway configured. " + std::to_string(added) + " server(s) added to your AI clients.\n");
  return 0;
}

int runGetToken() {
  std::string path = teamConfigPath();
  const char* notConfigured = "No team configured. Run: corvd shim auth set-token --url <url> --token <token>";
  if (path.empty()) return Fail1(notConfigured);
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling team.json link goes on to the read
  // and is reported as a read error instead of "No team configured".
  if (!fs::exists(fs::symlink_status(path, ec))) return Fail1(notConfigured);
  auto data = base::ReadFile(path);
  if (!data) {
    Err("get-token: read team.json: " + data.error().Message() + "\n");
    return 1;
  }
  auto v = base::json::Parse(*data);
  if (!v) {
    Err("get-token: parse team.json: " + v.error().Message() + "\n");
    return 1;
  }
  // Only the address: the token stays in the file.
  Out(JsonText(*v, "gateway_url") + "\n");
  return 0;
}

// Removes team.json alone: the gateway is not contacted, and entries set-token wrote into client
// files stay there.
int runClearToken() {
  std::string path = teamConfigPath();
  if (path.empty()) return Fail1("clear-token: cannot determine home directory");
  std::error_code ec;
  fs::remove(path, ec);
  // A file that is already gone counts as removed, so running this twice succeeds both times.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Err("clear-token: remove team.json: remove " + path + ": " + ec.message() + "\n");
    return 1;
  }
  ErrLine("Team configuration removed.");
  return 0;
}

}  // namespace

// Gets the words after "auth": `corvd shim auth set-token --url X` arrives as "set-token",
// "--url", "X", and runSetToken sees the last two.
int runAuthSubcommand(const Args& args) {
  if (args.empty()) {
    printAuthUsage();
    return 1;
  }
  // Needs the empty check above, as begin() + 1 is not valid on an empty list. Only set-token is
  // given the rest; words after get-token or clear-token are ignored.
  Args rest(args.begin() + 1, args.end());
  if (args[0] == "set-token") return runSetToken(rest);
  if (args[0] == "get-token") return runGetToken();
  if (args[0] == "clear-token") return runClearToken();
  Err("unknown auth subcommand: " + base::Quote(args[0]) + "\n");
  return Fail1("Valid subcommands: set-token, get-token, clear-token");
}

}  // namespace corvd::cmd
