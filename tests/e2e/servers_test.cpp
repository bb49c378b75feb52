// The server inventory routes and probes against the real daemon: registration, the list,
// details, installation facts with fake package managers, and probes of a missing runtime, a
// remote that refuses the credential, a fixture MCP server and a server that never answers.
#include <chrono>
#include <thread>

#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

const boost::json::object* Find(const boost::json::value& list, const std::string& name) {
  if (!list.is_array()) return nullptr;
  for (const auto& s : list.get_array())
    if (s.is_object() && Text(s.get_object().at("name")) == name) return &s.get_object();
  return nullptr;
}

TEST_F(ServersE2E, ListRegistrationAndDetails) {
  Start();
  // Without client files the start-up discovery leaves its warning.
  auto warnings = ApiJSON("GET", "/api/clients/warnings");
  ASSERT_TRUE(warnings.is_array());
  ASSERT_FALSE(warnings.get_array().empty());
  EXPECT_NE(Text(warnings.get_array()[0]).find("No AI client configurations found"), std::string::npos);

  auto created = Api("POST", "/api/servers", R"({"name":"x"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{\"status\":\"created\"}\n");
  auto list = ApiJSON("GET", "/api/servers");
  ASSERT_TRUE(list.is_array());  // a bare array
  const auto* x = Find(list, "x");
  ASSERT_NE(x, nullptr) << list;
  EXPECT_EQ(Text(x->at("transport")), "stdio");
  EXPECT_EQ(Text(x->at("route_status")), "direct");
  EXPECT_EQ(Text(x->at("client")), "manual");
  EXPECT_FALSE(x->contains("last_seen_at"));
  EXPECT_FALSE(x->contains("command"));
  // The same name again succeeds and changes nothing.
  EXPECT_EQ(Api("POST", "/api/servers", R"({"name":"x","command":"other"})").status, 201);
  EXPECT_EQ(Query("SELECT COUNT(*) || '|' || IFNULL(MAX(command), 'none') FROM servers WHERE name='x'"), "1|none");

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/servers", R"({"name":"","transport":"http"})", 400, R"({"error":"server name is required"})"},
      {"POST", "/api/servers", "not json", 400, R"({"error":"invalid request body"})"},
      {"POST", "/api/servers", R"({"name":7})", 400, R"({"error":"invalid request body"})"},
      {"GET", "/api/servers/nope/tools", "", 404, R"({"error":"server not found"})"},
      {"GET", "/api/servers/nope/install-info", "", 404, R"({"error":"server not found"})"},
      {"GET", "/api/servers/nope/probe", "", 404, R"({"error":"server not found"})"},
      {"GET", "/api/servers/nope/stats", "", 200, R"({"calls_today":0,"pending_approvals":0,"last_activity":""})"},
      {"GET", "/api/servers/nope/projects", "", 200, "[]"},
  };
  for (const auto& c : cases) {
    auto r = Api(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Api("GET", "/api/servers/" + IdOf("x") + "/tools").body, "[]\n");

  // Installation facts through the fake npm and uv first on the daemon's PATH.
  ApiJSON("POST", "/api/servers", R"({"name":"np","command":"npx","args":["-y","pkg"]})");
  ApiJSON("POST", "/api/servers", R"({"name":"uvonly","command":"uvx"})");
  auto np = ApiJSON("GET", "/api/servers/" + IdOf("np") + "/install-info");
  EXPECT_EQ(base::json::Marshal(np),
            R"({"runtime":"npx","package_name":"pkg","full_command":"npx -y pkg",)"
            R"("install_path":"/fake/prefix/lib/node_modules/pkg","config_path":"","client":"manual"})");
  auto uv = ApiJSON("GET", "/api/servers/" + IdOf("uvonly") + "/install-info");
  EXPECT_EQ(Text(uv.at("runtime")), "uvx");
  EXPECT_EQ(Text(uv.at("package_name")), "");
  EXPECT_EQ(Text(uv.at("install_path")), "/fake/uv/tools");

  // Rulesets: the default one first even where the server has no tool modes of its own.
  if (Query("SELECT COUNT(*) FROM rulesets WHERE is_default=1") == "0")
    Query("INSERT INTO rulesets (id, name, is_default) VALUES ('def', 'Default', 1)");
  const std::string defID = Query("SELECT id FROM rulesets WHERE is_default=1");
  const std::string defName = Query("SELECT name FROM rulesets WHERE is_default=1");
  const std::string xid = IdOf("x");
  const std::string defaultItem = R"({"id":")" + defID + R"(","name":")" + defName + R"(","is_default":true})";
  EXPECT_EQ(Api("GET", "/api/servers/" + xid + "/profile-refs").body, "[" + defaultItem + "]\n");
  Query(
      "INSERT INTO rulesets (id, name) VALUES ('work', 'Work'); INSERT INTO ruleset_tool_overrides (id, "
      "ruleset_id, server_id, tool_name, mode) VALUES ('o1', 'work', '" +
      xid + "', 'echo', 'disabled')");
  EXPECT_EQ(Api("GET", "/api/servers/" + xid + "/profile-refs").body,
            "[" + defaultItem + R"(,{"id":"work","name":"Work","is_default":false}])" + "\n");
}

