// The guard reads each upstream answer for what it says, in plain and TLS mode, anonymous and
// signed in, in front of stand-ins that keep sessions:
// - a method the upstream has no route for (an Express server's 404 "Cannot PUT /mcp") leaves the
//   session held and counted; an upstream that no longer knows a session (its 404, or the 400
//   "No valid session ID provided") gets a kept session replaced and its caller served, and a
//   caller's own session answered "not found" so that it starts anew;
// - an upstream that numbers its sessions anew after a restart never gets one caller into
//   another's session, nor another's cached result;
// - a rate limit's 429 goes to the caller it struck with its Retry-After and shrinks nothing; a
//   session limit is learnt only from a refusal that states it, and leaves signed-in callers a
//   place; one account takes only its share of the calls kept for signed-in callers;
// - a slow upstream is waited for as long as the guard is told, pausing nobody; an open that
//   took too long pauses nobody either;
// - a malformed initialize is a parse error without a parser's text, and an upstream's reason
//   for refusing an open reaches every caller.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "guard_four_callers.hpp"
#include "identity/cgp_keys.hpp"
#include "team/zaza_identity.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";
constexpr const char* kRead = R"({"jsonrpc":"2.0","id":2,"method":"note/read","params":{}})";

std::string Write(const std::string& text) {
  return R"({"jsonrpc":"2.0","id":3,"method":"note/write","params":{"text":")" + text + "\"}}";
}

class GuardAnswers : public GuardFourCallers {
 protected:
  // The guard alone, its callers made by the test.
  void BeginAlone(const std::string& upstream, std::vector<std::string> extra = {}) {
    upstream_ = upstream;
    Start(upstream, Merge(kUnlimited, extra), 0, GetParam());
  }
  std::string Base() const { return (GetParam() ? "https://localhost:" : "http://localhost:") + std::to_string(port_); }
  // A signed-in person's headers, calling from an address of its own.
  Caller Person(const std::string& who, const std::string& from) {
    http::Headers h = Bearer(PersonToken(home_, Base(), upstream_, who));
    h.Set("X-Forwarded-For", from);
    return {who, h};
  }
  // An anonymous caller at an address of its own, without a session until one is handed to it.
  static Caller Anonymous(const std::string& from) { return {"anonymous", {{"X-Forwarded-For", from}}}; }
  // The note a reply reads ("" for none, "error" for a reply without a result).
  static std::string NoteOf(const Reply& r) {
    auto m = MessageOf(r);
    if (!m.is_object() || !m.as_object().contains("result")) return "error";
    const auto& text = m.at("result").at("text");
    return text.is_string() ? std::string(text.as_string()) : std::string();
  }
  std::string upstream_;
};

