// The catalogue in the real daemon: seeded from the embedded snapshot on a fresh HOME (once),
// and an install whose client entry, started by the official SDK client, reaches the new
// server through the gateway without a restart; a reinstall over the same name holds the tools
// for review, and approving them lifts exactly that hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"
#include "mcpregistry/snapshot.hpp"
#include "peers.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::TempHome;
using mcp::testing::Child;

namespace {

// Opens the store anew for each count, also beside a running daemon. When the open or the query
// fails it marks the test failed and gives -1, a number no COUNT(*) returns, so a comparison in
// the caller fails as well.
int64_t Count(const TempHome& home, std::string_view sql) {
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  EXPECT_TRUE(d);
  if (!d) return -1;
  auto v = db::typed::One<int64_t>((*d)->Read(), base::Context::Background(), sql);
  EXPECT_TRUE(v) << sql;
  return v ? *v : -1;
}

// The ASSERT lines leave only this helper, not the test that called it. A caller that depends on
// the change has to check its effect, as the seeding test does by counting the rows afterwards.
void Exec(const TempHome& home, std::string_view sql) {
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  ASSERT_TRUE(d);
  ASSERT_TRUE(db::typed::Exec((*d)->Write(), base::Context::Background(), sql));
}

std::string Text(const TempHome& home, const std::string& sql) {
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  EXPECT_TRUE(d);
  if (!d) return {};
  auto v = db::typed::One<std::string>((*d)->Read(), base::Context::Background(), sql);
  return v ? *v : std::string("<none>");
}

// Works out from the stored rows how many entries the plain list should have, as a check on the
// daemon's reply that does not go through its API. Ids that share a short name count once.
std::size_t ListedSlugs(const TempHome& home) {
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  EXPECT_TRUE(d);
  if (!d) return 0;
  auto ids = db::typed::Many<std::string>(
      (*d)->Read(), base::Context::Background(),
      "SELECT id FROM registry_cache WHERE use_count >= 1000 AND packages_json IS NOT NULL");
  EXPECT_TRUE(ids);
  std::set<std::string> slugs;
  for (const auto& id : ids ? *ids : std::vector<std::string>{}) {
    // The short name is what follows the last slash: "npm/@modelcontextprotocol/server-everything"
    // gives "server-everything". For an id without a slash rfind returns npos, and npos + 1 wraps
    // to 0, so the whole id is kept.
    std::string slug = id.substr(id.rfind('/') + 1);
    // Names that differ only in case count as one. The cast to unsigned char is needed because
    // tolower is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII.
    for (auto& c : slug) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    slugs.insert(slug);
  }
  return slugs.size();
}

// A package launcher that starts the pinned reference "everything" server from the tests' own
// node_modules, and only when asked for that package: nothing is fetched.
std::string FakeNpx(const TempHome& home) {
  std::string bin = home / "fakebin";
  std::filesystem::create_directories(bin);
  // The stream is a temporary, so the script is written out and closed by the end of this
  // statement, before its mode changes and before a daemon can run it. In the script a leading -y
  // is dropped, and exec puts node in the shell's place, so the server talks directly over the
  // launcher's stdin and stdout. Another package name ends in a message and status 1.
  std::ofstream(bin + "/npx") << R"(#!/bin/sh
[ "$1" = -y ] && shift
case "$1" in
  @modelcontextprotocol/server-everything|@modelcontextprotocol/server-everything@2026.8.31)
    shift; exec node ')" << mcp::testing::EverythingMain()
                              << R"(' stdio ;;
esac
echo "npx: not in this test: $*" >&2
exit 1
)";
  ::chmod((bin + "/npx").c_str(), 0755);
  // Callers put this folder first on the daemon's PATH, so that "npx" resolves to the script and
  // not to one installed on the machine.
  return bin;
}

