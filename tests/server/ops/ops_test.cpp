// The operations REST handlers share: restart flags, the default inject targets, secret names
// and the background probe, over a real store and vault.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "db/queries_clients.hpp"
#include "db/queries_servers.hpp"
#include "db/test_store.hpp"
#include "discovery/descriptor_registry.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"
#include "server/ops/probe.hpp"
#include "server/ops/restart_flag.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// The shared operations are called directly on a server built over the test's store and a vault,
// and their effect is read back from the database or from the value they return. Probes may run in
// the background, so a test has to wait for them before it reads their result, and TearDown waits
// again before anything they use is destroyed. The name table at the top needs none of this and
// runs without the fixture.
class Ops : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    secrets::Key key;
    key.fill(0x42);
    vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key);
    server::Deps deps;
    // Handed over as raw pointers: the fixture keeps ownership, and both must outlive the server.
    deps.database = db_.get();
    deps.secretStore = vault_.get();
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  void TearDown() override {
    // Work still running may use the store and the vault. Hence the order: wait, then router,
    // server and vault, and the store last. The wait gives up after 30 seconds so that a stuck
    // probe can't hang the run.
    if (srv_) srv_->WaitBackground(std::chrono::steady_clock::now() + 30s);
    router_.reset();
    srv_.reset();
    vault_.reset();
    StoreTest::TearDown();
  }
  int64_t Flag(const std::string& client) {
    // MAX without a matching row is NULL, which becomes -1, so a client that was never written can
    // be told from one whose flag is cleared to 0.
    return Int("SELECT COALESCE(MAX(restart_required), -1) FROM client_state WHERE client = ?", client);
  }

  std::unique_ptr<secrets::SecretStore> vault_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

// ASCII letters, digits, "-" and "_" stay, and spaces are replaced rather than trimmed. "é" takes
// two bytes but gives one "_". The literal with invalid bytes is split because the "b" would
// otherwise be read as part of the hex escape.
TEST(SanitizeSecretName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Server", "My_Server"},
      {"dev/box", "dev_box"},
      {"Café", "Caf_"},
      {"a-b_c9", "a-b_c9"},
      {"", ""},
      {"  x  ", "__x__"},
      {"日本", "__"},  // one "_" per character, not per byte
      {std::string("a\xff\xfe"
                   "b"),
       "a__b"},  // one "_" per invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::sanitizeSecretName(c.in), c.want) << c.in;
}

TEST_F(Ops, RestartFlagIsSetAndEmptyClientWritesNothing) {
  server::setClientRestartFlag(*srv_, ctx_, "");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_state"), 0);
  server::setClientRestartFlag(*srv_, ctx_, "cursor");
  EXPECT_EQ(Flag("cursor"), 1);
  // Clearing keeps the row and sets it to 0, so the next call has to update an existing row, not
  // only insert a new one.
  ASSERT_TRUE(W<db::ClientQueries>().ClearClientRestartFlag(ctx_, "cursor"));
  EXPECT_EQ(Flag("cursor"), 0);
  server::setClientRestartFlag(*srv_, ctx_, "cursor");
  EXPECT_EQ(Flag("cursor"), 1);
  const std::string at = Text("SELECT updated_at FROM client_state WHERE client = 'cursor'");
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_NE(at.find('.'), std::string::npos) << at;  // milliseconds
}

TEST_F(Ops, ConnectedTargetsAreExistingFilesWithoutClaudeCode) {
  corvd::testing::TempHome home;
  corvd::testing::HomeOverride over(home.Path());
  // The registry is shared by the whole process. It is cleared here so that paths are worked out
  // under the temporary home, and again at the end so that later tests don't see them.
  discovery::ClearSharedRegistry();
  auto write = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << R"({"mcpServers":{}})";
  };
  write(home / ".cursor/mcp.json");
  // This file exists and is still absent from the expected list: Claude Code is left out on
  // purpose, not for want of a file.
  write(home / ".claude.json");
  write(home / "elsewhere/windsurf.json");
  // The file lies in no usual place, so only the override can lead to it.
  ASSERT_TRUE(W<db::ClientQueries>().UpsertClientConfigOverride(ctx_, "windsurf", home / "elsewhere/windsurf.json"));
  // An override naming a missing file does not count.
  ASSERT_TRUE(W<db::ClientQueries>().UpsertClientConfigOverride(ctx_, "zed", home / "missing.json"));

  auto targets = server::connectedClientTargets(*srv_, ctx_);
  std::vector<std::string> got;
  for (const auto& t : targets) got.push_back(t.Client + "=" + t.ConfigPath);
  EXPECT_EQ(got, (std::vector<std::string>{"cursor=" + (home / ".cursor/mcp.json"),
                                           "windsurf=" + (home / "elsewhere/windsurf.json")}));
  discovery::ClearSharedRegistry();
}

