#include "llmproxy/proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/uuid.hpp"
#include "db/llm_call_lookups.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "llmproxy/records.hpp"
#include "support/store.hpp"

namespace corvd::llmproxy {
namespace {

// A stand-in for the three LLM APIs: records what reached it and answers with a script.
class FakeLLM {
 public:
  struct Seen {
    std::string method, path, query, body;
    http::Headers headers;
  };

  FakeLLM() {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      (void)r.LoadBody();
      {
        std::lock_guard lk(mu_);
        seen_.push_back({r.method, r.path, r.rawQuery, r.Body(), r.headers});
      }
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(first);
      (void)w.Flush();
      if (holdAfterFirst) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(5), [&] { return released_; });
      }
      (void)w.Write(rest);
    });
    port_ = server_->ListenTCP("127.0.0.1", 0)->port;
    origin = "http://127.0.0.1:" + std::to_string(port_);
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Seen Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  std::string origin;
  std::string first = "event: message_start\ndata: {}\n\n";
  std::string rest;
  bool holdAfterFirst = false;

 private:
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

class LLMProxyTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* env : {"CORVD_LLM_ANTHROPIC_ORIGIN", "CORVD_LLM_OPENAI_ORIGIN", "CORVD_LLM_GEMINI_ORIGIN"})
      ::setenv(env, fake_.origin.c_str(), 1);
    auto reader = std::make_shared<VaultReaderFunc>(
        [this](const base::Context&, const std::string& name) -> base::Result<std::string> {
          auto it = keys_.find(name);
          if (it == keys_.end()) return std::unexpected(base::Error("secrets: get \"" + name + "\": not found"));
          return it->second;
        });
    proxy_ = std::move(*LLMProxy::New(&db_->Write(), reader));
    port_ = *proxy_->Start();
  }
  void TearDown() override {
    proxy_.reset();
    for (const char* env : {"CORVD_LLM_ANTHROPIC_ORIGIN", "CORVD_LLM_OPENAI_ORIGIN", "CORVD_LLM_GEMINI_ORIGIN"})
      ::unsetenv(env);
    StoreTest::TearDown();
  }
  http::Response Send(const std::string& method, const std::string& target, std::string body = {},
                      http::Headers headers = {}) {
    http::Client c;
    http::ClientRequest req{method, "http://127.0.0.1:" + std::to_string(port_) + target, std::move(headers),
                            std::move(body)};
    auto r = c.Do(base::Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : http::Response{};
  }
  std::vector<db::LLMCall> Records() {
    proxy_->WaitRecords(std::chrono::seconds(5));
    auto rows = db::typed::Many<db::LLMCall>(
        db_->Write(), ctx_,
        "SELECT id, request_id, provider, model, messages_json, response_json, tool_use_ids_json, exec_session_id, "
        "created_at FROM llm_calls ORDER BY created_at");
    return rows ? *rows : std::vector<db::LLMCall>{};
  }

  FakeLLM fake_;
  std::map<std::string, std::string> keys_ = {
      {"anthropic-api-key", "sk-ant-SECRET"}, {"openai-api-key", "sk-oai"}, {"gemini-api-key", "gem-key"}};
  std::unique_ptr<LLMProxy> proxy_;
  uint16_t port_ = 0;
};

