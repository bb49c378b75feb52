// Launch configuration of a session's upstream: bindings, plaintext refusal, vault references;
// and the start-up housekeeping on the servers table.
#include "gateway/credentials.hpp"

#include <gtest/gtest.h>

#include "gateway/housekeeping.hpp"
#include "gateway_fixture.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "peers.hpp"
#include "secrets/store.hpp"

using namespace corvd;

namespace {

constexpr const char* kGitHubToken = "ghp_0123456789abcdefghijABCDEFGHIJ012345";

class Credentials : public corvd::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    secrets::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    store_ = std::make_unique<secrets::SecretStore>(db_->Write(), key);
    auto deps = Deps();
    deps.secrets = store_.get();
    creds_ = std::make_unique<gateway::ServerCredentials>(
        gateway::ServerCredentials::Uses{.database = deps.database, .secrets = deps.secrets, .logger = deps.logger});
    gw_ = MakeGateway(std::move(deps));
    AddServer("srv", "Server", "proxied");
    AddRuleset("rs1", "Project");
  }
  void TearDown() override {
    gw_.reset();
    creds_.reset();
    store_.reset();
    GatewayTest::TearDown();
  }
  void SetSecret(const std::string& name, const std::string& value) {
    auto st = store_->Set(ctx_, name, value);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string Secret(const std::string& name) {
    auto s = store_->Get(ctx_, name);
    return s ? s->Value : "<missing>";
  }
  void Bind(const std::string& id, const char* ruleset, const std::string& var, const std::string& ref) {
    auto st = W<db::CredentialBindingQueries>().InsertCredentialBinding(
        ctx_, id, "srv", ruleset ? db::NullString::Of(ruleset) : db::NullString::Null(), var, ref);
    ASSERT_TRUE(st) << st.error().Message();
  }

  gateway::ServerConfig WithEnv(std::map<std::string, std::string> env) {
    return {.ID = "srv", .Name = "Server", .Command = "prog", .Env = std::move(env)};
  }

  // The start-up scrub of the servers table, over the fixture's store and vault.
  void Scrub() { gateway::ScrubPlaintextCredentials(ctx_, *db_, *store_, Deps().logger); }

  std::unique_ptr<secrets::SecretStore> store_;
  std::unique_ptr<gateway::ServerCredentials> creds_;
};

TEST_F(Credentials, BindingsApplyRulesetOverServerWideOverOwn) {
  SetSecret("wide", "wide-value");
  SetSecret("project", "project-value");
  Bind("b1", nullptr, "API_TOKEN", "$CORVD_SECRET:wide");
  Bind("b2", "rs1", "API_TOKEN", "$CORVD_SECRET:project");
  auto cfg = WithEnv({{"API_TOKEN", "$CORVD_SECRET:own"}, {"PLAIN", "value"}});

  auto withRuleset = creds_->Resolve(ctx_, cfg, "rs1");
  ASSERT_TRUE(withRuleset) << withRuleset.error().Message();
  EXPECT_EQ(withRuleset->Env.at("API_TOKEN"), "project-value");
  EXPECT_EQ(withRuleset->Env.at("PLAIN"), "value");
  auto withoutRuleset = creds_->Resolve(ctx_, cfg, "");
  ASSERT_TRUE(withoutRuleset) << withoutRuleset.error().Message();
  EXPECT_EQ(withoutRuleset->Env.at("API_TOKEN"), "wide-value");
}