INSTANTIATE_TEST_SUITE_P(Modes, GuardAnswers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// A PUT or PATCH in a session gets the upstream's 404 for a method it has no route for: the
// session stays the caller's own and counted against its address; a kept one stays too.
TEST_P(GuardAnswers, AMethodWithoutARouteLeavesTheSessionHeld) {
  SessionUpstream s;
  BeginAlone(s.up.URL(), {"--max-upstream-sessions-per-ip", "2"});
  Caller anon = Anonymous("10.7.0.1");
  Caller alice = Person("alice", "10.7.0.2");
  ASSERT_EQ(Send(anon, Write("anon-note")).status, 200);
  ASSERT_TRUE(anon.headers.Has("Mcp-Session-Id"));
  ASSERT_EQ(Send(alice, Write("alice-note")).status, 200);
  for (const std::string method : {"PUT", "PATCH"}) {
    for (Caller* c : {&anon, &alice}) {
      http::Headers h = c->headers;
      h.Set("Content-Type", "application/json");
      auto r = Call(port_, method, "/", h, kRead);
      EXPECT_EQ(r.status, 404) << method << " " << c->name;
      EXPECT_NE(r.body.find("Cannot " + method + " /mcp"), std::string::npos) << r.body;
    }
  }
  // Still each one's own, with what it holds.
  EXPECT_EQ(NoteOf(Send(anon, kRead)), "anon-note");
  EXPECT_EQ(NoteOf(Send(alice, kRead)), "alice-note");
  // And still counted: the address has room for one more, not two.
  Caller second = Anonymous("10.7.0.1"), third = Anonymous("10.7.0.1");
  EXPECT_EQ(Send(second, kRead).status, 200);
  EXPECT_EQ(Send(second, kRead).status, 200);  // named again: its own, not room to reclaim
  EXPECT_EQ(Send(third, kRead).status, 429);
  EXPECT_EQ(s.Live(), 3u);
  EXPECT_EQ(Stop(), 0);
}

// An upstream that forgot its sessions says so by 404 or by the 400 "No valid session ID
// provided": either way kept sessions are replaced and their callers served at once, and a
// caller's own session is answered "not found", so that its client opens another.
TEST_P(GuardAnswers, ASessionTheUpstreamNoLongerKnowsIsReplacedWhicheverWayItSaysSo) {
  SessionUpstream s;
  Begin(s.up.URL());
  for (int status : {404, 400}) {
    SCOPED_TRACE(status);
    for (auto& c : callers_) {
      c.headers.Del("Mcp-Session-Id");
      auto r = Send(c, Write(c.name + "-" + std::to_string(status)));
      ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    }
    s.AnswerUnknownWith(status);
    s.Forget();
    for (auto& c : callers_) {
      SCOPED_TRACE(c.name);
      auto r = Send(c, kRead);
      if (c.name == "anonymous") {
        ExpectError(r, 404, -32001, "Session not found");
        // Named again, it is no longer the caller's: its client starts anew and is served.
        EXPECT_EQ(Send(c, kRead).status, 404);
        c.headers.Del("Mcp-Session-Id");
        r = Send(c, kRead);
        EXPECT_FALSE(r.headers.Get("Mcp-Session-Id").empty());
      }
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(NoteOf(r), "") << "a new session holds no note: " << r.body;
    }
  }
  EXPECT_EQ(Stop(), 0);
}

// After a restart the upstream numbers its sessions from "s1" again: an id the guard's record
// gives one caller is never handed to a second, whether the guard opens the session or the
// caller's own initialize does; the holder of the old id hears that its session is unknown and
// never reaches the new one.
TEST_P(GuardAnswers, AnIDTheUpstreamHandsOutAgainGoesToNoSecondCaller) {
  SessionUpstream s;
  BeginAlone(s.up.URL());
  Caller holder = Anonymous("10.8.0.1");
  Caller alice = Person("alice", "10.8.0.2");
  ASSERT_EQ(Send(holder, Write("holder-private")).status, 200);
  ASSERT_EQ(holder.headers.Get("Mcp-Session-Id"), "s1");

  s.Restart();
  // The session the guard opens for alice is not the holder's old one.
  auto wrote = MessageOf(Send(alice, Write("alice-private")));
  EXPECT_EQ(wrote.at("result").at("previous"), nullptr) << wrote;
  auto old = Send(holder, kRead);
  EXPECT_EQ(old.status, 404) << old.body;
  EXPECT_EQ(old.body.find("alice-private"), std::string::npos) << old.body;

  // A caller's own initialize that gets an id another caller holds is refused, and served on its
  // next try; the one holding the id hears it is unknown.
  Caller first = Anonymous("10.8.0.3");
  ASSERT_EQ(Send(first, kInit).status, 200);
  ASSERT_EQ(first.headers.Get("Mcp-Session-Id"), "s3");
  ASSERT_EQ(Send(first, Write("first-private")).status, 200);
  s.Restart();
  // s1 is nobody's now; s2 is alice's kept one and s3 the first caller's.
  Caller free = Anonymous("10.8.0.4");
  ASSERT_EQ(Send(free, kInit).status, 200);
  EXPECT_EQ(free.headers.Get("Mcp-Session-Id"), "s1");
  Caller next = Anonymous("10.8.0.5");
  for (const std::string taken : {"s2", "s3"}) {
    auto r = Send(next, kInit);
    EXPECT_EQ(r.status, 503) << taken << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Retry-After"), "1");
    EXPECT_FALSE(r.headers.Has("Mcp-Session-Id")) << taken;
    EXPECT_NE(r.body.find("the upstream handed out a session id another caller holds"), std::string::npos) << r.body;
    EXPECT_EQ(s.Current(), taken);
  }
  ASSERT_EQ(Send(next, kInit).status, 200);
  EXPECT_EQ(next.headers.Get("Mcp-Session-Id"), "s4");
  ASSERT_EQ(Send(next, Write("next-private")).status, 200);
  // The first caller's s3 is unknown upstream now: it hears so, and reaches nobody's note.
  auto firstRead = Send(first, kRead);
  EXPECT_EQ(firstRead.status, 404) << firstRead.body;
  // Alice's kept session, unknown upstream too, is replaced: she is served, with no one's note.
  EXPECT_EQ(NoteOf(Send(alice, kRead)), "");
  EXPECT_EQ(NoteOf(Send(free, kRead)), "");
  EXPECT_EQ(NoteOf(Send(next, kRead)), "next-private");
  EXPECT_EQ(Stop(), 0);
}

// A result cached for a trusted gateway's first user is keyed by the guard's record of her
// session: once it idled out and the restarted upstream hands its id to the second user, she is
// answered by the upstream, never from the first user's entry.
TEST_P(GuardAnswers, ACachedResultFollowsTheGuardsRecordNotTheUpstreamsID) {
  SessionUpstream s;
  Begin(s.up.URL(), Merge(kUnlimited, {"--upstream-session-idle", "2s"}));
  const std::string readNote =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"read_note","arguments":{}}})";
  Caller userOne = callers_[3];
  ASSERT_EQ(userOne.name, "gateway");
  const std::string oneSession = s.Current();
  const int opened = s.Opened();
  ASSERT_EQ(Send(userOne, Write("user-one-private-note")).status, 200);
  EXPECT_EQ(TextOf(Send(userOne, readNote)), "user-one-private-note");
  EXPECT_EQ(Send(userOne, readNote).headers.Get("X-CORVD-Cache"), "hit");
  EXPECT_EQ(s.Opened(), opened) << "the first user's calls went in " << oneSession;

  // Every session idles out and is ended; the upstream restarts numbering just before hers.
  for (auto until = std::chrono::steady_clock::now() + 40s; s.Live() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s.Live(), 0u);
  s.Restart();
  for (int i = 1; "s" + std::to_string(i) != oneSession; ++i) {
    Caller filler = Anonymous("10.9.9." + std::to_string(i));
    ASSERT_EQ(Send(filler, kRead).status, 200);
  }
  auto gate = identity::NewCGPKeyStore(*gateKeys_ / "gate.pem");
  ASSERT_TRUE(gate);
  Caller userTwo{"gateway", Bearer(Token({{"X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard")}}))};
  ASSERT_EQ(s.Current(), oneSession) << "the second user's session has the first one's id";
  auto two = Send(userTwo, readNote);
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_FALSE(two.headers.Has("X-CORVD-Cache"));
  EXPECT_EQ(TextOf(two), "none");
  EXPECT_EQ(two.body.find("user-one-private-note"), std::string::npos) << two.body;
  EXPECT_EQ(Stop(), 0);
}

