// Every writer of a server's credential stores it through the one vault write: servers whose
// names sanitise alike ("a.b" and "a_b") each keep their own credential, and a vault that cannot
// be written fails the writer with no reference stored.
#include "db/queries_credential_bindings.hpp"
#include "db/queries_servers.hpp"
#include "fixture.hpp"
#include "gateway/server_configs.hpp"

using namespace corvd;
using corvd::testing::CatalogueRoutes;

namespace {

// The package declares no environment variables, yet the API_TOKEN that Install sends is still
// stored and bound.
const char* kPackage = R"([{"registryType":"npm","identifier":"@acme/server","version":"2.1.0"}])";
const char* kKeyRemote =
    R"([{"url_direct":"https://key.example/mcp","transport":"streamable_http","authentication_method":"api_key"}])";

// Install, Connect, Register and Migrate each drive one route that stores a credential. The Ref
// helpers read back what the route stored for a server, and Resolve follows that reference into
// the vault, so a test compares the real value and not just the name.
class Credentials : public CatalogueRoutes {
 protected:
  void SetUp() override {
    // The base set-up comes first because AddEntry writes to the store it opens.
    CatalogueRoutes::SetUp();
    AddEntry("io.github.acme/server", "Acme", 10, kPackage);
    AddEntry("io.remote/key", "Key", 10, "", kKeyRemote);
  }
  std::string IdOf(const std::string& name) { return Text("SELECT id FROM servers WHERE name = ?", name); }
  // The value a vault reference names ("<none>" when it names nothing stored).
  std::string Resolve(const std::string& ref) {
    // For example "$CORVD_SECRET:a_b_API_TOKEN" looks up a_b_API_TOKEN. Text without the prefix
    // comes back inside a marker, so a plain credential left in a row cannot pass for a resolved
    // one.
    const std::string prefix = "$CORVD_SECRET:";
    if (!ref.starts_with(prefix)) return "<not a reference: " + ref + ">";
    return Secret(ref.substr(prefix.size()));
  }
  // Looks only at the binding that belongs to no ruleset, the one these routes are expected to
  // write.
  std::string BindingRef(const std::string& server, const std::string& var) {
    return Text("SELECT secret_ref FROM credential_bindings WHERE server_id = ? AND env_var = ? AND ruleset_id IS NULL",
                IdOf(server), var);
  }
  // Cuts the seven characters of "Bearer " so that the rest can go straight to Resolve.
  std::string HeaderRef(const std::string& server) {
    auto headers = db::DecodeTextMap(Text("SELECT headers FROM servers WHERE name = ?", server));
    if (!headers || !headers->contains("Authorization")) return "<none>";
    const std::string auth = headers->at("Authorization");
    return auth.starts_with("Bearer ") ? auth.substr(7) : auth;
  }
  std::string EnvRef(const std::string& server, const std::string& var) {
    // A NULL env becomes an empty text, so a server without an environment still gives the decoder
    // a string.
    auto env = db::DecodeTextMap(Text("SELECT COALESCE(env, '') FROM servers WHERE name = ?", server));
    if (!env || !env->contains(var)) return "<none>";
    return env->at(var);
  }
  // The empty target list keeps client files out of these tests. The expected status is a
  // parameter so that the same request also serves the tests where the vault fails.
  void Install(const std::string& name, const std::string& token, int want = 200) {
    auto r = Do("POST", "/api/registry/install",
                R"({"registry_id":"io.github.acme/server","target_clients":[],"server_name":")" + name +
                    R"(","credentials":{"API_TOKEN":")" + token + R"("}})");
    EXPECT_EQ(r.status, want) << name << ": " << r.body;
  }
  void Connect(const std::string& name, const std::string& key, int want = 200) {
    auto r = Do("POST", "/api/registry/connect",
                R"({"registry_id":"io.remote/key","server_name":")" + name + R"(","api_key":")" + key + R"("})");
    EXPECT_EQ(r.status, want) << name << ": " << r.body;
  }
  void Register(const std::string& name, const std::string& key, int want = 201) {
    auto r =
        Do("POST", "/api/servers", R"({"name":")" + name + R"(","command":"node","env":{"API_KEY":")" + key + R"("}})");
    EXPECT_EQ(r.status, want) << name << ": " << r.body;
  }
  // A server with a plain credential in its environment, moved into the vault by migration.
  void Migrate(const std::string& id, const std::string& name, const std::string& secret, int want = 200) {
    AddServer(id, name, "direct", "", "stdio", "manual");
    // Writes the plain value directly into the row, past every route, so that migration has
    // something to move.
    Exec("UPDATE servers SET env = ? WHERE id = ?", R"({"SERVICE_SECRET":")" + secret + R"("})", id);
    auto r = Do("POST", "/api/migrate/server", R"({"server_id":")" + id + R"(","env_vars":["SERVICE_SECRET"]})");
    EXPECT_EQ(r.status, want) << name << ": " << r.body;
  }
  // Makes every write of the vault fail, as a full or broken store would.
  void BreakTheVault() {
    // Two triggers are needed because a new name is an insert and a changed value may be an
    // update. ABORT undoes the statement and hands "disk full" back as the error text.
    Exec("CREATE TRIGGER refuse_secret_insert BEFORE INSERT ON secrets BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    Exec("CREATE TRIGGER refuse_secret_update BEFORE UPDATE ON secrets BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
};

TEST_F(Credentials, ServersWhoseNamesSanitiseAlikeKeepTheirOwnCredentials) {
  // The order matters: whichever server comes first gets the unchanged vault name, and the second
  // must give way.
  Install("a.b", "install-one");
  Install("a_b", "install-two");
  EXPECT_EQ(Resolve(BindingRef("a.b", "API_TOKEN")), "install-one");
  EXPECT_EQ(Resolve(BindingRef("a_b", "API_TOKEN")), "install-two");
  // The first keeps the name the rule gives; the second takes a variant of it.
  EXPECT_EQ(BindingRef("a.b", "API_TOKEN"), "$CORVD_SECRET:a_b_API_TOKEN");
  // The plain name a_b_API_TOKEN is already taken by "a.b" with another value, so this server's
  // name gets _a_b appended.
  EXPECT_EQ(BindingRef("a_b", "API_TOKEN"), "$CORVD_SECRET:a_b_API_TOKEN_a_b");

  Connect("c.d", "sk-connect-one");
  Connect("c_d", "sk-connect-two");
  EXPECT_EQ(Resolve(HeaderRef("c.d")), "sk-connect-one");
  EXPECT_EQ(Resolve(HeaderRef("c_d")), "sk-connect-two");

  Register("e.f", "register-one-aaaaaaaa");
  Register("e_f", "register-two-aaaaaaaa");
  EXPECT_EQ(Resolve(EnvRef("e.f", "API_KEY")), "register-one-aaaaaaaa");
  EXPECT_EQ(Resolve(EnvRef("e_f", "API_KEY")), "register-two-aaaaaaaa");

  // Migration leaves a reference in two places, the row's env and a binding, so both are followed
  // to the value below.
  Migrate("m1", "g.h", "migrate-one");
  Migrate("m2", "g_h", "migrate-two");
  EXPECT_EQ(Resolve(EnvRef("g.h", "SERVICE_SECRET")), "migrate-one");
  EXPECT_EQ(Resolve(EnvRef("g_h", "SERVICE_SECRET")), "migrate-two");
  EXPECT_EQ(Resolve(BindingRef("g.h", "SERVICE_SECRET")), "migrate-one");
  EXPECT_EQ(Resolve(BindingRef("g_h", "SERVICE_SECRET")), "migrate-two");

  // The same value again reuses its name, and a new value for the same server is bound anew:
  // the server never keeps pointing at its old credential.
  Install("a.b", "install-one");
  EXPECT_EQ(BindingRef("a.b", "API_TOKEN"), "$CORVD_SECRET:a_b_API_TOKEN");
  // Only the resolved value is checked, since the vault name chosen for a changed value is not
  // part of the rule.
  Install("a.b", "install-three");
  EXPECT_EQ(Resolve(BindingRef("a.b", "API_TOKEN")), "install-three");
  // Changing one server's credential must not overwrite the value its near namesake uses.
  EXPECT_EQ(Resolve(BindingRef("a_b", "API_TOKEN")), "install-two");
  // Binding anew replaces the old binding; a second row would leave two answers for the same
  // variable.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM credential_bindings WHERE server_id = ? AND env_var = 'API_TOKEN'", IdOf("a.b")),
            1);
}