// Used both in the detail request and in the install body. The package name after "npm/" has to be
// one that the script from FakeNpx accepts, or the installed server cannot start.
constexpr const char* kEverythingId = "npm/@modelcontextprotocol/server-everything";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Catalogue, AFreshHomeIsSeededOnce) {
  TempHome home;
  int64_t seeded = 0;
  {
    Daemon d(home.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    std::string err = d.Stderr();
    // The log is read once, without waiting, right after the port is known. The check thus also
    // requires that seeding is logged before the daemon reports that it listens.
    auto at = err.find(R"("msg":"mcpregistry: seeded from embedded snapshot","entries":)");
    ASSERT_NE(at, std::string::npos) << err;
    // The search starts at the seeding message, so an "entries" field in an earlier log line is
    // not picked up. The 10 is the length of "entries": with its quotes and colon, and atoll stops
    // at the first character after the digits.
    seeded = std::atoll(err.c_str() + err.find("\"entries\":", at) + 10);
    EXPECT_GT(seeded, 0);
    // The limit is far above the expected number of short names, because the size comparison below
    // only holds for a list that is not cut off.
    auto list = Call(d.Port(), "GET", "/api/registry/servers?limit=100000");
    ASSERT_EQ(list.status, 200);
    auto v = base::json::Parse(list.body);
    ASSERT_TRUE(v && v->is_array());
    EXPECT_GE(seeded, 10000);
    // The plain list: one entry per short name among the rows popular enough to list.
    EXPECT_EQ(v->as_array().size(), ListedSlugs(home));
    EXPECT_GT(v->as_array().size(), 100u);
    // Without a content server the updater says once that it is off.
    EXPECT_TRUE(d.WaitFor("cdn: catalogue updates off", 10s)) << d.Stderr();
  }
  EXPECT_EQ(Count(home, "SELECT COUNT(*) FROM registry_cache"), seeded);
  // One row is taken out so that a second seeding would show. If the next start filled the
  // catalogue again, the row would come back and the count would be the seeded number, not one
  // less.
  Exec(home, "DELETE FROM registry_cache WHERE id = 'npm/@modelcontextprotocol/server-memory'");
  {
    Daemon d(home.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    EXPECT_EQ(d.Stderr().find("seeded from embedded snapshot"), std::string::npos);
  }
  EXPECT_EQ(Count(home, "SELECT COUNT(*) FROM registry_cache"), seeded - 1);
}

// A home as the first releases left it (the ten hand-written entries, nothing recorded) with a
// server installed from one of them takes the new snapshot in at the next start, once, and the
// installed server stays as it was and still reaches the gateway.
TEST(Catalogue, AHomeSeededFromTheOldTenEntriesTakesTheNewSnapshotInAtItsNextStart) {
  if (auto missing = mcp::testing::PeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TempHome home;
  std::string bin = FakeNpx(home);
  const char* path = std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
  const std::vector<std::string> args = {"serve", "--port", "0", "--no-browser", "--no-tray"};
  std::string id;
  {
    Daemon d(home.Path(), args, env);
    int port = d.WaitListening();
    ASSERT_GT(port, 0) << d.Stderr();
    // Back to the old catalogue under the running daemon.
    std::ifstream f(std::string(CORVD_TEST_SOURCE_DIR) + "/tests/fixtures/mcpregistry/ten-entry-snapshot.json");
    std::stringstream old;
    old << f.rdbuf();
    auto entries = mcpregistry::DecodeSnapshotEntries(old.str());
    ASSERT_TRUE(entries && entries->size() == 10u);
    {
      // This second handle on the store lives only in this block, so it is gone before the install
      // request makes the daemon work on the swapped rows.
      auto db = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
      ASSERT_TRUE(db);
      ASSERT_TRUE(db::typed::Exec((*db)->Write(), base::Context::Background(), "DELETE FROM registry_cache"));
      ASSERT_TRUE(db::typed::Exec((*db)->Write(), base::Context::Background(),
                                  "DELETE FROM settings WHERE key = 'registry_cdn_version'"));
      ASSERT_TRUE(mcpregistry::UpsertEntries(base::Context::Background(), (*db)->Write(), *entries));
    }
    auto r = Call(port, "POST", "/api/registry/install", {},
                  R"({"registry_id":"io.github.modelcontextprotocol/everything","server_name":"everything"})");
    ASSERT_EQ(r.status, 200) << r.body;
    id = std::string(base::json::Parse(r.body)->at("server_id").as_string());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
  // Command, arguments and registry id are joined into one text to compare before and after the
  // update. In SQL a NULL operand makes the whole || result NULL, hence the COALESCE around args,
  // which may be unset.
  const std::string installed = Text(
      home, "SELECT command || ' ' || COALESCE(args, '') || ' ' || registry_id FROM servers WHERE id = '" + id + "'");
  // Neither the running daemon nor the install has brought new entries in: the update must come
  // from the next start.
  EXPECT_EQ(Count(home, "SELECT COUNT(*) FROM registry_cache"), 10);
  {
    Daemon d(home.Path(), args, env);
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    EXPECT_NE(d.Stderr().find(R"("msg":"mcpregistry: updated from embedded snapshot")"), std::string::npos)
        << d.Stderr();
    EXPECT_TRUE(d.WaitFor("gateway: mounted /mcp/" + id, 60s)) << d.Stderr();
  }
  const int64_t n = Count(home, "SELECT COUNT(*) FROM registry_cache");
  // The ten old rows stay beside the new ones, so the total is at least 10000 new entries plus 10.
  // The next check counts the old ones by their id prefix and would notice if the update had
  // replaced or removed them.
  EXPECT_GE(n, 10000 + 10);
  EXPECT_EQ(Count(home, "SELECT COUNT(*) FROM registry_cache WHERE id LIKE 'io.github.modelcontextprotocol/%'"), 10);
  EXPECT_EQ(Text(home, "SELECT command || ' ' || COALESCE(args, '') || ' ' || registry_id FROM servers WHERE id = '" +
                           id + "'"),
            installed);
  EXPECT_NE(installed.find("io.github.modelcontextprotocol/everything"), std::string::npos) << installed;
  {
    Daemon d(home.Path(), args, env);
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    // Searches for the ending that the "seeded from" and "updated from" messages share, so either
    // kind of import on this third start fails the test.
    EXPECT_EQ(d.Stderr().find("from embedded snapshot"), std::string::npos) << d.Stderr();
  }
  EXPECT_EQ(Count(home, "SELECT COUNT(*) FROM registry_cache"), n);
}

TEST(Catalogue, AnInstalledServerAnswersThroughTheWrittenEntryWithoutARestart) {
  if (auto missing = mcp::testing::PeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TempHome home;
  std::string bin = FakeNpx(home);
  std::string cursor = home / ".cursor/mcp.json";
  std::filesystem::create_directories(home / ".cursor");
  // The client's settings file exists, with no servers in it, before the daemon starts. The
  // install is expected to report "cursor" and to add its entry here, and the test later reads
  // that entry back from disk.
  std::ofstream(cursor) << R"({"mcpServers":{}})";

  // The program with its shim beside it, where the entries it writes look for the shim.
  std::string programs = home / "programs";
  std::filesystem::create_directories(programs);
  std::filesystem::copy_file(corvd::testing::CorvdPath(), programs + "/corvd");
  std::filesystem::copy_file(corvd::testing::BinaryDir() + "/bin/corvd-shim", programs + "/corvd-shim");
  const char* path = std::getenv("PATH");
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"},
           {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}}, programs + "/corvd");
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  // The seeded listing of the pinned reference server.
  auto detail = Call(port, "GET", std::string("/api/registry/servers/") + kEverythingId);
  ASSERT_EQ(detail.status, 200) << detail.body;
  // The listed version must be the one the script from FakeNpx accepts. If the snapshot moves to
  // another version, the test stops being valid here, with the listing printed, and not later with
  // a launcher error.
  EXPECT_NE(detail.body.find(R"("version":"2026.8.31")"), std::string::npos) << detail.body;
  auto r = Call(port, "POST", "/api/registry/install", {},
                std::string(R"({"registry_id":")") + kEverythingId + R"(","server_name":"everything"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = base::json::Parse(r.body);
  ASSERT_TRUE(reply);
  std::string id(reply->at("server_id").as_string());
  EXPECT_EQ(reply->at("results").as_array()[0].at("client").as_string(), "cursor");

  auto file = base::json::Parse(ReadFile(cursor));
  ASSERT_TRUE(file);
  // A reference into the parsed file, so that value has to stay alive while the command, arguments
  // and environment are taken from it.
  const auto& entry = file->at("mcpServers").at("everything");
  // The SDK client gets the command as written in the entry, then "--", then the entry's own
  // arguments; the environment goes along as JSON in SDK_CHILD_ENV. Nothing is filled in by the
  // test, so an incomplete entry would fail here.
  std::vector<std::string> argv = {
      "node", mcp::testing::SdkClientScript(), "stdio", std::string(entry.at("command").as_string()), "basic", "--"};
  for (const auto& a : entry.at("args").as_array()) argv.emplace_back(a.as_string());
  auto child = Child::Start(argv, {{"SDK_CHILD_ENV", base::json::Marshal(entry.at("env"))}});
  ASSERT_TRUE(child);
  auto got = (*child)->NextJson(90s);
  ASSERT_TRUE(got.is_object()) << (*child)->Stderr() << "\n" << d.Stderr();
  EXPECT_FALSE(got.as_object().contains("error")) << base::json::Marshal(got) << "\n" << (*child)->Stderr();
  EXPECT_EQ(got.at("echo").as_string(), "Echo: hello from the SDK") << base::json::Marshal(got);
  EXPECT_EQ(d.Stderr().find("corvd: shutting down"), std::string::npos);
  EXPECT_EQ(Count(home, ("SELECT COUNT(*) FROM servers WHERE id = '" + id + "' AND route_status = 'shim'").c_str()), 1);
}

// One echo call through the shim of a client working with the server: the result line.
boost::json::value EchoThroughShim(const TempHome& home, const std::string& serverId) {
  boost::json::array steps{boost::json::object{{"call", "echo"}, {"args", {{"message", "hi"}}}}};
  auto c = Child::Start(
      {"node", mcp::testing::SdkShimClientScript(), corvd::testing::ShimPath(), base::json::Marshal(steps)},
      {{"HOME", home.Path()}, {"CORVD_SERVER_ID", serverId}, {"XDG_RUNTIME_DIR", ""}});
  EXPECT_TRUE(c);
  if (!c) return {};
  for (;;) {
    auto v = (*c)->NextJson(60s);
    if (!v.is_object() || !v.as_object().contains("event")) return v;
  }
}

TEST(Catalogue, AnApprovalLiftsTheQuarantineAndKeepsTheUsersOwnModes) {
  if (auto missing = mcp::testing::PeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TempHome home;
  std::string bin = FakeNpx(home);
  const char* path = std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
  const std::vector<std::string> args = {"serve", "--port", "0", "--no-browser", "--no-tray"};
  const std::string body = std::string(R"({"registry_id":")") + kEverythingId + R"(","server_name":"everything"})";
  const std::string def = "00000000-0000-0000-0000-000000000000";

  // Held by pointer so that the restart below can end this daemon and put a new one over the same
  // home.
  auto d = std::make_unique<Daemon>(home.Path(), args, env);
  int port = d->WaitListening();
  ASSERT_GT(port, 0) << d->Stderr();
  auto r = Call(port, "POST", "/api/registry/install", {}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id(base::json::Parse(r.body)->at("server_id").as_string());
  // The probe stores the tools, which a reinstall over the name quarantines.
  const std::string tools = "SELECT COUNT(*) FROM tools WHERE server_id = '" + id + "' AND name IN ('echo', 'get-sum')";
  // Waits up to 600 times 50 ms, about 30 s plus the time of the queries. Reinstalling before both
  // tools are stored would leave nothing to hold, and the checks on the modes would fail for the
  // wrong reason.
  for (int i = 0; i < 600 && Count(home, tools) < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Count(home, tools), 2) << d->Stderr();
  // The user's own choice for one tool.
  ASSERT_EQ(
      Call(port, "PUT", "/api/rulesets/" + def + "/servers/" + id + "/tools/get-sum/mode", {}, R"({"mode":"approval"})")
          .status,
      200);
  r = Call(port, "POST", "/api/registry/install", {}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto mode = [&](const std::string& tool) {
    return Text(home,
                "SELECT mode || '/' || review_hold || '/' || COALESCE(prior_mode, '-') FROM ruleset_tool_overrides "
                "WHERE ruleset_id = '" +
                    def + "' AND server_id = '" + id + "' AND tool_name = '" + tool + "'");
  };
  // No mode had been set for echo, so there is no prior mode to keep. For get-sum the mode set
  // above must be remembered, or the approval could not bring it back.
  EXPECT_EQ(mode("echo"), "disabled/1/-");
  EXPECT_EQ(mode("get-sum"), "disabled/1/approval");

  // The old daemon exits and is destroyed before the new one starts on the same home. With --port
  // 0 the port can differ at each start, so the shared variable is set again for the later calls.
  // True means the server is mounted too, not just that the daemon listens.
  auto restart = [&] {
    d->Signal(SIGTERM);
    EXPECT_EQ(d->WaitExit(), 0);
    d.reset();
    d = std::make_unique<Daemon>(home.Path(), args, env);
    port = d->WaitListening();
    return port > 0 && d->WaitFor("gateway: mounted /mcp/" + id, 60s);
  };
  // The quarantine governs from the next start.
  ASSERT_TRUE(restart()) << d->Stderr();
  auto refused = EchoThroughShim(home, id);
  ASSERT_TRUE(refused.as_object().contains("error")) << refused;
  EXPECT_NE(std::string(refused.at("error").at("message").as_string()).find("is disabled"), std::string::npos)
      << refused;

  // Approving lifts the holds: back to "enabled" where nothing stood, back to the user's mode.
  for (const std::string tool : {"echo", "get-sum"})
    EXPECT_EQ(Call(port, "POST", "/api/servers/" + id + "/tool-integrity/" + tool + "/approve").status, 204);
  EXPECT_EQ(mode("echo"), "enabled/0/-");
  EXPECT_EQ(mode("get-sum"), "approval/0/-");
  // A second approval changes nothing.
  EXPECT_EQ(Call(port, "POST", "/api/servers/" + id + "/tool-integrity/get-sum/approve").status, 204);
  // The first approval already cleared the prior mode. An approval that ignored the missing hold
  // would treat get-sum like echo and set it to "enabled", losing the user's choice.
  EXPECT_EQ(mode("get-sum"), "approval/0/-");

  ASSERT_TRUE(restart()) << d->Stderr();
  auto ran = EchoThroughShim(home, id);
  // A reply without "text", such as an error, is compared as an empty string, so the check fails
  // and prints the reply where at() would throw.
  EXPECT_EQ(ran.as_object().contains("text") ? ran.at("text").as_string() : "", "Echo: hi") << ran;
}

}  // namespace