// An upstream's rate limit: every caller it struck reads 429 with its Retry-After, the guard
// learns no session limit from it, and once it has passed every new caller is served.
TEST_P(GuardAnswers, ARateLimitGoesToTheCallerItStruckAndShrinksNothing) {
  SessionUpstream s;
  BeginAlone(s.up.URL());
  Caller held = Anonymous("10.10.0.1");
  ASSERT_EQ(Send(held, kRead).status, 200);
  Caller alice = Person("alice", "10.10.0.2");
  ASSERT_EQ(Send(alice, kRead).status, 200);
  s.LimitRate(true);
  std::vector<Caller> struck = {held, alice, Person("bob", "10.10.0.3")};
  for (int i = 0; i < 8; ++i) struck.push_back(Anonymous("10.10.1." + std::to_string(i)));
  for (auto& c : struck) {
    SCOPED_TRACE(c.name);
    for (const std::string& body : {std::string(kRead), ToolCall("echo", "{}", 4)}) {
      auto r = Send(c, body);
      EXPECT_EQ(r.status, 429) << body << ": " << r.body;
      EXPECT_EQ(r.headers.Get("Retry-After"), "7") << body;
      EXPECT_NE(r.body.find("Too many requests"), std::string::npos) << body << ": " << r.body;
    }
  }
  s.LimitRate(false);
  std::vector<Caller> fresh = {Person("carol", "10.10.2.1"), Person("dave", "10.10.2.2")};
  for (int i = 0; i < 12; ++i) fresh.push_back(Anonymous("10.10.3." + std::to_string(i)));
  for (auto& c : fresh) {
    auto r = Send(c, kRead);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
  }
  EXPECT_EQ(Send(held, kRead).status, 200);
  EXPECT_EQ(Send(alice, kRead).status, 200);
  EXPECT_EQ(Stop(), 0);
}