// A remote endpoint that refuses every request with 401.
class Refusing {
 public:
  Refusing() {
    server_ = std::make_unique<http::Server>([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(401); });
    auto l = server_->ListenTCP("127.0.0.1", 0);
    if (l) port = l->port;
  }
  ~Refusing() { (void)server_->Shutdown(2s); }
  int port = 0;

 private:
  std::unique_ptr<http::Server> server_;
};

TEST_F(ServersE2E, Probes) {
  Start();
  // A missing runtime: the verdict is stored with its time in UTC.
  ApiJSON("POST", "/api/servers", R"({"name":"gone","command":"/nonexistent/corvd-missing-runtime"})");
  auto gone = ApiJSON("GET", "/api/servers/" + IdOf("gone") + "/probe");
  EXPECT_EQ(Text(gone.at("status")), "runtime_missing");
  EXPECT_EQ(base::json::Marshal(gone.at("tools")), "[]");
  const std::string at = Column("gone", "probe_at");
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(Column("gone", "probe_status"), "runtime_missing");

  // A remote that refuses the credential.
  Refusing refusing;
  ASSERT_GT(refusing.port, 0);
  ApiJSON(
      "POST", "/api/servers",
      R"({"name":"authy","transport":"http","url":"http://127.0.0.1:)" + std::to_string(refusing.port) + R"(/mcp"})");
  auto authy = ApiJSON("GET", "/api/servers/" + IdOf("authy") + "/probe");
  EXPECT_EQ(Text(authy.at("status")), "http_auth_error");
  EXPECT_EQ(Text(authy.at("diagnosis")),
            "Authentication rejected (HTTP 401). Update your API key or token in the Vault.");
  EXPECT_EQ(Text(authy.at("error_raw")), "HTTP 401");

  // A fixture MCP server: healthy, and its tools stored.
  ApiJSON("POST", "/api/servers",
          R"({"name":"fx","command":")" + std::string(CORVD_MCP_FIXTURE_SERVER) + R"(","args":["stdio"]})");
  const std::string fx = IdOf("fx");
  auto healthy = ApiJSON("GET", "/api/servers/" + fx + "/probe");
  EXPECT_EQ(Text(healthy.at("status")), "healthy") << healthy;
  ASSERT_TRUE(healthy.at("tools").is_array());
  EXPECT_FALSE(healthy.at("tools").get_array().empty());
  const std::string toolIds =
      Query("SELECT group_concat(id) FROM (SELECT id FROM tools WHERE server_id='" + fx + "' ORDER BY name)");
  ASSERT_FALSE(toolIds.empty());
  // Then a server that answers the handshake and ends before listing: the tools stay.
  const std::string flaky = Home() + "/flaky.sh";
  WriteText(flaky,
            "#!/bin/sh\nread line\nid=$(printf '%s' \"$line\" | sed -n 's/.*\"id\":\\([0-9]*\\).*/\\1/p')\n"
            "printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":\"2025-03-26\",\"capabilities\":{},"
            "\"serverInfo\":{\"name\":\"flaky\",\"version\":\"1\"}}}\\n' \"${id:-0}\"\n");
  fs::permissions(flaky, fs::perms::owner_all);
  Query("UPDATE servers SET command='" + flaky + "', args=NULL WHERE id='" + fx + "'");
  auto kept = ApiJSON("GET", "/api/servers/" + fx + "/probe");
  EXPECT_EQ(Text(kept.at("status")), "healthy") << kept;
  EXPECT_EQ(kept.at("tools").get_array().size(), healthy.at("tools").get_array().size());
  EXPECT_EQ(Query("SELECT group_concat(id) FROM (SELECT id FROM tools WHERE server_id='" + fx + "' ORDER BY name)"),
            toolIds);

  // "sse" is not probed and nothing is stored.
  ApiJSON("POST", "/api/servers", R"({"name":"events","transport":"sse","url":"http://127.0.0.1:1/sse"})");
  auto sse = Api("GET", "/api/servers/" + IdOf("events") + "/probe");
  EXPECT_EQ(sse.status, 400);
  EXPECT_EQ(sse.body, "{\"error\":\"unsupported transport for probe\"}\n");
  EXPECT_EQ(Column("events", "IFNULL(probe_status, 'none')"), "none");

  // A server that never answers: the probe gives up on the gateway's set-up of it (which goes
  // on, its one start), and once the server is removed no child is left behind.
  ApiJSON("POST", "/api/servers", R"({"name":"mute","command":"sleep","args":["31337"]})");
  const std::string muteId = IdOf("mute");
  auto started = std::chrono::steady_clock::now();
  auto mute = ApiJSON("GET", "/api/servers/" + muteId + "/probe");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  EXPECT_EQ(Text(mute.at("status")), "timeout");
  EXPECT_EQ(Shell("pgrep -f 'slee[p] 31337' | wc -l"), "1");
  EXPECT_EQ(Api("DELETE", "/api/servers/" + muteId).status, 200);
  EXPECT_TRUE(Eventually([] { return Shell("pgrep -f 'slee[p] 31337' || true").empty(); }, 15s));
}

}  // namespace
