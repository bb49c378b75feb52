// The client routes in the running daemon: the background write after a path is added, the
// restart mark and its route, the editor's body limit, user client descriptors, logos from a
// fake favicon service (cached across restarts) and the autostart routes over a fake systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/url.hpp"
#include "migrate/migrate.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace corvd;
using namespace corvd::testing;
using namespace std::chrono_literals;

namespace {

using corvd::testing::WriteText;

// Reads the file as raw bytes. A path that cannot be opened gives an empty string and no error, so
// a caller may poll a file that does not exist yet and see only that its content is not there so
// far.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits. The
// result of stat is not looked at. Because st starts zeroed, a missing path gives 0, which fails a
// comparison with a real mode such as 0644.
unsigned Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Text that is not valid JSON becomes a null value, so callers test is_object() or is_array()
// before they go in.
boost::json::value Parse(const std::string& text) {
  auto v = base::json::Parse(text);
  return v ? *v : boost::json::value();
}

// Asks the daemon for the whole list on each call, so two calls can see different states. An
// unknown id gives an empty object, on which at() throws and so fails the test.
boost::json::object Row(int port, const std::string& id) {
  auto list = Parse(Call(port, "GET", "/api/clients").body);
  if (list.is_array())
    for (const auto& row : list.as_array())
      if (row.as_object().at("client_id") == id.c_str()) return row.as_object();
  return {};
}

// Stops the daemon on every way out of a test, an early return from a failed ASSERT included. It
// holds a reference, so it must be declared after its Daemon: locals are destroyed in reverse
// order, and the signal and the wait then still reach a live object.
struct Running {
  Daemon& d;
  ~Running() {
    d.Signal(SIGTERM);
    d.WaitExit();
  }
};

TEST(ClientsEndToEnd, AddedPathGetsTheShimEntriesAndTheRestartMark) {
  TempHome home;
  {
    // The database is filled and closed within this block, before the daemon is started on the
    // same home.
    auto ctx = base::Context::Background();
    auto database = db::Open(ctx, home.DataDir() + "/corvd.db");
    ASSERT_TRUE(database);
    ASSERT_TRUE(migrate::RunMigrations((*database)->Write()));
    db::ServerQueries q((*database)->Write());
    // One server row is enough here: its name, alpha, is the key looked for under mcpServers in
    // the client's file below.
    ASSERT_TRUE(q.InsertServer(ctx, {.id = "s1",
                                     .name = "alpha",
                                     .client = "manual",
                                     .config_path = "",
                                     .transport = "stdio",
                                     .conn_status = "unknown",
                                     .route_status = "shim"}));
    ASSERT_TRUE((*database)->Close());
  }
  const std::string desktop = home.Path() + "/.config/Claude/claude_desktop_config.json";
  // The extra key "keep" is there to show that the daemon's write preserves what it does not own.
  WriteText(desktop, R"({"mcpServers": {}, "keep": 1})");

  Daemon d(home.Path());
  Running stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();

  auto r = Call(port, "POST", "/api/clients/add", {},
                R"({"client_id": "claude-desktop", "config_path": ")" + desktop + R"("})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The 201 may arrive before the file is written, so the test polls for up to two seconds,
  // sleeping 20 ms between reads. A read that finds no parsable object leaves servers null and
  // simply counts as not written yet.
  bool written = false;
  for (auto until = std::chrono::steady_clock::now() + 2s; !written && std::chrono::steady_clock::now() < until;) {
    auto doc = Parse(Slurp(desktop));
    const auto* servers = doc.is_object() ? doc.as_object().if_contains("mcpServers") : nullptr;
    written = servers && servers->is_object() && servers->as_object().contains("alpha");
    if (!written) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(written) << Slurp(desktop);
  auto entry = Parse(Slurp(desktop)).as_object().at("mcpServers").as_object().at("alpha").as_object();
  EXPECT_EQ(entry.at("env").as_object().at("CORVD_CLIENT"), "claude-desktop");
  // The daemon may listen on any port, so the expected URL is built from the port it reported.
  EXPECT_EQ(entry.at("env").as_object().at("CORVD_GATEWAY_URL"), ("http://127.0.0.1:" + std::to_string(port)).c_str());
  EXPECT_EQ(Parse(Slurp(desktop)).as_object().at("keep"), 1);

  // The mark is polled apart from the file, since seeing the new content does not prove that the
  // mark is already set. A hundred tries with 20 ms between them give it about two seconds, plus
  // the time of the requests.
  bool flagged = false;
  for (int i = 0; i < 100 && !flagged; ++i) {
    flagged = Row(port, "claude-desktop").at("restart_required") == true;
    if (!flagged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(flagged);
  auto row = Row(port, "claude-desktop");
  EXPECT_EQ(row.at("config_path"), desktop.c_str());
  EXPECT_EQ(row.at("config_exists"), true);
  EXPECT_EQ(Call(port, "DELETE", "/api/clients/claude-desktop/restart-flag").status, 204);
  EXPECT_EQ(Row(port, "claude-desktop").at("restart_required"), false);
  // Clearing the mark of an unknown client gives the same 204 as clearing a real one.
  EXPECT_EQ(Call(port, "DELETE", "/api/clients/no-such-client/restart-flag").status, 204);

  // The editor takes a body of exactly 1 MiB and refuses one byte more with its own text.
  const std::string target = "/api/config-files/write?path=" + http::QueryEscape(desktop);
  // Two quotes around 1,048,574 letters make 1,048,576 bytes, and the whole is a valid JSON
  // string, so size is the only thing on trial.
  const std::string exact = "\"" + std::string((1 << 20) - 2, 'a') + "\"";
  // A mebibyte each way is slow to pass in a sanitizer build beside other tests.
  auto loaded = Call(port, "GET", "/api/config-files/read?path=" + http::QueryEscape(desktop));
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  auto ok = Call(port, "PUT", target, {{"If-Match", std::string(loaded.headers.Get("ETag"))}}, exact, {}, 60s);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Slurp(desktop), exact);
  // This write carries the ETag of the write before it, so a stale tag cannot be the cause of the
  // refusal. The added space brings the body to 1,048,577 bytes and is still valid JSON, which
  // leaves the limit as the only reason.
  auto over = Call(port, "PUT", target, {{"If-Match", std::string(ok.headers.Get("ETag"))}}, exact + " ", {}, 60s);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "failed to read request body: http: request body too large\n");
  EXPECT_EQ(Slurp(desktop), exact);
  // The mark was cleared above, so the accepted write through the editor must have set it again.
  EXPECT_EQ(Row(port, "claude-desktop").at("restart_required"), true);
}

TEST(ClientsEndToEnd, UserDescriptorsTakeEffectAtTheNextLoad) {
  TempHome home;
  const std::string mine = home.Path() + "/tools/my-tool.json";
  WriteText(mine, R"({"mcpServers": {}})");
  Daemon d(home.Path());
  Running stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  // Taken before any descriptor is added, this shows that the id cursor is already in use, which
  // the second half of the test builds on.
  EXPECT_EQ(Row(port, "cursor").at("name"), "Cursor");

  auto r = Call(port, "POST", "/api/integrations/custom", {},
                R"({"name": "My Tool", "config_path": ")" + mine + R"(", "servers_key": "servers"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"id\":\"my-tool\"}\n");
  const std::string yamlPath = home.DataDir() + "/integrations/my-tool.yaml";
  // The descriptor and its directory are readable by others, unlike the logo cache, which the next
  // test expects to be 0600 and 0700.
  EXPECT_EQ(Mode(yamlPath), 0644u);
  EXPECT_EQ(Mode(home.DataDir() + "/integrations"), 0755u);
  const std::string yaml = Slurp(yamlPath);
  // Checks that the keys stand in this order, each at the start of a line. at holds the position
  // of the previous key, and the next one may not come before it.
  std::size_t at = 0;
  for (std::string key :
       {"id:", "name:", "paths:", "multiConfig:", "serversKey:", "serversKeyPath:", "serverEntry:", "transport:",
        "canonicalPath:", "domain:", "special:", "displayOnly:", "projectLocalPath:", "projectServersKey:"}) {
    auto pos = yaml.find("\n" + key);
    // "id:" opens the file and has no newline before it, so the search above cannot find it there.
    // rfind with position 0 only matches a prefix, and a match counts as position 0.
    if (key == "id:") pos = yaml.rfind(key, 0) == 0 ? 0 : std::string::npos;
    ASSERT_NE(pos, std::string::npos) << key << "\n" << yaml;
    EXPECT_GE(pos, at) << key << "\n" << yaml;
    at = pos;
  }
  // The daemon has not been restarted since the POST, so the row shows that the new descriptor was
  // picked up while it runs.
  auto row = Row(port, "my-tool");
  EXPECT_EQ(row.at("name"), "My Tool");
  EXPECT_EQ(row.at("config_path"), mine.c_str());
  EXPECT_EQ(row.at("config_exists"), true);

  // The name "Cursor" leads to the id cursor, just as "My Tool" led to my-tool, and so meets the
  // entry that already exists.
  const std::string other = home.Path() + "/tools/cursor.json";
  WriteText(other, R"({"mcpServers": {}})");
  ASSERT_EQ(
      Call(port, "POST", "/api/integrations/custom", {}, R"({"name": "Cursor", "config_path": ")" + other + R"("})")
          .status,
      201);
  auto list = Parse(Call(port, "GET", "/api/clients").body).as_array();
  int cursors = 0;
  // The comparison adds 1 for a match and 0 otherwise, so a second row with the same id would give
  // 2.
  for (const auto& c : list) cursors += c.as_object().at("client_id") == "cursor";
  EXPECT_EQ(cursors, 1);  // replaced in place, not added
  EXPECT_EQ(Row(port, "cursor").at("config_path"), other.c_str());
  // The request named no domain, and the row shows an empty one.
  EXPECT_EQ(Row(port, "cursor").at("domain"), "");
}

// A favicon service on 127.0.0.1: a logo, a failure, a slow answer and an oversized body.
class FakeFavicons {
 public:
  FakeFavicons() {
    router_.Get("/fav", [this](http::ResponseWriter& w, http::Request& req) {
      ++hits_;
      const std::string domain = req.QueryValue("domain");
      // The sizes are strung together without a separator, so the text also tells how many
      // requests came: two requests for 64 would read "6464".
      sizes_ += req.QueryValue("sz");
      if (domain == "slow.test") {
        // Holds the request without an answer until its context ends or 120 seconds pass. That is
        // twice the 60 seconds the test allows, so the daemon has to give up by itself.
        req.Context().WaitFor(120s);
        return;
      }
      if (domain == "error.test") {
        w.WriteHeader(500);
        return;
      }
      // The type differs on purpose from the image/png that the daemon is expected to send for the
      // same bytes. For big.test the body is 2 << 20, or 2,097,152, bytes.
      w.Header().Set("Content-Type", "image/x-icon");
      w.WriteHeader(200);
      (void)w.Write(domain == "big.test" ? std::string(2 << 20, 'x') : kLogo);
    });
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port. If listening fails, port_ stays 0.
    auto l = server_->ListenTCP("127.0.0.1", 0);
    if (l) port_ = l->port;
  }
  ~FakeFavicons() { Stop(); }
  // May be called more than once: after the first call server_ is null, so the call from the
  // destructor does nothing.
  void Stop() {
    if (server_) (void)server_->Shutdown(10s);
    server_.reset();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fav"; }
  int Hits() const { return hits_; }
  const std::string& Sizes() const { return sizes_; }

  // The length 8 is given explicitly for the signature bytes, and readable text follows. The tests
  // compare these bytes as they are, so it need not be a real image.
  static inline const std::string kLogo = std::string("\x89PNG\r\n\x1a\n", 8) + "logo-bytes";

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> hits_{0};
  std::string sizes_;
};

TEST(ClientsEndToEnd, LogosAreFetchedOnceAndServedFromTheCache) {
  TempHome home;
  FakeFavicons fake;
  const std::vector<std::pair<std::string, std::string>> env = {{"CORVD_FAVICON_URL", fake.URL()}};
  const std::vector<std::string> args = {"serve", "--port", "0", "--no-browser", "--no-tray"};
  const std::string cached = home.DataDir() + "/cache/logos/good.test.png";
  {
    Daemon d(home.Path(), args, env);
    Running stop{d};
    const int port = d.WaitListening(90s);
    ASSERT_GT(port, 0) << d.Stderr();
    // The encoded forms stand for an ampersand, a slash and a backslash. Encoding the slash keeps
    // it inside the one path segment instead of starting another.
    for (std::string bad : {"a%26b", "a=b", "a%2Fb", "a%5Cb"}) {
      auto r = Call(port, "GET", "/api/logos/" + bad);
      EXPECT_EQ(r.status, 400) << bad;
      EXPECT_EQ(r.body, "invalid domain\n") << bad;
    }
    auto r = Call(port, "GET", "/api/logos/good.test");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, FakeFavicons::kLogo);
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=604800");
    EXPECT_EQ(Slurp(cached), FakeFavicons::kLogo);
    EXPECT_EQ(Mode(cached), 0600u);
    EXPECT_EQ(Mode(home.DataDir() + "/cache/logos"), 0700u);
    // Exactly one "64" means that the good domain caused one request and that the refused names
    // above caused none with a size.
    EXPECT_EQ(fake.Sizes(), "64");

    for (std::string failing : {"error.test", "slow.test", "big.test"}) {
      auto start = std::chrono::steady_clock::now();
      auto f = Call(port, "GET", "/api/logos/" + failing);
      EXPECT_EQ(f.status, 404) << failing;
      EXPECT_EQ(f.body, "logo unavailable\n") << failing;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << failing;
      // A failure must leave no file behind, or it would later be served as a logo.
      EXPECT_FALSE(fs::exists(home.DataDir() + "/cache/logos/" + failing + ".png")) << failing;
    }
    // With the service gone, the next answer can only come from what the daemon kept.
    fake.Stop();
    auto again = Call(port, "GET", "/api/logos/good.test");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, FakeFavicons::kLogo);
  }
  // The first daemon ended with the block above. This one starts on the same home with the service
  // still down, so the logo must come from the file on disk.
  Daemon d(home.Path(), args, env);
  Running stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  auto r = Call(port, "GET", "/api/logos/good.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, FakeFavicons::kLogo);
  EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
}

TEST(ClientsEndToEnd, AutostartRegistersTheRunningProgramThroughSystemctl) {
  TempHome home;
  const std::string bin = home.Path() + "/fakebin";
  const std::string log = home.Path() + "/systemctl.log";
  WriteText(bin + "/systemctl", "#!/bin/sh\necho \"$@\" >> " + log + "\nexit 0\n");
  ::chmod((bin + "/systemctl").c_str(), 0755);
  const std::string config = home.Path() + "/xdg-config";
  // The fake directory comes first, so its systemctl is found before a real one. The rest of PATH
  // stays for other programs, with a plain fallback when the variable is not set.
  const std::string path = bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"},
           {{"PATH", path}, {"XDG_CONFIG_HOME", config}});
  Running stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();

  EXPECT_EQ(Call(port, "GET", "/api/autostart").body, "{\"installed\":false}\n");
  auto r = Call(port, "POST", "/api/autostart");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"installed\":true}\n");
  const std::string unit = config + "/systemd/user/corvd.service";
  // The path is made canonical because the unit has to name the resolved program, not a symbolic
  // link to it.
  EXPECT_NE(Slurp(unit).find("ExecStart=" + fs::canonical(CorvdPath()).string() + " serve"), std::string::npos)
      << Slurp(unit);
  // The log is searched for single calls, so neither their order nor further calls matter here.
  const std::string calls = Slurp(log);
  EXPECT_NE(calls.find("--user daemon-reload"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--user enable corvd.service"), std::string::npos) << calls;
  EXPECT_EQ(Call(port, "GET", "/api/autostart").body, "{\"installed\":true}\n");

  auto del = Call(port, "DELETE", "/api/autostart");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"installed\":false}\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(Call(port, "GET", "/api/autostart").body, "{\"installed\":false}\n");
}

TEST(ClientsEndToEnd, AutostartWithoutSystemctlIsNotSupported) {
  TempHome home;
  // PATH holds nothing but this empty directory, so no systemctl can be found.
  const std::string empty = home.Path() + "/emptybin";
  fs::create_directories(empty);
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, {{"PATH", empty}});
  Running stop{d};
  const int port = d.WaitListening(90s);
  ASSERT_GT(port, 0) << d.Stderr();
  for (std::string method : {"POST", "DELETE"}) {
    auto r = Call(port, method, "/api/autostart");
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(r.body, "{\"error\":\"autostart: not supported on this platform\"}\n") << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
  // Asking for the state is still answered in the normal form, while both changes fail.
  EXPECT_EQ(Call(port, "GET", "/api/autostart").body, "{\"installed\":false}\n");
}

}  // namespace