// A refusal that states the upstream's session limit, while the guard holds sessions, is learnt:
// anonymous callers keep within three quarters of it, and signed-in callers still get a place,
// anonymous sessions past their share giving way, unclaimed or not.
TEST_P(GuardAnswers, ALearntSessionLimitLeavesSignedInCallersAPlace) {
  SessionUpstream s;
  s.LimitSessions(8);
  BeginAlone(s.up.URL());
  std::vector<Caller> anonymous;
  Reply refusal;
  for (int i = 0; i < 9; ++i) {
    anonymous.push_back(Anonymous("10.11.0." + std::to_string(i)));
    auto r = Send(anonymous.back(), kRead);
    if (r.status != 200) {
      refusal = r;
      break;
    }
    // The caller names its session again: it is claimed.
    EXPECT_EQ(Send(anonymous.back(), kRead).status, 200);
  }
  EXPECT_EQ(refusal.status, 503) << refusal.body;
  EXPECT_NE(refusal.body.find("server has 8 live sessions, its limit"), std::string::npos) << refusal.body;
  EXPECT_EQ(s.Live(), 8u);
  // Learnt: the next anonymous caller is refused by the guard, and nothing reaches the upstream.
  const int opened = s.Opened();
  Caller late = Anonymous("10.11.1.1");
  auto own = Send(late, kRead);
  EXPECT_EQ(own.status, 503) << own.body;
  EXPECT_NE(own.body.find("Corvendal Guard: "), std::string::npos) << own.body;
  EXPECT_NE(own.body.find(" upstream sessions, "), std::string::npos) << own.body;
  EXPECT_EQ(s.Opened(), opened);
  for (const std::string who : {"alice", "bob"}) {
    Caller person = Person(who, "10.11.2.1");
    auto r = Send(person, Write(who));
    EXPECT_EQ(r.status, 200) << who << ": " << r.body;
  }
  EXPECT_LE(s.Live(), 8u);
  EXPECT_EQ(Stop(), 0);
}

