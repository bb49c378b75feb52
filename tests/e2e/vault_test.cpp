// The vault in the running daemon: the key file and its machine key, the kept-aside invalid
// key, the start-up check of vault references, the OAuth manager's start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "cli_run.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"

using namespace corvd::testing;
namespace base = corvd::base;
namespace db = corvd::db;

namespace {

unsigned Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
std::string Slurp(const std::string& p) {
  return base::ReadFile(p).value_or("<missing>");
}

// Runs the daemon until it listens, then stops it; returns its standard error.
std::string RunOnce(const TempHome& home) {
  Daemon d(home.Path());
  EXPECT_GT(d.WaitListening(), 0) << d.Stderr();
  d.WaitFor("corvd: unix socket");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  return d.Stderr();
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(VaultE2E, KeyFileIsMachineDerivedAndAnInvalidOneIsKept) {
  if (!corvd::secrets::readMachineID(corvd::secrets::MachineIDPaths())) GTEST_SKIP() << "no machine identifier here";
  TempHome home;
  const std::string keyPath = home.DataDir() + "/vault.key";
  std::string log = RunOnce(home);
  EXPECT_NE(log.find("corvd: vault initialized (" + keyPath + ")"), std::string::npos) << log;
  EXPECT_NE(log.find("corvd: oauth manager started"), std::string::npos) << log;
  const std::string key = Slurp(keyPath);
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{43}=\n"))) << key;
  EXPECT_EQ(base::Base64Decode(key.substr(0, 44))->size(), 32u);
  EXPECT_EQ(Mode(keyPath), 0600u);

  std::filesystem::remove(keyPath);
  RunOnce(home);
  EXPECT_EQ(Slurp(keyPath), key);

  const std::string imported = base::Base64Encode(std::string(31, 'k')) + "\n";
  std::ofstream(keyPath) << imported;
  log = RunOnce(home);
  EXPECT_EQ(Slurp(keyPath), key);
  EXPECT_EQ(Slurp(keyPath + ".invalid"), imported);
  EXPECT_NE(log.find("kept as " + keyPath + ".invalid"), std::string::npos) << log;
}

TEST(VaultE2E, MissingReferencesAreReportedOnceAtStart) {
  TempHome home;
  RunOnce(home);  // creates the database and the key

  auto ctx = base::Context::Background();
  auto database = db::Open(ctx, home.DataDir() + "/corvd.db");
  ASSERT_TRUE(database) << database.error().Message();
  db::ServerQueries q((*database)->Write());
  auto add = [&](const std::string& id, const std::string& env, const std::string& headers, const std::string& url) {
    ASSERT_TRUE(q.InsertServer(ctx, {.id = id,
                                     .name = id,
                                     .client = "claude",
                                     .config_path = "/cfg.json",
                                     .transport = url.empty() ? "stdio" : "http",
                                     .command = url.empty() ? db::NullString::Of("npx") : db::NullString::Null(),
                                     .args = db::NullString::Null(),
                                     .env = db::NullString::Of(env),
                                     .url = url.empty() ? db::NullString::Null() : db::NullString::Of(url),
                                     .conn_status = "unknown",
                                     .route_status = "direct"}));
    if (!headers.empty()) {
      ASSERT_TRUE(q.UpdateServerHeaders(ctx, headers, id));
    }
  };
  add("alpha", R"({"TOKEN":"$CORVD_SECRET:missing_one","OK":"$CORVD_SECRET:present"})", "", "");
  add("beta", R"({"LEGACY":"$QUILLMERE_SECRET:missing_one"})", "", "");
  add("gamma", "{}", R"({"Authorization":"$CORVD_SECRET:missing_header"})", "https://remote.example/mcp");
  auto key = corvd::secrets::LoadOrDeriveKey(home.DataDir() + "/vault.key");
  ASSERT_TRUE(key);
  corvd::secrets::SecretStore store((*database)->Write(), *key);
  ASSERT_TRUE(store.Set(ctx, "present", "value"));
  ASSERT_TRUE((*database)->Close());

  std::string log = RunOnce(home);
  EXPECT_EQ(Count(log, "corvd: VAULT WARNING: vault secret referenced but not found: missing_one\n"), 1u) << log;
  EXPECT_EQ(Count(log, "corvd: VAULT WARNING: vault secret referenced but not found: missing_header\n"), 1u) << log;
  EXPECT_EQ(Count(log, "VAULT WARNING"), 2u) << log;
  // The check reports; it prints no deprecation line of its own.
  EXPECT_EQ(Count(log, "DEPRECATION"), 0u) << log;
}

// The running daemon keeps its key in memory: an import meanwhile is refused and changes no
// file, so a secret it stores afterwards opens after the next start; stopped, the import works.
TEST(VaultE2E, ImportKeyIsRefusedWhileTheDaemonRuns) {
  if (!corvd::secrets::readMachineID(corvd::secrets::MachineIDPaths())) GTEST_SKIP() << "no machine identifier here";
  TempHome home;
  const std::string keyPath = home.DataDir() + "/vault.key";
  const std::string newKey = base::Base64Encode(std::string(32, 'n'));
  Daemon d(home.Path());
  ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
  const std::string before = Slurp(keyPath);
  auto r = RunCli(home.Path(), {"secrets", "import-key", newKey});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("corvd: import-key failed: secrets: the vault key is in use by a running corvd"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("imported successfully"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(keyPath), before);
  auto stored = Call(d.Port(), "POST", "/api/secrets", {{"Content-Type", "application/json"}},
                     R"({"name":"kept","value":"v-after"})");
  ASSERT_EQ(stored.status, 201) << stored.body;
  d.Signal(SIGTERM);
  ASSERT_EQ(d.WaitExit(), 0);

  // The secret the daemon stored opens with the key file as it stands.
  {
    auto database = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
    ASSERT_TRUE(database);
    auto key = corvd::secrets::LoadOrDeriveKey(keyPath);
    ASSERT_TRUE(key);
    corvd::secrets::SecretStore store((*database)->Write(), *key);
    auto got = store.Get(base::Context::Background(), "kept");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Value, "v-after");
  }
  r = RunCli(home.Path(), {"secrets", "import-key", Slurp(keyPath)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "corvd: vault key imported successfully\n");
  r = RunCli(home.Path(), {"secrets", "import-key", newKey});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Old key retained."), std::string::npos) << r.err;
}

}  // namespace
