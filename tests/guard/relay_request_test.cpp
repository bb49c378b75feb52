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

// What an upstream's answer says, read for that alone: a session unknown (its 404, or a 400 that
// says no valid session was given), a session limit (a refusal that speaks of sessions and a
// limit), and the reason to pass on.
TEST(UpstreamAnswers, EachIsReadForWhatItSays) {
  struct Case {
    int status;
    std::string body;
    bool unknown, limit;
    std::string reason;
  };
  const std::string noSession =
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})";
  const std::vector<Case> cases = {
      {404, "<pre>Cannot POST /mcp</pre>", true, false, "<pre>Cannot POST /mcp</pre>"},
      {400, noSession, true, false, "Bad Request: No valid session ID provided"},
      {400, "Bad Request: No valid session ID provided", true, false, "Bad Request: No valid session ID provided"},
      {400, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Bad Request"},"id":null})", false, false,
       "Bad Request"},
      {429, "Too many requests, please try again later.", false, false, "Too many requests, please try again later."},
      {503,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"server \"fx\" has 32 live sessions of remote callers, their limit; end one"}})",
       false, true, R"(server "fx" has 32 live sessions of remote callers, their limit; end one)"},
      {429, R"({"error":"too many sessions"})", false, true, "too many sessions"},
      {503, "server \"fx\" did not start: exit status 1; see corvd logs fx\nmore", false, false,
       R"(server "fx" did not start: exit status 1; see corvd logs fx)"},
      {500, "session limit", false, false, "session limit"},
      {503, "", false, false, ""},
      {503, "\x01\x02 line\x7f", false, false, "line"},
      {503, "[1,2]", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(SaysSessionUnknown(c.status, c.body), c.unknown);
    EXPECT_EQ(StatesSessionLimit(c.status, c.body), c.limit);
    EXPECT_EQ(RefusalReason(c.body), c.reason);
  }
  // A reason is short, and never ends in part of a character.
  EXPECT_EQ(RefusalReason(std::string(600, 'a') + "\xc3\xa9").size(), 512u);
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(RefusalReason("a" + accents).size(), 511u);   // a lead byte cut from its second
  EXPECT_EQ(RefusalReason("aa" + accents).size(), 512u);  // whole characters up to the cut
  for (const char* m : {"POST", "GET", "DELETE"}) EXPECT_TRUE(IsSessionMethod(m));
  for (const char* m : {"PUT", "PATCH", "OPTIONS", "HEAD", "post"}) EXPECT_FALSE(IsSessionMethod(m));
}

}  // namespace
}  // namespace corvd::guard
