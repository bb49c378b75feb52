#include "guard/relay_request.hpp"

#include <gtest/gtest.h>

namespace corvd::guard {
namespace {

// What the upstream reads of client addresses: the caller's own word never, a trusted proxy's
// as it said it, with the proxy after it.
TEST(RelayHeaders, ClientAddressesOnlyAsTheGuardKnowsThem) {
  const http::Headers sent{{"X-Forwarded-For", "6.6.6.6"},
                           {"X-Real-IP", "6.6.6.6"},
                           {"Forwarded", "for=6.6.6.6"},
                           {"True-Client-IP", "6.6.6.6"},
                           {"CF-Connecting-IP", "6.6.6.6"},
                           {"x-client-ip", "6.6.6.6"},
                           {"X-Originating-IP", "6.6.6.6"},
                           {"Accept", "application/json"},
                           {"Authorization", "Bearer theirs"},
                           {"Last-Event-ID", "7"},
                           {"Connection", "keep-alive, X-Private"},
                           {"X-Private", "hop"}};
  struct Case {
    std::string remoteAddr;  // as the client-address middleware left it
    std::string peerIP;
    bool ownSession;
    std::string wantXFF;
    bool othersKept;
  };
  const std::vector<Case> cases = {
      // A peer that no trusted proxy is: its headers are its own word, dropped.
      {"203.0.113.9:4711", "203.0.113.9", false, "203.0.113.9", false},
      {"[2001:db8::5]:4711", "2001:db8::5", true, "2001:db8::5", false},
      // A trusted proxy named the client (the address has no port): its chain goes on.
      {"6.6.6.6", "127.0.0.1", true, "6.6.6.6, 127.0.0.1", true},
  };
  for (const auto& c : cases) {
    auto req = http::NewRequest("POST", "/");
    ASSERT_TRUE(req);
    req->headers = sent;
    req->peer.remoteAddr = c.remoteAddr;
    req->peer.remoteIP = c.peerIP;
    auto out = RelayHeaders(
        *req, [](std::string_view a) { return a == "Bearer mine"; }, c.ownSession);
    EXPECT_EQ(out.Values("X-Forwarded-For").size(), 1u) << c.remoteAddr;
    EXPECT_EQ(out.Get("X-Forwarded-For"), c.wantXFF) << c.remoteAddr;
    for (const std::string h :
         {"X-Real-IP", "Forwarded", "True-Client-IP", "CF-Connecting-IP", "X-Client-IP", "X-Originating-IP"})
      EXPECT_EQ(out.Has(h), c.othersKept) << c.remoteAddr << " " << h;
    EXPECT_EQ(out.Get("Accept"), "application/json");
    EXPECT_EQ(out.Get("Authorization"), "Bearer theirs");
    EXPECT_EQ(out.Has("Last-Event-ID"), c.ownSession);
    EXPECT_FALSE(out.Has("Connection"));
    EXPECT_FALSE(out.Has("X-Private"));
  }
  auto req = http::NewRequest("POST", "/");
  ASSERT_TRUE(req);
  req->headers.Set("Authorization", "Bearer mine");
  req->peer.remoteAddr = "203.0.113.9:1";
  EXPECT_FALSE(RelayHeaders(
                   *req, [](std::string_view a) { return a == "Bearer mine"; }, false)
                   .Has("Authorization"));
}

// The operator's parameters come first and are never repeated or overridden by the caller's,
// however the caller writes the name.
TEST(RelayQuery, TheOperatorsNamesAreTheOperatorsAlone) {
  struct Case {
    std::string operatorQuery, callerQuery, want;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"", "a=1&&b=2", "a=1&&b=2"},
      {"profile=ro", "", "profile=ro"},
      {"profile=ro", "profile=admin", "profile=ro"},
      {"profile=ro", "x=1&profile=admin&y=2", "profile=ro&x=1&y=2"},
      {"profile=ro", "pro%66ile=admin", "profile=ro"},
      {"profile=ro", "x=1;profile=admin", "profile=ro"},
      {"profile=ro", "profile", "profile=ro"},
      {"a+b=1", "a%20b=2&a b=3&c=4", "a+b=1&c=4"},
      {"profile=ro;team=x", "team=y&other=z", "profile=ro;team=x&other=z"},
      {"profile=ro", "Profile=admin", "profile=ro&Profile=admin"},
      // Names longer than a string keeps in place (read from the heap).
      {"an_operator_parameter_of_some_length=1", "an_operator_parameter_of_some_length=2&x_caller_name_also_long=1",
       "an_operator_parameter_of_some_length=1&x_caller_name_also_long=1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RelayQuery(c.operatorQuery, c.callerQuery), c.want) << c.operatorQuery << " | " << c.callerQuery;
}

}  // namespace
}  // namespace corvd::guard