TEST_F(Credentials, PlaintextCredentialsAreBlankedAndReported) {
  auto out =
      creds_->Resolve(ctx_, WithEnv({{"GITHUB_TOKEN", kGitHubToken}, {"MODE", "fast"}, {"EMPTY_TOKEN", ""}}), "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Env.at("GITHUB_TOKEN"), "");
  EXPECT_EQ(out->Env.at("MODE"), "fast");
  EXPECT_TRUE(
      Logged("SECURITY: server srv: env key \"GITHUB_TOKEN\" contains a plaintext credential not stored in "
             "vault — blocking. Move this credential to the vault."));
  EXPECT_FALSE(Logged("\"EMPTY_TOKEN\""));
  EXPECT_FALSE(Logged("\"MODE\""));
}

TEST_F(Credentials, WithoutADatabaseTheEnvironmentPassesUnchanged) {
  gateway::ServerCredentials bare({.secrets = store_.get(), .logger = [](std::string_view) {}});
  std::map<std::string, std::string> env{{"GITHUB_TOKEN", kGitHubToken}};
  auto out = bare.Resolve(ctx_, WithEnv(env), "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Env, env);
}

// Every place a reference may stand, with either prefix: resolved, or the start fails naming the
// secret and the ways to store it; never started with the reference's text. The road's check
// finds the same missing secret wherever it stands.
TEST_F(Credentials, ReferencesInEveryPlaceAndPrefix) {
  SetSecret("tok", "s3cret");
  using Place = secrets::RefPlace;
  struct Case {
    Place place;
    std::string in;
    std::optional<std::string> out;  // nullopt: the secret "gone" is missing
  } cases[] = {
      {Place::Value, "$CORVD_SECRET:tok", "s3cret"},
      {Place::Value, "$QUILLMERE_SECRET:tok", "s3cret"},
      {Place::Value, "x$CORVD_SECRET:tok", "x$CORVD_SECRET:tok"},
      {Place::Value, "$CORVD_SECRET:gone", std::nullopt},
      {Place::Argument, "$CORVD_SECRET:tok", "s3cret"},
      {Place::Argument, "$QUILLMERE_SECRET:tok", "s3cret"},
      {Place::Argument, "--token=$CORVD_SECRET:tok", "--token=s3cret"},
      {Place::Argument, "--token=$QUILLMERE_SECRET:tok", "--token=s3cret"},
      {Place::Argument, "-k=$CORVD_SECRET:tok", "-k=s3cret"},
      {Place::Argument, "--a=b=$CORVD_SECRET:tok", "--a=b=s3cret"},
      {Place::Argument, "--token=x$CORVD_SECRET:tok", "--token=x$CORVD_SECRET:tok"},
      {Place::Argument, "$CORVD_SECRET:gone", std::nullopt},
      {Place::Argument, "-k=$QUILLMERE_SECRET:gone", std::nullopt},
      {Place::Argument, "--a=b=$CORVD_SECRET:gone", std::nullopt},
      {Place::Header, "$CORVD_SECRET:tok", "s3cret"},
      {Place::Header, "Bearer $CORVD_SECRET:tok", "Bearer s3cret"},
      {Place::Header, "Bearer $QUILLMERE_SECRET:tok", "Bearer s3cret"},
      {Place::Header, "two words", "two words"},
      {Place::Header, "Bearer $QUILLMERE_SECRET:gone", std::nullopt},
  };
  const std::string missing = secrets::MissingSecretMessage("Server", "gone");
  for (const auto& c : cases) {
    gateway::ServerConfig cfg{.ID = "srv", .Name = "Server", .Command = "prog"};
    if (c.place == Place::Value) cfg.Env["V"] = c.in;
    if (c.place == Place::Argument) cfg.Args = {c.in};
    if (c.place == Place::Header) cfg.Headers["H"] = c.in;
    auto out = creds_->Resolve(ctx_, cfg, "");
    if (!c.out) {
      ASSERT_FALSE(out) << c.in;
      EXPECT_EQ(out.error().Message(), missing) << c.in;
      EXPECT_EQ(creds_->MissingSecret(ctx_, cfg), missing) << c.in;
      continue;
    }
    ASSERT_TRUE(out) << c.in << ": " << out.error().Message();
    const std::string got = c.place == Place::Value      ? out->Env.at("V")
                            : c.place == Place::Argument ? out->Args.at(0)
                                                         : out->Headers.at("H");
    EXPECT_EQ(got, *c.out) << c.in;
    EXPECT_FALSE(creds_->MissingSecret(ctx_, cfg)) << c.in;
  }
  EXPECT_EQ(missing,
            "server \"Server\" requires secret \"gone\" but it is not set in the vault — store it on the dashboard's "
            "Vaults page or in the TUI's Vault tab (corvd tui)");
  EXPECT_TRUE(
      Logged("corvd: DEPRECATION: vault ref uses legacy $QUILLMERE_SECRET: prefix; update to $CORVD_SECRET: "
             "for \"V\""));
}

TEST_F(Credentials, OneResolutionForEveryStartCoversEnvironmentArgumentsAndHeaders) {
  SetSecret("gh", kGitHubToken);
  SetSecret("api", "key-123");
  Bind("b1", nullptr, "BOUND", "$CORVD_SECRET:api");
  gateway::ServerConfig cfg{.ID = "srv",
                            .Name = "Server",
                            .Command = "prog",
                            .Args = {"$CORVD_SECRET:api", "--key=$CORVD_SECRET:api", "plain"},
                            .Env = {{"GITHUB_TOKEN", "$CORVD_SECRET:gh"}, {"LEAKED_TOKEN", kGitHubToken}},
                            .Headers = {{"Authorization", "Bearer $CORVD_SECRET:api"},
                                        {"X-Api-Key", "$QUILLMERE_SECRET:api"},
                                        {"X-Plain", "two words"}}};
  for (bool shim : {false, true}) {
    auto out = shim ? creds_->ForShimSession(ctx_, cfg, "") : creds_->ForClientSession(ctx_, cfg, "");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->Env.at("GITHUB_TOKEN"), kGitHubToken);
    EXPECT_EQ(out->Env.at("BOUND"), "key-123");
    EXPECT_EQ(out->Env.at("LEAKED_TOKEN"), "");
    EXPECT_EQ(out->Args, (std::vector<std::string>{"key-123", "--key=key-123", "plain"}));
    EXPECT_EQ(out->Headers.at("Authorization"), "Bearer key-123");
    EXPECT_EQ(out->Headers.at("X-Api-Key"), "key-123");
    EXPECT_EQ(out->Headers.at("X-Plain"), "two words");
  }
  cfg.Headers["Authorization"] = "Bearer $CORVD_SECRET:gone";
  auto missing = creds_->Resolve(ctx_, cfg, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), secrets::MissingSecretMessage("Server", "gone"));
}

