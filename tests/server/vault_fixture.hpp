/*
 * Runs the REST server inside the test process. SetUp adds the default vault, an OAuth token store
 * and its manager to what CredentialStoreTest provides, and Build wires them into a router. Do
 * hands a request straight to that router and returns the recorded reply, with no network between.
 * Server and test share one database and secret store, so rows written directly are there for the
 * next request. A test may call Build again to swap the server while the stored data stays.
 */
#pragma once
// A REST server over a migrated store with a secret store and an OAuth manager, for the
// credential, secret and vault routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "oauth/manager.hpp"
#include "oauth/store.hpp"
#include "secrets/store_fixture.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

struct RestReply {
  int status = 0;
  std::string body;
  std::string contentType;
  http::Headers headers;
  // A body that does not parse marks the test as failed but does not stop it; the caller then gets
  // a JSON null.
  boost::json::value JSON() const {
    auto v = base::json::Parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : boost::json::value();
  }
};

class VaultRoutesTest : public CredentialStoreTest {
 protected:
  void SetUp() override {
    CredentialStoreTest::SetUp();
    // A failed ASSERT in the base only returns from the base's SetUp, so without this check the
    // lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(W<db::VaultQueries>().EnsureDefaultVault(ctx_));
    tokens_ = std::make_unique<oauth::OAuthStore>(db_->Write(), *store_);
    manager_ = std::make_unique<oauth::OAuthManager>(*tokens_);
    Build(true);
  }
  void TearDown() override {
    // Users go before what they use: the server has raw pointers to the manager and the store, and
    // the manager is built on tokens_, which in turn is built on the base's database and store.
    router_.reset();
    srv_.reset();
    manager_.reset();
    tokens_.reset();
    CredentialStoreTest::TearDown();
  }
  // withVault false: the daemon as it runs without a vault key.
  void Build(bool withVault) {
    router_.reset();
    srv_.reset();
    server::Deps deps;
    deps.version = "1.0.0";
    deps.database = db_.get();
    deps.dataDir = data_.Path();
    if (withVault) {
      // Raw pointers only; the fixture keeps ownership, so both must outlive the server.
      deps.secretStore = store_.get();
      deps.oauthManager = manager_.get();
    }
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  RestReply Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req);
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router_->ServeHTTP(rec, *req);
    // A recorded status of 0 means the handler set none, which HTTP servers send as 200.
    return {rec.status == 0 ? 200 : rec.status, rec.body, std::string(rec.headers.Get("Content-Type")), rec.headers};
  }
  void SetEnv(const std::string& id, const std::string& env) {
    Exec("UPDATE servers SET env = ? WHERE id = ?", env, id);
  }
  void SetSecret(const std::string& name, const std::string& value) {
    auto st = store_->Set(ctx_, name, value);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string SecretValue(const std::string& name) {
    auto s = store_->Get(ctx_, name);
    return s ? s->Value : "<missing>";
  }

  TempDir data_{"data"};
  std::unique_ptr<oauth::OAuthStore> tokens_;
  std::unique_ptr<oauth::OAuthManager> manager_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

}  // namespace corvd::testing
