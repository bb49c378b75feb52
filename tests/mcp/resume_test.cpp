// Our streamable HTTP client against a server that closes its event streams early: a call's
// reply stream is resumed with GET and Last-Event-ID after the retry time, under the caller's
// Context; the standalone GET stream is reopened, with back-off, and given up when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "fixtures/mcp/closing_server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/client.hpp"
#include "mcp/streamable_client.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using fixture::ClosingOptions;
using fixture::ClosingServer;
using fixture::SeenRequest;

// The closing server on 127.0.0.1 in this process.
struct ClosingHost {
  // Port 0 lets the system pick a free port, which is then read back for the url. If listening
  // fails, url stays empty and the client cannot connect.
  explicit ClosingHost(ClosingOptions o = {}) : server(o) {
    server.Mount(router, "/mcp");
    http = std::make_unique<http::Server>(router.AsHandler());
    if (auto l = http->ListenTCP("127.0.0.1", 0)) url = "http://127.0.0.1:" + std::to_string(l->port) + "/mcp";
  }
  // Runs before the members are destroyed, so the router and the closing server still exist while
  // open requests wind down.
  ~ClosingHost() { (void)http->Shutdown(5s); }

  ClosingServer server;
  http::Router router;
  std::unique_ptr<http::Server> http;
  std::string url;
};

// Only the context is kept; its cancel function is dropped, so the deadline is what ends it.
base::Context Deadline(std::chrono::milliseconds d = 20s) {
  return base::WithTimeout(base::Context::Background(), d).first;
}

// A client with the notifications/message data it receives.
struct Connected {
  // The notification handler is set before Initialize, so a message that arrives as soon as the
  // session is up is recorded too.
  explicit Connected(const std::string& url, StreamableHTTPClientOptions o = {}) {
    o.url = url;
    auto t = StreamableHTTPClientTransport::Create(std::move(o));
    client = std::make_unique<Client>(std::move(*t));
    client->OnNotification([this](const Notification& n) {
      if (n.method != "notifications/message") return;
      std::lock_guard lk(mu);
      messages.emplace_back(n.params->at("data").as_string());
    });
    auto init = client->Initialize(Deadline(), {"resume-test", "1"});
    EXPECT_TRUE(init) << init.error().Message();
  }
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu);
    return messages;
  }
  // Gives the first text of the reply, "" when the reply has no text, or the call's error
  // unchanged.
  base::Result<std::string> Say(json::object args, const base::Context& ctx = Deadline()) {
    auto r = client->CallTool(ctx, CallToolRequest::Make("say", std::move(args)));
    if (!r) return std::unexpected(r.error());
    auto t = r->Texts();
    return t.empty() ? std::string() : t[0];
  }

  // Before the client, which may still deliver while it closes.
  std::mutex mu;
  std::vector<std::string> messages;
  std::unique_ptr<Client> client;
};

// Keeps arrival order and skips GETs without a Last-Event-ID, such as the first opening of the
// standalone stream.
std::vector<std::string> ResumeIds(const std::vector<SeenRequest>& gets) {
  std::vector<std::string> out;
  for (const auto& g : gets)
    if (!g.lastEventId.empty()) out.push_back(g.lastEventId);
  return out;
}

// Waits for n notifications/cancelled to have arrived.
bool WaitCancelled(const ClosingServer& server, long n) {
  return server.WaitFor([n](const std::vector<SeenRequest>& seen) {
    return std::ranges::count_if(seen, [](const auto& s) { return s.rpcMethod == "notifications/cancelled"; }) >= n;
  });
}

// The pointer leads into seen, so the caller must keep that vector alive; passing a temporary
// would leave it dangling.
const SeenRequest* FirstCall(const std::vector<SeenRequest>& seen) {
  for (const auto& r : seen)
    if (r.rpcMethod == "tools/call") return &r;
  return nullptr;
}

// One point at which the server cuts the reply stream, and the resuming GETs expected from it.
struct CutCase {
  const char* name;
  ClosingOptions options;
  json::object args;
  std::vector<std::string> resumedFrom;  // the Last-Event-ID of each resuming GET
};

