// Signed-in people as callers of the guard: one person is one caller however often it signs in
// or refreshes its token, for the approval streams it may hold and for the calls it may cancel.
#include <gtest/gtest.h>

#include <thread>

#include "guard_forwarder.hpp"
#include "guard_oauth_fixture.hpp"
#include "guard_session_upstream.hpp"

namespace corvd::testing {
namespace {

using namespace oauth_e2e;

// One account signed in once and refreshed 32 times holds 33 tokens, each streaming from an
// address of its own: together they get one person's places, and another person still finds one.
TEST_F(GuardOAuth, OnePersonsManyTokensShareItsApprovalStreams) {
  StartOAuth(kUnlimited);
  const std::string client = Register();
  auto first = Tokens(client, "github", "octo");
  std::vector<std::string> octo{std::string(first.at("access_token").as_string())};
  std::string refresh(first.at("refresh_token").as_string());
  for (int i = 0; i < 32; ++i) {
    auto r = Refresh(refresh, client);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = Parse(r.body);
    octo.emplace_back(v.at("access_token").as_string());
    refresh = std::string(v.at("refresh_token").as_string());
  }
  Forwarder fwd(port_, true);
  Fds streams;
  int open = 0, perPerson = 0;
  for (std::size_t i = 0; i < octo.size(); ++i) {
    const std::string jti(Claims(octo[i]).at("jti").as_string());
    streams.fds.push_back(OpenApprovalStream(fwd, "127.0.3." + std::to_string(i + 1), octo[i], jti));
    int status = StatusOn(streams.fds.back());
    open += status == 200;
    perPerson += status == 429;
  }
  EXPECT_EQ(open, 8);
  EXPECT_EQ(perPerson, 25);
  std::string quiet(Tokens(client, "github", "quiet").at("access_token").as_string());
  streams.fds.push_back(OpenApprovalStream(fwd, "127.0.4.1", quiet, std::string(Claims(quiet).at("jti").as_string())));
  EXPECT_EQ(StatusOn(streams.fds.back()), 200);
  EXPECT_EQ(Stop(), 0);
}

// A call in flight is its caller's to cancel with a refreshed token, and with the scheme
// spelled in another case or spaced otherwise; another person's token cancels nothing.
TEST_F(GuardOAuth, ARefreshedTokenCancelsItsOwnCallInFlight) {
  SessionUpstream s(up_);
  StartOAuth(kUnlimited);
  const std::string client = Register();
  auto tokens = Tokens(client, "github", "octo");
  const std::string access(tokens.at("access_token").as_string());
  Reply call;
  std::thread held([&] { call = AsBearer(access, ToolCall("echo", R"({"hold":true})", 7)); });
  ASSERT_TRUE(s.WaitHeld(1));
  const std::string up = s.HeldIDs().at(0);
  auto refreshed = Refresh(std::string(tokens.at("refresh_token").as_string()), client);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string fresh(Parse(refreshed.body).at("access_token").as_string());
  ASSERT_NE(fresh, access);
  const std::string other(Tokens(client, "github", "quiet").at("access_token").as_string());
  struct Case {
    std::string authorization;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"Bearer " + other, false},  {"Bearer " + fresh, true},         {"bearer " + fresh, true},
      {"BEARER   " + fresh, true}, {"Bearer\t" + fresh + "  ", true}, {"Bearer " + access, true},
  };
  std::size_t reached = 0;
  for (const auto& c : cases) {
    auto r = Post(CancelOf("7"), {{"Authorization", c.authorization}});
    EXPECT_EQ(r.status, 202) << c.authorization << ": " << r.body;
    reached += c.reaches;
    EXPECT_EQ(s.Cancelled(), std::vector<std::string>(reached, up)) << c.authorization;
  }
  s.Release();
  held.join();
  EXPECT_EQ(call.status, 200) << call.body;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