// One signed-in account takes a quarter of the calls kept for signed-in callers: with every
// other place held, another person is still served.
TEST_P(GuardAnswers, OneAccountTakesItsShareOfTheCallsKeptForSignedInCallers) {
  SessionUpstream s;
  // 16 call places, the last 4 kept for signed-in callers, one of them an account's.
  BeginAlone(s.up.URL(), {"--max-calls", "16"});
  const std::string hold = ToolCall("echo", R"({"hold":true})", 5);
  std::vector<std::future<Reply>> calls;
  std::vector<Caller> anonymous;
  for (int i = 0; i < 12; ++i) anonymous.push_back(Anonymous("10.12.0." + std::to_string(i)));
  for (int i = 0; i < 12; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return Send(anonymous[i], hold); }));
  ASSERT_TRUE(s.WaitHeld(12));
  Caller alice = Person("alice", "10.12.1.1");
  calls.push_back(std::async(std::launch::async, [&] { return Send(alice, hold); }));
  ASSERT_TRUE(s.WaitHeld(13));
  Caller aliceAgain = Person("alice", "10.12.1.2");
  auto refused = Send(aliceAgain, kRead);
  ExpectError(refused, 503, -32009, "Corvendal Guard: too many calls in flight; try again later");
  Caller bob = Person("bob", "10.12.1.3");
  auto served = Send(bob, kRead);
  EXPECT_EQ(served.status, 200) << served.body;
  s.Release();
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_EQ(Stop(), 0);
}

// An upstream slow to open a session is waited for, up to the guard's bound, and pauses no other
// caller; an open past the bound is refused with why, and pauses nobody either.
TEST_P(GuardAnswers, ASlowUpstreamIsWaitedForAndPausesNobody) {
  SessionUpstream s;
  BeginAlone(s.up.URL(), {"--upstream-open-timeout", "20s"});
  Caller early = Anonymous("10.13.0.1");
  ASSERT_EQ(Send(early, Write("early")).status, 200);
  s.SlowOpens(3s);
  Caller alice = Person("alice", "10.13.0.2");
  auto slow = std::async(std::launch::async, [&] { return Send(alice, Write("alice")); });
  std::this_thread::sleep_for(200ms);  // alice's open is under way
  EXPECT_EQ(NoteOf(Send(early, kRead)), "early");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the caller in its own session was not held up";
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(Stop(), 0);

  BeginAlone(s.up.URL(), {"--upstream-open-timeout", "1s"});
  Caller late = Anonymous("10.13.1.1");
  auto r = Send(late, kRead);
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_NE(r.body.find("the upstream could not open a session; try again later: it did not answer within 1 s"),
            std::string::npos)
      << r.body;
  // Once the upstream answers in time, the next caller is served at once: no pause.
  s.SlowOpens(0ms);
  Caller next = Anonymous("10.13.1.2");
  EXPECT_EQ(Send(next, kRead).status, 200);
  EXPECT_EQ(Stop(), 0);
}

// A malformed initialize is a parse error, without what a parser made of it; an upstream that
// refuses every open says why, and every caller reads it: anonymous, signed in, ZAZA, and a
// caller's own initialize as it came.
TEST_P(GuardAnswers, RefusalsSayWhy) {
  SessionUpstream s;
  BeginAlone(s.up.URL());
  for (const std::string params : {"", R"(,"params":"x")", R"(,"params":{"_zaza":7})"}) {
    auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}");
    ExpectError(r, 400, -32700, "Parse error");
    EXPECT_EQ(r.body.find("zaza:"), std::string::npos) << r.body;
  }
  const std::string why = R"(server "fx" did not start: exit status 1; see corvd logs fx)";
  s.FailOpensWith(503, why);
  const std::string quoted = base::json::Marshal(json::value(why));
  const std::string told = quoted.substr(1, quoted.size() - 2);
  Caller anon = Anonymous("10.14.0.1");
  Caller alice = Person("alice", "10.14.0.2");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second within the pause
    for (const Reply& r : {Send(anon, kRead), Send(alice, Request("tools/list", "{}")),
                           Post(kZAZAInit, {{"X-Forwarded-For", "10.14.0.3"}})}) {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.body.find("could not open a session; try again later: status 503: " + told), std::string::npos)
          << r.body;
    }
  }
  Caller own = Anonymous("10.14.0.4");
  auto relayed = Send(own, kInit);
  EXPECT_EQ(relayed.status, 503);
  EXPECT_EQ(relayed.body, why + "\n");
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
