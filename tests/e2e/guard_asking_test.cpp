// A tool that asks its caller, through `corvd guard`. In a caller's own upstream session (the
// official SDK client declaring sampling and elicitation, in front of the reference server, in
// plain and TLS mode) the server's questions and progress reach the caller and its answers the
// server, in moments. Within a session the guard keeps for a caller (whose initialize the guard
// made, declaring nothing to be asked) a question the server puts on a tools/call's stream is
// answered at once with an error (the call goes on and ends), and a relayed initialize to an
// upstream that keeps no sessions declares nothing to be asked.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "guard_everything.hpp"
#include "guard_session_upstream.hpp"
#include "guard_zaza_fixture.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

class GuardAsking : public GuardZAZA, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, GuardAsking, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(GuardAsking, AToolThatAsksItsCallerIsAskedAndAnswered) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything = StartEverything();
  ASSERT_TRUE(everything);
  Start(everything->url, kUnlimited, 0, GetParam());
  std::vector<std::pair<std::string, std::string>> env;
  if (!CA().empty()) env.emplace_back("NODE_EXTRA_CA_CERTS", CA());
  auto child = mcp::testing::Child::Start(
      {"node", mcp::testing::SourceDir() + "/tests/fixtures/guard/asking_client.mjs", URL("/")}, env);
  ASSERT_TRUE(child) << child.error().Message();
  struct Want {
    std::string tool, asked, text;
    int progress;
  };
  for (const Want& want : {Want{"trigger-sampling-request", "sampling/createMessage", "sampled by the caller", 0},
                           Want{"trigger-elicitation-request", "elicitation/create", "Elicited Caller", 0},
                           Want{"trigger-long-running-operation", "", "Long running operation completed", 3}}) {
    SCOPED_TRACE(want.tool);
    auto v = (*child)->NextJson(std::chrono::seconds(60));
    ASSERT_TRUE(v.is_object() && v.as_object().contains("tool")) << v << "\n" << (*child)->Stderr();
    EXPECT_EQ(v.at("tool").as_string(), want.tool);
    EXPECT_FALSE(v.as_object().contains("error")) << v;
    ASSERT_TRUE(v.as_object().contains("text")) << v;
    EXPECT_NE(std::string(v.at("text").as_string()).find(want.text), std::string::npos) << v;
    const auto& asked = v.at("asked").as_array();
    if (want.asked.empty()) {
      EXPECT_TRUE(asked.empty()) << v;
    } else {
      ASSERT_EQ(asked.size(), 1u) << v;
      EXPECT_EQ(asked[0].as_string(), want.asked);
    }
    EXPECT_EQ(v.at("progress").to_number<int>(), want.progress) << v;
    // Far from the guard's 30 s limit (the operation itself takes a second).
    EXPECT_LT(v.at("ms").to_number<int>(), 10000) << v;
  }
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

// An upstream that keeps sessions and asks the caller of every tools/call something on the
// call's event stream, then waits (10 s at most) for the answer and replies with what it got.
class AskingUpstream {
 public:
  explicit AskingUpstream(Recorder& up) : s_(up) {
    up.Set([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
  }
  std::vector<std::string> Answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    const auto* o = v.if_object();
    if (!o) return;
    if (o->contains("method") && o->at("method") == "initialize") {
      w.Header().Set("Mcp-Session-Id", "s-asking");
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(
          base::json::Marshal(json::object{{"jsonrpc", "2.0"}, {"id", o->at("id")}, {"result", json::object{}}}));
      return;
    }
    if (!o->contains("method")) {
      // The answer to the question.
      std::lock_guard lk(mu_);
      answers_.push_back(base::json::Marshal(v));
      cv_.notify_all();
      w.WriteHeader(202);
      return;
    }
    if (o->at("method") != "tools/call") {
      w.WriteHeader(202);
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write(
        "data: {\"jsonrpc\":\"2.0\",\"id\":\"srv-9\",\"method\":\"sampling/createMessage\",\"params\":{}}\n\n");
    (void)w.Flush();
    std::string got;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !answers_.empty(); });
      got = answers_.empty() ? "none" : answers_.back();
    }
    json::object reply{
        {"jsonrpc", "2.0"},
        {"id", o->at("id")},
        {"result", json::object{{"content", json::array{json::object{{"type", "text"}, {"text", got}}}}}}};
    (void)w.Write("data: " + base::json::Marshal(reply) + "\n\n");
  }
  Recorder& s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> answers_;
};

TEST_F(GuardZAZA, WithinAKeptSessionAQuestionIsAnsweredAtOnceWithAnError) {
  Recorder up;
  AskingUpstream asking(up);
  Start(up.URL(), kUnlimited);
  const std::string token = Token();
  // The guard answers the server's question itself (the upstream records that answer); nobody is
  // left waiting for the caller, who cannot be asked.
  auto r = Post(ToolCall("echo", "{}", 4),
                {{"Authorization", "Bearer " + token}, {"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("sampling/createMessage"), std::string::npos) << r.body;
  ASSERT_EQ(asking.Answers().size(), 1u);
  auto answer = Parse(asking.Answers()[0]);
  EXPECT_EQ(answer.at("id"), "srv-9");
  EXPECT_EQ(answer.at("error").at("code").to_number<int>(), -32601);
  EXPECT_EQ(answer.at("error").at("message").as_string(),
            "Corvendal Guard: this client cannot be asked within this call");
  // The call's reply (the upstream's text: the answer it got) under the caller's id.
  auto v = Parse(r.body);
  EXPECT_EQ(v.at("id"), 4) << r.body;
  EXPECT_NE(r.body.find("cannot be asked"), std::string::npos) << r.body;
  EXPECT_EQ(Stop(), 0);
}

// An upstream that keeps no sessions leaves a caller without one of its own: its relayed
// initialize goes up without the capabilities to be asked, the others kept.
TEST_F(Guard, ARelayedInitializeToASessionlessUpstreamDeclaresNothingToBeAsked) {
  Recorder up;
  Start(up.URL());
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":)"
      R"({"sampling":{},"elicitation":{},"roots":{"listChanged":true},"experimental":{"x":1}},)"
      R"("clientInfo":{"name":"c","version":"1"}}})";
  auto r = Post(init);
  EXPECT_EQ(r.status, 200) << r.body;
  std::optional<json::value> relayed;
  for (const auto& seen : up.Requests()) {
    auto v = Parse(seen.body);
    if (v.is_object() && v.at("id") == 1) relayed = v;
  }
  ASSERT_TRUE(relayed);
  const auto& caps = relayed->at("params").at("capabilities").as_object();
  EXPECT_FALSE(caps.contains("sampling"));
  EXPECT_FALSE(caps.contains("elicitation"));
  EXPECT_FALSE(caps.contains("roots"));
  EXPECT_EQ(caps.at("experimental").at("x"), 1);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