TEST_F(Credentials, MissingSecretOfASetUpServerIsReported) {
  if (auto why = corvd::mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  gateway::ServerConfig cfg;
  cfg.ID = "srv";
  cfg.Name = "Server";
  cfg.Command = corvd::mcp::testing::FixtureServer();
  cfg.Args = {"stdio"};
  cfg.Env = {{"API_TOKEN", "$CORVD_SECRET:absent"}};
  const std::string message = secrets::MissingSecretMessage("Server", "absent");
  EXPECT_EQ(creds_->MissingSecret(ctx_, cfg), message);
  // Nothing starts with the reference's text: the set-up fails with that message.
  auto failed = gw_->Upstreams().setupServer(ctx_, cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), message);

  // A secret removed once the server is set up: its road refuses every call with that message
  // until the secret is set again.
  SetSecret("absent", "first-value");
  ASSERT_TRUE(gw_->Upstreams().setupServer(ctx_, cfg));
  ASSERT_TRUE(store_->Delete(ctx_, "absent"));
  auto proxy = gw_->Upstreams().ProxyFor("srv");
  ASSERT_TRUE(proxy);
  auto session = std::make_shared<mcp::InProcessSession>("s1", 16);
  ASSERT_TRUE(proxy->server->RegisterSession(gateway::WithAgentSession(ctx_), session));
  auto call = [&] {
    auto reply = proxy->server->HandleMessage(
        mcp::WithSession(ctx_, session), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
    return reply ? mcp::EncodeMessage(*reply) : std::string();
  };
  EXPECT_NE(call().find("requires secret \\\"absent\\\""), std::string::npos);
  SetSecret("absent", "now-present");
  EXPECT_FALSE(creds_->MissingSecret(ctx_, cfg));
  EXPECT_EQ(call().find("requires secret"), std::string::npos);
  proxy->server->UnregisterSession(ctx_, "s1");
}

TEST_F(Credentials, ScrubMovesPlaintextIntoTheVault) {
  Exec("UPDATE servers SET command = 'npx', args = ?, env = ?, orig_env = ? WHERE id = 'srv'",
       std::string(R"(["--api-key=sk-abcdefghijklmnopqrstuvwx","--verbose"])"),
       std::string(R"({"GITHUB_TOKEN":")") + kGitHubToken + R"(","MODE":"fast"})", std::string(R"({"ORIG":"1"})"));
  Scrub();
  EXPECT_EQ(Secret("api_key"), "sk-abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(Secret("github_token"), kGitHubToken);
  EXPECT_EQ(Text("SELECT args FROM servers WHERE id = 'srv'"), R"(["--api-key=$CORVD_SECRET:api_key","--verbose"])");
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'srv'"),
            R"({"GITHUB_TOKEN":"$CORVD_SECRET:github_token","MODE":"fast"})");
  EXPECT_EQ(Text("SELECT orig_env FROM servers WHERE id = 'srv'"), R"({"ORIG":"1"})");
  EXPECT_TRUE(Logged("gateway: scrub: migrated 2 credential(s) to vault for server \"Server\""));

  // Idempotent: references yield nothing more.
  lines_.clear();
  Scrub();
  EXPECT_FALSE(Logged("gateway: scrub"));
}

TEST_F(Credentials, ScrubNeverOverwritesAnotherSecretOfTheSameName) {
  SetSecret("github_token", "the-users-own-token-value-0000000000");
  AddServer("srv2", "Other Server", "shim");
  Exec("UPDATE servers SET env = ? WHERE id = 'srv'",
       std::string(R"({"GITHUB_TOKEN":"ghp_first0123456789abcdefghijABCDEFGHIJ"})"));
  Exec("UPDATE servers SET env = ? WHERE id = 'srv2'",
       std::string(R"({"GITHUB_TOKEN":"ghp_secnd0123456789abcdefghijABCDEFGHIJ"})"));
  Scrub();
  EXPECT_EQ(Secret("github_token"), "the-users-own-token-value-0000000000");
  // Rows are listed by name: "Other Server" first.
  // The server part follows the one naming rule for secret names (its case kept).
  EXPECT_EQ(Secret("github_token_Other_Server"), "ghp_secnd0123456789abcdefghijABCDEFGHIJ");
  EXPECT_EQ(Secret("github_token_Server"), "ghp_first0123456789abcdefghijABCDEFGHIJ");
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'srv2'"),
            R"({"GITHUB_TOKEN":"$CORVD_SECRET:github_token_Other_Server"})");
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'srv'"),
            R"({"GITHUB_TOKEN":"$CORVD_SECRET:github_token_Server"})");

  // The same value met again reuses its name.
  AddServer("srv3", "Third", "proxied");
  Exec("UPDATE servers SET env = ? WHERE id = 'srv3'",
       std::string(R"({"GITHUB_TOKEN":"the-users-own-token-value-0000000000"})"));
  Scrub();
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'srv3'"), R"({"GITHUB_TOKEN":"$CORVD_SECRET:github_token"})");
}

