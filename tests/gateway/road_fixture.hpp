#pragma once
// A gateway with every engine of the tool-call road (policy, resolver, interception, audit,
// scanner, identity key) over a fresh store, with the fixture MCP server set up as upstream
// "fx", reached through the agent endpoint as a shim would.
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audit/engine.hpp"
#include "base/json.hpp"
#include "db/typed.hpp"
#include "gateway/agent_handler.hpp"
#include "gateway_fixture.hpp"
#include "http/response_writer.hpp"
#include "identity/cgp_keys.hpp"
#include "intercept/engine.hpp"
#include "peers.hpp"
#include "policy/resolver.hpp"

namespace corvd::testing {

struct AgentReply {
  int status = 0;
  std::string body;
  http::Headers headers;
  boost::json::value json;  // null unless the body is JSON
  // The "error" member's message and code, or the result's first text.
  std::string ErrorMessage() const {
    if (!json.is_object() || !json.as_object().contains("error")) return {};
    return std::string(json.at("error").at("message").as_string());
  }
  int64_t ErrorCode() const {
    if (!json.is_object() || !json.as_object().contains("error")) return 0;
    return json.at("error").at("code").as_int64();
  }
  const boost::json::object* Result() const {
    if (!json.is_object() || !json.as_object().contains("result")) return nullptr;
    return &json.at("result").as_object();
  }
  std::string FirstText() const {
    auto* r = Result();
    if (!r || !r->contains("content") || r->at("content").as_array().empty()) return {};
    return std::string(r->at("content").as_array()[0].at("text").as_string());
  }
  std::string AllText() const {
    std::string out;
    if (auto* r = Result(); r && r->contains("content"))
      for (const auto& c : r->at("content").as_array()) out += std::string(c.at("text").as_string()) + "|";
    return out;
  }
  bool IsError() const {
    auto* r = Result();
    return r && r->contains("isError") && r->at("isError").as_bool();
  }
};

class RoadTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto made = audit::NewAuditEngine(&db_->Write(), (dir_ / "audit-spill.jsonl").string(), 1000,
                                      [](audit::Level, std::string_view, const audit::Attrs&) {});
    ASSERT_TRUE(made) << made.error().Message();
    audit_ = std::move(*made);
    auto [actx, stop] = base::WithCancel(base::Context::Background());
    stopAudit_ = stop;
    audit_->Start(actx);
    intercept_ = std::make_unique<intercept::InterceptionEngine>(&db_->Write(), std::chrono::seconds(30));
    auto keys = identity::NewCGPKeyStore((dir_ / "cgp.pem").string());
    ASSERT_TRUE(keys) << keys.error().Message();
    keys_ = std::move(*keys);
    gw_ = std::make_unique<gateway::Gateway>(gateway::Dependencies{
        .policy = policy_,
        .resolver = resolver_,
        .audit = audit_.get(),
        .intercept = intercept_.get(),
        .cgpKeys = keys_.get(),
        .database = *db_,
        .dbWrite = db_->Write(),
        .logger =
            [this](std::string_view line) {
              std::lock_guard lk(mu_);
              lines_.emplace_back(line);
            },
        .version = "1.0.0-test",
        .hub =
            [this](std::string m) {
              std::lock_guard lk(mu_);
              hub_.push_back(std::move(m));
              return true;
            },
        .logDir = (dir_ / "logs").string(),
        .settingsChanged = settings_,
    });
    AddServer("fx", "Fixture");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    auto st = gw_->Upstreams().setupServer(ctx, Fixture());
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    gw_.reset();
    stopAudit_();
    if (audit_) (void)audit_->Close();
    audit_.reset();
    StoreTest::TearDown();
  }

  static gateway::ServerConfig Fixture() {
    return {
        .ID = "fx", .Name = "Fixture", .Client = "claude", .Command = mcp::testing::FixtureServer(), .Args = {"stdio"}};
  }

  AgentReply Post(const std::string& body, const std::string& session = "s1", const std::string& pwd = "/work/p",
                  const base::Context* ctx = nullptr, const std::string& server = "fx",
                  const std::string& method = "POST") {
    auto req = http::NewRequest(method, "/agent/" + server, body);
    EXPECT_TRUE(req);
    req->SetParam("serverID", server);
    if (!session.empty()) req->headers.Set("X-CORVD-Session", session);
    if (!pwd.empty()) req->headers.Set("X-CORVD-PWD", pwd);
    if (ctx) req->SetContext(*ctx);
    http::ResponseRecorder w;
    gw_->Agents().ServeHTTP(w, *req);
    AgentReply r{w.status, w.body, w.headers, nullptr};
    if (auto v = base::json::Parse(w.body)) r.json = *v;
    return r;
  }
  AgentReply Initialize(const std::string& session = "s1", const std::string& pwd = "/work/p") {
    return Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                R"("capabilities":{},"clientInfo":{"name":"road-test","version":"1"}}})",
                session, pwd);
  }
  AgentReply Call(const std::string& tool, const std::string& argsJSON = "{}", const std::string& session = "s1",
                  const base::Context* ctx = nullptr) {
    return Post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                    argsJSON + "}}",
                session, "/work/p", ctx);
  }

  // The held call, once the engine holds one (empty after 10 s).
  std::string WaitHeld() {
    for (int i = 0; i < 1000; ++i) {
      auto held = intercept_->ListPending();
      if (!held.empty()) return held.front().Ref;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  // Waits until the audit log holds n rows; returns how many it holds.
  int64_t WaitAuditRows(int64_t n) {
    int64_t have = 0;
    for (int i = 0; i < 500; ++i) {
      have = Int("SELECT COUNT(*) FROM audit_log");
      if (have >= n) return have;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return have;
  }
  std::string AuditText(std::string_view column, std::string_view where = "1=1") {
    auto v = db::typed::One<std::string>(db_->Read(), ctx_,
                                         "SELECT COALESCE(" + std::string(column) + ",'<null>') FROM audit_log WHERE " +
                                             std::string(where) + " ORDER BY rowid DESC LIMIT 1");
    return v ? *v : "<no row>";
  }
  std::vector<std::string> Hub() {
    std::lock_guard lk(mu_);
    return hub_;
  }
  int HubCount(std::string_view type) {
    int n = 0;
    for (const auto& m : Hub())
      if (m.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) ++n;
    return n;
  }
  // The hub hears of a hold just after the hold is listed, so a count is waited for.
  int WaitHubCount(std::string_view type, int n) {
    int have = 0;
    for (int i = 0; i < 500 && (have = HubCount(type)) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return have;
  }
  std::string ServerLog() {
    std::ifstream f(dir_ / "logs" / "fx.log");
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

  policy::PolicyEngine policy_;
  policy::RulesetResolver resolver_;
  std::unique_ptr<audit::AuditEngine> audit_;
  base::CancelFunc stopAudit_;
  std::unique_ptr<intercept::InterceptionEngine> intercept_;
  std::unique_ptr<identity::CGPKeyStore> keys_;
  // What the REST handlers would tell the gateway after writing the settings.
  std::shared_ptr<gateway::SettingsChanged> settings_ = std::make_shared<gateway::SettingsChanged>();
  std::unique_ptr<gateway::Gateway> gw_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> hub_;
};

}  // namespace corvd::testing