TEST_F(Credentials, AVaultThatCannotWriteFailsEveryWriterWithNoReferenceStored) {
  BreakTheVault();

  Install("inst", "install-secret", 500);
  // The row must be missing as well as the binding, otherwise a failed install would leave a
  // server without its credential.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM credential_bindings"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'inst'"), 0);

  Connect("conn", "sk-connect", 500);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'conn'"), 0);

  Register("reg", "register-secret-aaaaaa", 500);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'reg'"), 0);

  // This writer starts from an existing row, so the row stays and must keep the plain value.
  // Replacing it with a reference to a secret that was never stored would lose the credential.
  Migrate("m1", "mig", "migrate-secret", 500);
  EXPECT_EQ(EnvRef("mig", "SERVICE_SECRET"), "migrate-secret");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM credential_bindings"), 0);

  EXPECT_EQ(Int("SELECT COUNT(*) FROM secrets"), 0);
  // Catches a dangling reference in any row. The underscore is a LIKE wildcard for one character,
  // so the pattern is slightly wider than the literal text.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE headers LIKE '%CORVD_SECRET%' OR env LIKE '%CORVD_SECRET%'"), 0);
}

// Each reply names the route, the vault name that could not be stored and the store's own error,
// here the text raised by the trigger.
TEST_F(Credentials, TheReplySaysWhatFailed) {
  BreakTheVault();
  auto r = Do("POST", "/api/registry/install",
              R"({"registry_id":"io.github.acme/server","target_clients":[],"server_name":"x",)"
              R"("credentials":{"API_TOKEN":"t"}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "registry install: vault: store \"x_API_TOKEN\": disk full\n");
  r = Do("POST", "/api/registry/connect", R"({"registry_id":"io.remote/key","server_name":"y","api_key":"k"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "registry connect: vault: store \"y_API_KEY\": disk full\n");
}

// Connect with no vault at all keeps no reference either.
TEST_F(Credentials, ConnectWithAnAPIKeyAndNoVaultFails) {
  // Builds the server again with secretStore left unset. The database, inventory and catalogue are
  // reused, and the new router and server go into the fixture's members so that Do and TearDown
  // work as usual.
  router_.reset();
  srv_.reset();
  server::Deps deps;
  deps.addr = "127.0.0.1:9123";
  deps.database = db_.get();
  deps.registry = inventory_;
  deps.catalogue = catalogue_.get();
  auto [router, srv] = server::New(std::move(deps));
  router_ = std::move(router);
  srv_ = std::move(srv);
  auto r = Do("POST", "/api/registry/connect", R"({"registry_id":"io.remote/key","server_name":"nv","api_key":"k"})");
  // A missing vault is answered with 503, unlike the 500 for a vault that is there but fails to
  // write.
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, "vault not initialized: the API key cannot be stored\n");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'nv'"), 0);
  r = Do("POST", "/api/registry/install",
         R"({"registry_id":"io.github.acme/server","target_clients":[],"server_name":"ni",)"
         R"("credentials":{"API_TOKEN":"t"}})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'ni'"), 0);
}

}  // namespace