TEST_F(Credentials, ScrubRestoresDirectServersHoldingReferences) {
  AddServer("direct", "Direct");
  Exec("UPDATE servers SET args = ?, env = ?, orig_args = ?, orig_env = NULL WHERE id = 'direct'",
       std::string(R"(["--x"])"), std::string(R"({"K":"$CORVD_SECRET:k"})"), std::string(R"(["--orig"])"));
  AddServer("untouched", "Untouched");
  Exec("UPDATE servers SET env = ? WHERE id = 'untouched'", std::string(R"({"K":"v"})"));
  Scrub();
  EXPECT_EQ(Text("SELECT args FROM servers WHERE id = 'direct'"), R"(["--orig"])");
  // No saved environment: the migrated one stays whole, its plain members included.
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'direct'"), R"({"K":"$CORVD_SECRET:k"})");
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'untouched'"), R"({"K":"v"})");
  EXPECT_TRUE(Logged("gateway: cleanup: restored direct server \"Direct\" — removed stale vault refs from DB"));
}

TEST_F(Credentials, ScrubKeepsMigratedLaunchDataWithoutASavedCopy) {
  AddServer("migrated", "Migrated");
  const std::string env = R"({"API_KEY":"$CORVD_SECRET:Migrated_API_KEY","MODE":"x"})";
  Exec("UPDATE servers SET args = ?, env = ?, orig_args = NULL, orig_env = '' WHERE id = 'migrated'",
       std::string(R"(["--port","1"])"), env);
  Scrub();
  EXPECT_EQ(Text("SELECT env FROM servers WHERE id = 'migrated'"), env);
  EXPECT_EQ(Text("SELECT args FROM servers WHERE id = 'migrated'"), R"(["--port","1"])");
  EXPECT_FALSE(Logged("restored direct server \"Migrated\""));
}

TEST_F(Credentials, NativeToolsRowIsSeededOnce) {
  gateway::EnsureNativeToolsRow(ctx_, *db_, Deps().logger);
  Exec("UPDATE tools SET description = 'edited' WHERE server_id = 'corvd-tools' AND name = 'bash'");
  gateway::EnsureNativeToolsRow(ctx_, *db_, Deps().logger);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id = 'corvd-tools'"), 1);
  EXPECT_EQ(Text("SELECT name || '/' || transport || '/' || conn_status || '/' || route_status FROM servers WHERE id = "
                 "'corvd-tools'"),
            "Native Tools/sse/healthy/proxied");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tools WHERE server_id = 'corvd-tools' AND class_source = 'builtin'"), 6);
  EXPECT_EQ(Text("SELECT description FROM tools WHERE server_id = 'corvd-tools' AND name = 'bash'"), "edited");
  EXPECT_EQ(Text("SELECT classification FROM tools WHERE server_id = 'corvd-tools' AND name = 'grep'"), "known-safe");
  EXPECT_EQ(Int("SELECT length(id) FROM tools WHERE server_id = 'corvd-tools' AND name = 'glob'"), 32);
}

}  // namespace