// A stream's events are numbered from the priming event: 1-0 is the priming event, 1-1 and 1-2 are
// messages, then comes the reply. A cut between the events therefore resumes from 1-1 and still
// has 1-2 and the reply to fetch, while a cut after the reply needs no GET at all.
TEST(Resume, AReplyStreamClosedAtEachPointIsResumedWhereItStopped) {
  ClosingOptions noData;
  noData.primingWithoutData = true;
  const CutCase cases[] = {
      {"after the priming event", {}, {{"cut", "after-priming"}}, {"1-0"}},
      {"between two events", {}, {{"cut", "between-events"}}, {"1-1"}},
      {"before the reply", {}, {{"cut", "before-reply"}}, {"1-2"}},
      {"after the reply", {}, {{"cut", "after-reply"}}, {}},
      {"priming event without a data line", noData, {{"cut", "after-priming"}}, {"1-0"}},
      // Each resumed stream closes again after one event: the next GET starts from there.
      {"again and again", {}, {{"cut", "after-priming"}, {"each", 1}}, {"1-0", "1-1", "1-2"}},
  };
  for (const auto& c : cases) {
    // A new server and client for each case, so the stream numbers start at 1 again and no earlier
    // GETs are counted.
    ClosingHost host(c.options);
    Connected conn(host.url);
    json::object args = c.args;
    args["text"] = "hello";
    auto got = conn.Say(args);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, "hello") << c.name;
    // Every event once, in order: none lost, none repeated.
    EXPECT_EQ(conn.Messages(), (std::vector<std::string>{"1-1", "1-2"})) << c.name;
    EXPECT_EQ(ResumeIds(host.server.Gets()), c.resumedFrom) << c.name;
    // Covers the standalone GET as well as the resuming ones: each must carry the session id.
    for (const auto& g : host.server.Gets()) EXPECT_EQ(g.sessionId, "closing-session") << c.name;
  }
}

TEST(Resume, TheClientWaitsTheRetryTimeOrItsOwnDefault) {
  struct WaitCase {
    std::optional<int> retryMs;
    std::chrono::milliseconds fallback;
    std::chrono::milliseconds atLeast;
  };
  // The first case sets a retry of 300 ms against a fallback of 10 ms, so a client using its own
  // delay would come back too early. The second sends no retry field, which leaves the 250 ms
  // fallback.
  for (const auto& c : {WaitCase{300, 10ms, 300ms}, WaitCase{std::nullopt, 250ms, 250ms}}) {
    ClosingOptions o;
    o.retryMs = c.retryMs;
    ClosingHost host(o);
    Connected conn(host.url, {.reconnectDelay = c.fallback});
    auto got = conn.Say({{"cut", "after-priming"}, {"text", "later"}});
    ASSERT_TRUE(got) << got.error().Message();
    // Held in a local because FirstCall returns a pointer into it.
    auto seen = host.server.Requests();
    const SeenRequest* call = FirstCall(seen);
    ASSERT_TRUE(call);
    auto gets = host.server.Gets();
    ASSERT_EQ(ResumeIds(gets).size(), 1u);
    // Measured between arrivals at the server, from the call's POST to the resuming GET, so it
    // also includes the time until the stream was cut.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(gets.back().at - call->at);
    EXPECT_GE(waited, c.atLeast) << (c.retryMs ? "retry field" : "default");
    // The upper bound is loose on purpose of a slow machine; the lower one is the real check.
    EXPECT_LT(waited, c.atLeast + 10s);
  }
}