TEST_F(LLMProxyTest, RoutesPlacesKeysAndCutsPrefixes) {
  struct Row {
    std::string target;
    http::Headers headers;
    std::string wantPath, wantQuery, keyHeader, keyValue, version;
  };
  const std::vector<Row> rows = {
      {"/v1/messages", {}, "/v1/messages", "", "x-api-key", "sk-ant-SECRET", "2023-06-01"},
      {"/v1/messages",
       {{"anthropic-version", "2024-01-01"}, {"x-api-key", "agent"}},
       "/v1/messages",
       "",
       "x-api-key",
       "sk-ant-SECRET",
       "2024-01-01"},
      {"/openai/v1/chat/completions",
       {{"Authorization", "Bearer agent"}},
       "/v1/chat/completions",
       "",
       "Authorization",
       "Bearer sk-oai",
       ""},
      {"/openai", {}, "/", "", "Authorization", "Bearer sk-oai", ""},
      {"/gemini/v1beta/models/x:generateContent?key=agent&alt=sse",
       {},
       "/v1beta/models/x:generateContent",
       "alt=sse&key=gem-key",
       "",
       "",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto headers = row.headers;
    headers.Add("X-Forwarded-For", "10.9.9.9");
    auto r = Send("POST", row.target, "{\"model\":\"m\"}", headers);
    EXPECT_EQ(r.status, 200);
    auto seen = fake_.Last();
    EXPECT_EQ(seen.path, row.wantPath);
    EXPECT_EQ(seen.query, row.wantQuery);
    EXPECT_EQ(seen.body, "{\"model\":\"m\"}");
    EXPECT_EQ(seen.headers.Get("X-Forwarded-For"), "127.0.0.1");
    if (!row.keyHeader.empty()) {
      EXPECT_EQ(seen.headers.Values(row.keyHeader).size(), 1u);
      EXPECT_EQ(seen.headers.Get(row.keyHeader), row.keyValue);
    }
    EXPECT_EQ(seen.headers.Get("anthropic-version"), row.version);
  }
}

TEST_F(LLMProxyTest, RefusalsHaveTheirTexts) {
  auto r = Send("GET", "/v1/models");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "llmproxy: no provider for path /v1/models\n");

  keys_.erase("openai-api-key");
  r = Send("POST", "/openai/v1/chat/completions", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "llmproxy: API key not available for openai-api-key\n");

  r = Send("POST", "/v1/messages", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(Records().empty());

  ::setenv("CORVD_LLM_ANTHROPIC_ORIGIN", "http://127.0.0.1:1", 1);
  r = Send("POST", "/v1/messages", "{\"model\":\"claude\"}");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("llmproxy: upstream error: ")) << r.body;
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].response_json, "{}");
  EXPECT_EQ(recs[0].model, "claude");
}

TEST_F(LLMProxyTest, PathsThatLeaveTheProviderAreRefusedWithoutAConnection) {
  // A listener the agent would like the key sent to.
  std::atomic<int> accepted{0};
  http::ServerOptions o;
  o.acceptHook = [&](const http::PeerInfo&) -> std::optional<http::Response> {
    ++accepted;
    return std::nullopt;
  };
  http::Server elsewhere([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }, o);
  const std::string at = "@127.0.0.1:" + std::to_string(elsewhere.ListenTCP("127.0.0.1", 0)->port);
  const std::vector<std::string> targets = {
      "/openai" + at + "/v1/chat/completions",
      "/gemini" + at + "/v1beta/models/x:generateContent",
      "/v1/messages" + at + "/",
      "/openai%40127.0.0.1:1/v1",
      "/open%61i" + at + "/v1",
      "/openaiv1/chat/completions",
      "/v1/messagesx",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto r = Send("POST", target, "{}");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("llmproxy: path does not stay with the provider: ")) << r.body;
  }
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(fake_.Last().path, "");
  EXPECT_TRUE(Records().empty());
  // The prefix alone, or followed by "/", still goes to the provider.
  EXPECT_EQ(Send("POST", "/openai/v1/x%40y", "{}").status, 200);
  EXPECT_EQ(fake_.Last().path, "/v1/x@y");
}

TEST_F(LLMProxyTest, RefusesConnectionsOfOtherUsers) {
  if (::getuid() != 0 || !base::LookPath("setpriv")) GTEST_SKIP() << "needs root and setpriv to act as another user";
  base::ProcessOptions o;
  o.argv = {"setpriv",
            "--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            "curl",
            "-s",
            "-X",
            "POST",
            "http://127.0.0.1:" + std::to_string(port_) + "/v1/messages"};
  o.stdoutMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p);
  auto out = (*p)->Communicate();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "llmproxy: forbidden: connection from another user\n");
  EXPECT_TRUE(fake_.Last().path.empty());
}

TEST_F(LLMProxyTest, FirstStreamedEventReachesTheAgentBeforeTheAnswerEnds) {
  fake_.holdAfterFirst = true;
  fake_.rest = "event: message_stop\ndata: {}\n\n";
  http::Client c;
  http::ClientRequest req{"POST", "http://127.0.0.1:" + std::to_string(port_) + "/v1/messages", {}, "{}"};
  std::string got;
  bool firstBeforeRelease = false;
  auto st = c.Stream(
      base::Context::Background(), req, [](const http::Response&) { return true; },
      [&](std::string_view chunk) {
        if (got.empty()) firstBeforeRelease = std::string(chunk).find("message_start") != std::string::npos;
        got.append(chunk);
        fake_.Release();
        return true;
      });
  ASSERT_TRUE(st);
  EXPECT_TRUE(firstBeforeRelease);
  EXPECT_EQ(got, fake_.first + fake_.rest);
}