TEST_F(Ops, LaunchTripleOfAProtectedServerIsItsOriginal) {
  db::Server row;
  row.command = db::NullString::Of("corvd-shim");
  row.args = db::NullString::Of(R"(["--server","x"])");
  row.env = db::NullString::Of(R"({"CORVD_SERVER_ID":"x"})");
  row.orig_command = db::NullString::Of("npx");
  row.orig_args = db::NullString::Of(R"(["-y","pkg"])");
  auto t = server::chooseLaunchTriple(row);
  EXPECT_EQ(t.command, "npx");
  EXPECT_EQ(t.args, (std::vector<std::string>{"-y", "pkg"}));
  // The fallback goes column by column here: command and args have originals, env has none and
  // keeps its current value, turned into NAME=value form.
  EXPECT_EQ(t.env, (std::vector<std::string>{"CORVD_SERVER_ID=x"}));  // no orig_env: env
  // orig_args is still set, but without an orig_command it isn't used: args come from the current
  // column. As that isn't JSON, the list is empty and the command is kept.
  row.orig_command = db::NullString::Null();
  row.args = db::NullString::Of("not json");
  t = server::chooseLaunchTriple(row);
  EXPECT_EQ(t.command, "corvd-shim");
  EXPECT_TRUE(t.args.empty());
}

TEST_F(Ops, ProbeResultReplacesEveryProbeColumn) {
  AddServer("s1", "one");
  // The values are the status, the diagnosis, the raw error and the names of the missing secrets,
  // which are stored as a JSON array.
  server::persistProbeResult(ctx_, *db_, "s1", {"missing_credentials", "needs a key", "raw", {"A", "B"}});
  EXPECT_EQ(Text("SELECT probe_missing_secrets FROM servers WHERE id='s1'"), R"(["A","B"])");
  server::persistProbeResult(ctx_, *db_, "s1", {"healthy", "", "", {}});
  // An empty list and an empty raw error are stored as NULL, which also wipes what the first probe
  // left.
  EXPECT_EQ(Int("SELECT probe_missing_secrets IS NULL AND probe_error_raw IS NULL FROM servers WHERE id='s1'"), 1);
  EXPECT_EQ(Text("SELECT probe_status FROM servers WHERE id='s1'"), "healthy");
  EXPECT_EQ(Text("SELECT probe_diagnosis FROM servers WHERE id='s1'"), "");
}

TEST_F(Ops, AsyncProbeStoresTheDiagnosisInTheBackground) {
  AddServer("s1", "one");
  // A path that doesn't exist makes the launch fail in a known way, so the diagnosis needs no real
  // server.
  Exec("UPDATE servers SET command = '/nonexistent/corvd-no-such-runtime' WHERE id = 's1'");
  server::probeServerAsync(*srv_, "s1");
  server::probeServerAsync(*srv_, "no-such-server");  // logs one line, stores nothing
  // The calls above return before the probes are done, so the columns may be read only after this
  // wait. True means that the work ended before the deadline.
  ASSERT_TRUE(srv_->WaitBackground(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(Text("SELECT probe_status FROM servers WHERE id='s1'"), "runtime_missing");
  const std::string at = Text("SELECT probe_at FROM servers WHERE id='s1'");
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.back(), 'Z');
  // Whole seconds, unlike updated_at of client_state, which carries milliseconds.
  EXPECT_EQ(at.find('.'), std::string::npos) << at;
}

}  // namespace