TEST(Resume, TheCallersDeadlineAndCancellationBoundTheWaitAndTheServerIsTold) {
  ClosingHost host;
  Connected conn(host.url);
  auto start = std::chrono::steady_clock::now();
  // With hold the reply does not come, so the 400 ms deadline has to end the call, by which time
  // the stream has been resumed once.
  auto r = conn.Say({{"hold", true}}, Deadline(400ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::DeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(ResumeIds(host.server.Gets()), std::vector<std::string>{"1-0"});
  EXPECT_TRUE(WaitCancelled(host.server, 1));
  EXPECT_EQ(host.server.CancelledIds(), std::vector<std::string>{"2"});  // initialize was 1

  // Cancelled from elsewhere while the resumed stream is open.
  auto [ctx, cancel] = base::WithCancel(Deadline());
  // Runs beside the call because Say blocks until the cancellation reaches it.
  std::thread canceller([&, cancel = cancel] {
    host.server.WaitFor([](const std::vector<SeenRequest>& seen) {
      // The first call already left one resuming GET, so the second one belongs to this call.
      // Waiting for it makes the cancellation hit the resumed stream and not the original POST.
      return std::ranges::count_if(seen, [](const auto& s) { return !s.lastEventId.empty(); }) == 2;
    });
    cancel();
  });
  auto c = conn.Say({{"hold", true}}, ctx);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Kind(), base::ErrorKind::Canceled);
  EXPECT_TRUE(WaitCancelled(host.server, 2));
  // Request ids go on counting: initialize was 1, the timed-out call 2 and this one 3.
  EXPECT_EQ(host.server.CancelledIds().back(), "3");
}

TEST(Resume, AStreamWithoutIdsCannotBeResumedAndTheCallFailsAsBefore) {
  ClosingOptions o;
  // Without event ids the client has nothing to send as Last-Event-ID, so the cut ends the call
  // with an error instead of a resuming GET.
  o.ids = false;
  ClosingHost host(o);
  Connected conn(host.url);
  auto r = conn.Say({{"cut", "before-reply"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "event stream ended before the reply");
  EXPECT_TRUE(ResumeIds(host.server.Gets()).empty());
}

// Three calls run at once on one client while the standalone stream is also being reopened, so a
// last id shared between streams would show up as a wrong resume or a wrong text.
TEST(Resume, IdsAreKeptPerStream) {
  ClosingOptions o;
  o.get = ClosingOptions::Get::Poll;
  ClosingHost host(o);
  Connected conn(host.url);
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      // Closing after each single event forces three resumes per call, from 0, 1 and 2.
      auto r = conn.Say({{"cut", "after-priming"}, {"each", 1}, {"text", std::to_string(i)}});
      if (r && *r == std::to_string(i)) ++good;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good, 3);
  // Each call's stream resumed from its own ids, in its own order, whatever the others (and
  // the standalone stream) did meanwhile.
  std::map<std::string, std::vector<int>> byStream;
  // Splits at the last dash: "2-1" is stream "2", event 1. Ids of the standalone stream, such as
  // "g-1", land under "g" and are not compared.
  for (const auto& id : ResumeIds(host.server.Gets())) {
    auto dash = id.rfind('-');
    byStream[id.substr(0, dash)].push_back(std::stoi(id.substr(dash + 1)));
  }
  for (const char* k : {"1", "2", "3"}) EXPECT_EQ(byStream[k], (std::vector<int>{0, 1, 2})) << "stream " << k;
  auto msgs = conn.Messages();
  for (const char* k : {"1", "2", "3"}) {
    EXPECT_EQ(std::ranges::count(msgs, std::string(k) + "-1"), 1) << k;
    EXPECT_EQ(std::ranges::count(msgs, std::string(k) + "-2"), 1) << k;
  }
}

TEST(Resume, TheStandaloneStreamIsReopenedFromItsLastId) {
  ClosingOptions o;
  o.get = ClosingOptions::Get::Poll;
  ClosingHost host(o);
  Connected conn(host.url);
  // Four GETs are the first opening and three reopenings. The fourth carries g-3, so the third
  // event has reached the client by then.
  ASSERT_TRUE(host.server.WaitFor([](const std::vector<SeenRequest>& seen) {
    return std::ranges::count_if(seen, [](const auto& s) { return s.httpMethod == "GET"; }) >= 4;
  }));
  auto gets = host.server.Gets();
  std::vector<std::string> from;
  // Only the first four are compared, because the client may have reopened the stream again
  // meanwhile. The first has no id, as nothing had been received yet.
  for (std::size_t i = 0; i < 4; ++i) from.push_back(gets[i].lastEventId);
  EXPECT_EQ(from, (std::vector<std::string>{"", "g-1", "g-2", "g-3"}));
  auto msgs = conn.Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(msgs.begin(), msgs.begin() + 3), (std::vector<std::string>{"g-1", "g-2", "g-3"}));
  // Each reopening waited the stream's retry time.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(gets[i].at - gets[i - 1].at, 20ms);
}

TEST(Resume, A405IsNeverAskedAgainAndFailuresGiveUpOnceWithBackOff) {
  {
    ClosingHost host;  // answers the GET with 405
    Connected conn(host.url, {.reconnectDelay = 10ms});
    // Long enough for many 10 ms delays, so a client that retried after a 405 would have sent more
    // than one GET.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.server.Gets().size(), 1u);
  }
  ClosingOptions o;
  o.get = ClosingOptions::Get::Fail;
  ClosingHost host(o);
  // Declared before conn so that they outlive the client, whose callback writes to them.
  std::mutex mu;
  std::vector<std::string> givenUp;
  Connected conn(host.url, {.reconnectDelay = 10ms, .onGetStreamGivenUp = [&](const std::string& why) {
                              std::lock_guard lk(mu);
                              givenUp.push_back(why);
                            }});
  // The two are the initialize request and the initialized notification; the five are the failing
  // GETs.
  ASSERT_TRUE(host.server.WaitFor([](const std::vector<SeenRequest>& s) { return s.size() >= 2 + 5; }));
  // The next doubled wait would be 160 ms, so a sixth attempt would arrive within this pause.
  std::this_thread::sleep_for(500ms);
  auto gets = host.server.Gets();
  EXPECT_EQ(gets.size(), 5u);
  // The waits double: 10, 20, 40, 80 ms.
  EXPECT_GE(gets[4].at - gets[3].at, 80ms);
  // The sum of the four waits: 10 + 20 + 40 + 80 = 150 ms.
  EXPECT_GE(gets[4].at - gets[0].at, 150ms);
  std::lock_guard lk(mu);
  ASSERT_EQ(givenUp.size(), 1u);
  EXPECT_NE(givenUp[0].find("failed 5 times in a row"), std::string::npos) << givenUp[0];
  EXPECT_NE(givenUp[0].find("HTTP 500"), std::string::npos) << givenUp[0];
  // Calls go on working without it.
  auto r = conn.Say({{"text", "still here"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "still here");
}

}  // namespace
}  // namespace corvd::mcp
