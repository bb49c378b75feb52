// The bearer wrapper of remote upstreams: the token on every request, and the single step-up
// sign-in and retry that a 403 "insufficient_scope" challenge earns.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "team/request_wrappers.hpp"

using namespace corvd;

namespace {

// Answers from a queue (the last answer repeats) and records the bearer of each request.
class QueueSender : public mcp::RequestSender {
 public:
  struct Answer {
    int status;
    std::string challenge;
  };
  // The queue must hold at least one answer, since RoundTrip takes the front without looking.
  explicit QueueSender(std::deque<Answer> answers) : answers_(std::move(answers)) {}
  base::Result<mcp::HttpReply> RoundTrip(const base::Context&, const http::ClientRequest& req) override {
    std::lock_guard lk(mu_);
    bearers.emplace_back(req.headers.Get("Authorization"));
    // Copied before the pop, which would destroy it. With a queue of one, {403}, the first try and
    // the retry both get the 403; with {403, 200} the retry gets the 200 and so does every later
    // request.
    Answer a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    mcp::HttpReply r;
    r.status = a.status;
    if (!a.challenge.empty()) r.headers.Set("WWW-Authenticate", a.challenge);
    r.body = mcp::StringBody("{}");
    return r;
  }
  std::vector<std::string> bearers;

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
};

// A token that a step-up replaces; records the scopes each step-up asked for.
class SteppingProvider : public oauth::TokenProvider {
 public:
  explicit SteppingProvider(bool stepUpWorks) : works_(stepUpWorks) {}
  // The number counts successful step-ups: "t0" at first, "t1" after one. The bearer a request
  // carried therefore tells whether it went out before or after the sign-in.
  base::Result<oauth::Token> Token() override { return oauth::Token{.AccessToken = "t" + std::to_string(gen_)}; }
  base::Status StepUp(const base::Context&, const std::vector<std::string>& scopes) override {
    // Recorded before the outcome is decided, so a failed step-up counts as asked too.
    asked.push_back(scopes);
    if (!works_) return base::Fail("no browser");
    ++gen_;
    return base::Ok();
  }
  std::vector<std::vector<std::string>> asked;

 private:
  bool works_;
  int gen_ = 0;
};

// Runs each case through the transport with a scripted sender and provider. The bearers show how
// many requests went out and with which token; the recorded scopes show how many sign-ins were
// tried. Only a 403 whose challenge says insufficient_scope leads to a step-up: the same challenge
// on a 401 does not.
TEST(OAuthTransport, StepUpOnceAndRetryOncePerRequest) {
  const std::string insufficient = R"(Bearer error="insufficient_scope", scope="mcp:basic mcp:write")";
  struct Case {
    std::string name;
    std::deque<QueueSender::Answer> answers;
    bool stepUpWorks;
    int wantStatus;
    std::vector<std::string> wantBearers;
    std::size_t wantStepUps;
  } cases[] = {
      {"granted after the step-up", {{403, insufficient}, {200, ""}}, true, 200, {"Bearer t0", "Bearer t1"}, 1},
      {"still refused: no second step-up", {{403, insufficient}}, true, 403, {"Bearer t0", "Bearer t1"}, 1},
      {"a failed step-up returns the refusal", {{403, insufficient}}, false, 403, {"Bearer t0"}, 1},
      {"a 403 for another reason is left alone",
       {{403, R"(Bearer error="invalid_token")"}},
       true,
       403,
       {"Bearer t0"},
       0},
      {"a 403 without a challenge is left alone", {{403, ""}}, true, 403, {"Bearer t0"}, 0},
      {"a 401 is left alone", {{401, insufficient}}, true, 401, {"Bearer t0"}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sender and provider are new for each case, so bearers, scopes and token numbers start from
    // nothing.
    auto sender = std::make_shared<QueueSender>(c.answers);
    auto provider = std::make_shared<SteppingProvider>(c.stepUpWorks);
    team::OAuthTransport t(sender, provider);
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:1/mcp";
    req.body = R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})";
    auto reply = t.RoundTrip(base::Context::Background(), req);
    // A refusal by the upstream is still a reply with a status, not an error, even when the
    // step-up itself failed.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.wantStatus);
    EXPECT_EQ(sender->bearers, c.wantBearers);
    ASSERT_EQ(provider->asked.size(), c.wantStepUps);
    if (c.wantStepUps) {
      // The challenge's single scope text must arrive split at the space, in its order.
      EXPECT_EQ(provider->asked[0], (std::vector<std::string>{"mcp:basic", "mcp:write"}));
    }
    // The next request starts with its own single step-up again, never more.
    if (c.wantStatus == 403 && c.wantStepUps) {
      // The sender repeats its 403 and the provider has been asked once, so one more step-up makes
      // two. A transport that remembered the first would stay at one; one that looped would pass
      // two.
      auto again = t.RoundTrip(base::Context::Background(), req);
      ASSERT_TRUE(again);
      EXPECT_EQ(provider->asked.size(), 2u);
    }
  }
}

}  // namespace