TEST_F(LLMProxyTest, RecordsToolUsesDigestsAndRedactsVaultValues) {
  const std::string args = "{\"command\":\"ls\"}";
  fake_.first =
      "event: content_block_start\n"
      "data: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_9\",\"name\":\"Bash\"}}\n\n"
      "event: content_block_delta\n"
      "data: "
      "{\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"command\\\":\\\"ls\\\"}\"}}\n\n"
      "event: content_block_stop\n"
      "data: {\"index\":0}\n\n"
      "event: echo\ndata: sk-ant-SECRET\n\n";
  proxy_->SetExecSession("0123456789abcdef0123456789abcdef");
  auto r = Send("POST", "/v1/messages", "{\"model\":\"claude-x\",\"messages\":\"key sk-oai here\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("sk-ant-SECRET"), std::string::npos);  // the agent gets the answer unchanged
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& rec = recs[0];
  EXPECT_EQ(rec.provider, "anthropic");
  EXPECT_EQ(rec.model, "claude-x");
  EXPECT_EQ(rec.messages_json, "{\"model\":\"claude-x\",\"messages\":\"key [REDACTED] here\"}");
  EXPECT_EQ(rec.response_json.find("sk-ant-SECRET"), std::string::npos);
  EXPECT_NE(rec.response_json.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(rec.tool_use_ids_json,
            "[{\"id\":\"toolu_9\",\"name\":\"Bash\",\"args_sha256\":\"sha256:" + base::Sha256Hex(args) + "\"}]");
  EXPECT_EQ(rec.exec_session_id.String, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(base::IsUUID(rec.id) && base::IsUUID(rec.request_id) && rec.id != rec.request_id);

  auto active = GetActiveToolUseIDForSession(ctx_, db_->Read(), "0123456789abcdef0123456789abcdef", "Bash");
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, "toolu_9");
  auto byId = GetLLMCallByToolUseID(ctx_, db_->Read(), "", "toolu_9");
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->id, rec.id);
}

TEST_F(LLMProxyTest, WithoutSessionRecordsNullAndBareGetIsEmpty) {
  fake_.first = "{}";
  auto r = Send("GET", "/openai/v1/models");
  EXPECT_EQ(r.status, 200);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].exec_session_id.Valid);
  EXPECT_EQ(recs[0].messages_json, "[]");
  EXPECT_EQ(recs[0].model, "");
  EXPECT_EQ(recs[0].tool_use_ids_json, "[]");
}

TEST_F(LLMProxyTest, LookupsFollowTheirRules) {
  ASSERT_TRUE(InsertLLMCall(ctx_, db_->Write(), "", "", "openai", "", "", "",
                            "[{\"id\":\"t1\",\"name\":\"read_file\"}]", std::nullopt));
  ASSERT_TRUE(InsertLLMCall(ctx_, db_->Write(), "", "", "openai", "", "", "",
                            "[{\"id\":\"t2\",\"name\":\"readXfile\"}]", std::string("s1")));
  // Without a session the record is still found by tool-use id, never by tool name.
  EXPECT_TRUE(GetLLMCallByToolUseID(ctx_, db_->Read(), "", "t1"));
  EXPECT_TRUE(db::IsNoRows(GetActiveToolUseIDForSession(ctx_, db_->Read(), "", "read_file").error()));
  // The underscore is literal.
  EXPECT_TRUE(db::IsNoRows(GetActiveToolUseIDForSession(ctx_, db_->Read(), "s1", "read_file").error()));
  EXPECT_TRUE(db::IsNoRows(GetLLMCallByToolUseID(ctx_, db_->Read(), "s1", "").error()));
  auto st = LLMProxy::New(nullptr, nullptr);
  EXPECT_EQ(st.error().Message(), "llmproxy: db must not be nil");
  st = LLMProxy::New(&db_->Write(), nullptr);
  EXPECT_EQ(st.error().Message(), "llmproxy: vaultReader must not be nil");
}

}  // namespace
}  // namespace corvd::llmproxy
