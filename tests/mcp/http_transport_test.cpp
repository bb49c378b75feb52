// Our client against our server over the HTTP transports, in this process on 127.0.0.1,
// and the HTTP-level handling of bad requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "hosted.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"
#include "mcp/client.hpp"
#include "mcp/handler_place.hpp"
#include "mcp/sse_client.hpp"
#include "mcp/streamable_client.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Hosted;
using testing::HostKind;

// Stateful and Stateless share one client transport, as the difference between them lies in the
// server's options. A transport that can't be created comes back as nullptr, without its error.
std::unique_ptr<ClientTransport> TransportFor(HostKind kind, const std::string& url,
                                              std::shared_ptr<RequestSender> sender = nullptr) {
  if (kind == HostKind::SSE) {
    auto t = SSEClientTransport::Create({.url = url, .sender = std::move(sender)});
    return t ? std::move(*t) : nullptr;
  }
  auto t = StreamableHTTPClientTransport::Create({.url = url, .sender = std::move(sender)});
  return t ? std::move(*t) : nullptr;
}

// A context that ends by itself after d.
base::Context Deadline(std::chrono::milliseconds d = 20s) {
  // The time starts with this call, so a test that asks for a new context per request gives each
  // request its own 20 seconds.
  return base::WithTimeout(base::Context::Background(), d).first;
}

// Polls about every 5ms on the calling thread. The predicate may run many times, so one with side
// effects repeats them.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit: a condition that came true during the final sleep still counts.
  return pred();
}

// Turns the parameter into the suffix of the test's name, so a failure reads .../SSE instead of
// .../2.
std::string Kind(const ::testing::TestParamInfo<HostKind>& p) {
  return p.param == HostKind::Stateful ? "Stateful" : p.param == HostKind::Stateless ? "Stateless" : "SSE";
}

class OursOverHTTP : public ::testing::TestWithParam<HostKind> {};

// One whole conversation, run once per transport. Only the checks on session ids and session
// counts depend on the kind.
TEST_P(OursOverHTTP, HandshakePagesCallsAndNotifications) {
  Hosted hosted(GetParam());
  ASSERT_FALSE(hosted.url.empty());
  Client c(TransportFor(GetParam(), hosted.url));
  std::mutex mu;
  std::vector<int64_t> progress;
  c.OnNotification([&](const Notification& n) {
    // This check comes before params is dereferenced, so a notification of another kind, which may
    // have no params, is left alone.
    if (n.method != kMethodProgress) return;
    std::lock_guard lk(mu);
    progress.push_back(n.params->at("progress").to_number<int64_t>());
  });
  auto init = c.Initialize(Deadline(), {"ours", "1"});
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->ServerInfo().name, "corvd-fixture");
  // Only the stateful host is required to hand out a session id; for the other kinds nothing is
  // asserted.
  if (GetParam() == HostKind::Stateful) {
    EXPECT_FALSE(c.SessionId().empty());
  }

  // Hosted serves two tools a page, so getting six means the client followed the cursor over three
  // pages.
  auto tools = c.ListAllTools(Deadline());
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(tools->size(), 6u);

  // Letters outside ASCII and markup characters must survive the JSON encoding both ways
  // unchanged.
  auto echo = c.CallTool(Deadline(), CallToolRequest::Make("echo", {{"message", "über <&>"}}));
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->Texts(), std::vector<std::string>{"über <&>"});

  // A tool that fails and a tool that doesn't exist both come back as the error side of the
  // result, with the server's message as its text.
  auto fail = c.CallTool(Deadline(), CallToolRequest::Make("fail"));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "fixture failure: as asked");
  auto missing = c.CallTool(Deadline(), CallToolRequest::Make("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tool 'nope' not found");

  // Notifications sent while a call runs arrive before its reply.
  auto req = CallToolRequest::Make("progress", {{"steps", 3}});
  // The token in _meta is what asks the server for progress. It goes into the raw JSON because it
  // sits beside the arguments, not among them.
  req.MutableJson()["_meta"] = json::object{{"progressToken", 9}};
  auto pr = c.CallTool(Deadline(), req);
  ASSERT_TRUE(pr) << pr.error().Message();
  {
    std::lock_guard lk(mu);
    // Read straight after the reply with no waiting, so a notification that arrived later than the
    // reply would be missing here and fail the test.
    EXPECT_EQ(progress, (std::vector<int64_t>{1, 2, 3}));
  }

  // Ten calls at once on one client. Each expects a sum of its own, as i = 3 must give "103", so a
  // reply handed to the wrong caller isn't counted as good.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto r = c.CallTool(Deadline(), CallToolRequest::Make("get-sum", {{"a", i}, {"b", 100}}));
      if (r && r->Texts() == std::vector<std::string>{std::to_string(i + 100)}) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 10);

  ASSERT_TRUE(c.Close());
  if (GetParam() != HostKind::Stateless) {
    // DELETE, or the end of the event stream, ends the session on the server.
    EXPECT_TRUE(WaitUntil([&] { return hosted.unregistered == 1; }));
    // One registration for the whole conversation shows that the parallel calls shared the session
    // of the handshake.
    EXPECT_EQ(hosted.registered, 1);
  }
}

TEST_P(OursOverHTTP, ACancelledCallCancelsTheHandler) {
  Hosted hosted(GetParam());
  Client c(TransportFor(GetParam(), hosted.url));
  ASSERT_TRUE(c.Initialize(Deadline(), {"ours", "1"}));
  // The deadline passes while the tool is still blocking, so the client gives up first. The
  // handler learns of it a little later, which is why its counter is polled below.
  auto r = c.CallTool(Deadline(300ms), CallToolRequest::Make("block"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::DeadlineExceeded);
  EXPECT_TRUE(WaitUntil([&] { return hosted.state.blockCancelled == 1; }));
}

// Kind names the runs, for example Transports/OursOverHTTP.ACancelledCallCancelsTheHandler/SSE.
INSTANTIATE_TEST_SUITE_P(Transports, OursOverHTTP,
                         ::testing::Values(HostKind::Stateful, HostKind::Stateless, HostKind::SSE), Kind);

// A legacy SSE session driven by hand: its event stream read on a thread of its own, its
// posts sent one by one with their HTTP answers kept.
class RawSSESession {
 public:
  explicit RawSSESession(const Hosted& hosted)
      : RawSSESession(hosted.origin, hosted.url.substr(hosted.origin.size())) {}
  RawSSESession(std::string origin, const std::string& path) : origin_(std::move(origin)) {
    // Started in the constructor's body, when the mutex, the lists and the stop flag it uses are
    // already built. The URL is captured by value, and the parser lives on this thread alone.
    reader_ = std::thread([this, url = origin_ + path] {
      http::Client client;
      http::SSEParser parser;
      (void)client.Stream(
          Deadline(60s), {.method = "GET", .url = url, .headers = {{"Accept", "text/event-stream"}}},
          [](const http::Response& r) { return r.status == 200; },
          [&](std::string_view chunk) {
            // Held for the whole chunk, which may complete several events or none. The parser is
            // kept across chunks, so an event can be split between them.
            std::lock_guard lk(mu_);
            for (auto& e : parser.Feed(chunk)) {
              if (e.event == "endpoint") endpoint_ = e.data;
              if (e.event == "message") answers_.push_back(e.data);
            }
            // Returning false ends the stream. The flag is looked at only when a chunk arrives, so
            // on a quiet stream it's the keep-alive that lets the reader notice it.
            return !stop_.load();
          });
    });
  }
  // Waits for the reader, which takes until the next chunk, the end of the stream or the 60 second
  // deadline. Declare a session after its host, so that its stream is gone before the host shuts
  // down.
  ~RawSSESession() {
    stop_ = true;
    reader_.join();
  }

  // Must succeed before the first Post: until the endpoint event has come, endpoint_ is empty and
  // a post would go to the bare origin.
  bool Open() {
    return WaitUntil([&] {
      std::lock_guard lk(mu_);
      return !endpoint_.empty();
    });
  }
  // Returns the HTTP answer to the post. The JSON-RPC answer to an accepted message comes on the
  // event stream and is found through Answered.
  base::Result<http::Response> Post(const std::string& body) {
    std::string endpoint;
    {
      // The endpoint is copied under the lock and the request sent without it. Holding the lock
      // while posting would stop the reader from taking in events.
      std::lock_guard lk(mu_);
      endpoint = endpoint_;
    }
    return http::Client().Do(Deadline(), {.method = "POST", .url = origin_ + endpoint, .body = body});
  }
  // The ids of the answers so far, in the order they came on the stream.
  std::vector<std::string> AnsweredIds() {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& a : answers_) {
      auto v = base::json::Parse(a);
      // Notifications from the server have no id and are left out, as is anything that doesn't
      // parse to an object.
      if (v && v->is_object() && v->as_object().contains("id"))
        ids.push_back(base::json::Marshal(v->as_object().at("id")));
    }
    return ids;
  }
  // The id is compared as JSON text, so a numeric id is given as 0 and a string id with its
  // quotes, as "p".
  bool Answered(std::string_view id) {
    auto ids = AnsweredIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

 private:
  const std::string origin_;
  // Guards endpoint_ and answers_, which the reader fills while the test reads them.
  std::mutex mu_;
  std::string endpoint_;
  std::vector<std::string> answers_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The id is spliced in as raw JSON, so 1 becomes a number and a string id would need its own
// quotes. The call has no arguments, so it suits tools that can do without them.
std::string CallText(const std::string& id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + R"("}})";
}

// A cancellation is a notification: it has no id of its own and names the call it ends in
// requestId.
std::string CancelText(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

// Its id 0 is what the tests wait for with Answered("0") before they go on.
constexpr const char* kInitializeText =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// With two places to run and three to wait, a session holds five calls. The test fills it exactly,
// then tries a sixth call, a ping, and the sixth again after one call has ended.
TEST(SSEServer, AFullBacklogIsRefusedAtOnceAndAPingIsAnsweredBesideTheRunningCalls) {
  Hosted hosted(
      HostKind::SSE, {},
      {.basePath = "/sse/srv1", .keepAliveInterval = 30ms, .maxRunningPerSession = 2, .maxQueuedPerSession = 3});
  RawSSESession s(hosted);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(s.Post(kInitializeText)->status, 202);
  // The 202 only says that the message was taken. The handshake is over when its answer shows on
  // the stream.
  ASSERT_TRUE(WaitUntil([&] { return s.Answered("0"); }));
  // Two run, three wait.
  for (int id = 1; id <= 2; ++id) ASSERT_EQ(s.Post(CallText(std::to_string(id), "block"))->status, 202);
  // Both calls must be inside their handlers before more are posted. Were they still waiting, the
  // next three could exceed the queue's bound of three too early.
  ASSERT_TRUE(WaitUntil([&] { return hosted.state.blockEntered == 2; }));
  for (int id = 3; id <= 5; ++id) ASSERT_EQ(s.Post(CallText(std::to_string(id), "block"))->status, 202);
  // Pending counts running and waiting calls together: 2 + 3 = 5.
  EXPECT_EQ(hosted.sse->Pending(), 5u);

  // The sixth is refused there and then, and told when to come back; nothing of it stays.
  auto full = s.Post(CallText("6", "block"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 429);
  EXPECT_EQ(full->headers.Get("Retry-After"), "1");
  // The refusal carries a null id even though the call had id 6, so a client has to match it by
  // the HTTP answer.
  EXPECT_EQ(
      full->body,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Too Many Requests: the session's message queue is full"}})");
  EXPECT_EQ(hosted.sse->Pending(), 5u);

  // A ping passes the queue and the running calls.
  ASSERT_EQ(s.Post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")->status, 202);
  EXPECT_TRUE(WaitUntil([&] { return s.Answered(R"("p")"); }));
  // Still two: answering the ping did not let one of the queued calls start.
  EXPECT_EQ(hosted.state.blockEntered, 2);

  // One call ends: the next in line starts, and there is room for the sixth again.
  ASSERT_EQ(s.Post(CancelText("1"))->status, 202);
  // The place is free only once the cancelled handler has ended, so the next post has to wait for
  // the third entry.
  EXPECT_TRUE(WaitUntil([&] { return hosted.state.blockEntered == 3; }));
  // Now 2 and 3 run while 4 and 5 wait, which leaves one waiting place. Call 6 takes it and the
  // count is back at five.
  EXPECT_EQ(s.Post(CallText("6", "block"))->status, 202);
  EXPECT_EQ(hosted.sse->Pending(), 5u);
}

// A call cancelled while it waits for a place leaves the queue: it never runs and is never
// answered, and the queue goes on past it.
TEST(SSEServer, ACallCancelledWhileQueuedNeverRuns) {
  // With a single place, calls run one after another, so whatever is posted behind a blocking call
  // is certain to wait.
  Hosted hosted(HostKind::SSE, {}, {.basePath = "/sse/srv1", .keepAliveInterval = 30ms, .maxRunningPerSession = 1});
  RawSSESession s(hosted);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(s.Post(kInitializeText)->status, 202);
  ASSERT_TRUE(WaitUntil([&] { return s.Answered("0"); }));
  ASSERT_EQ(s.Post(CallText("1", "block"))->status, 202);
  // Call 1 must hold the only place before 2 and 3 are posted, or it would not be certain that 2
  // is cancelled while queued.
  ASSERT_TRUE(WaitUntil([&] { return hosted.state.blockEntered == 1; }));
  ASSERT_EQ(s.Post(CallText("2", "block"))->status, 202);
  // Call 3 is the marker at the end of the queue: its answer shows that the queue moved on past
  // the cancelled call 2.
  ASSERT_EQ(s.Post(CallText("3", "cancelled_count"))->status, 202);
  EXPECT_EQ(hosted.sse->Pending(), 3u);

  ASSERT_EQ(s.Post(CancelText("2"))->status, 202);
  // Checked without polling: a queued call has already left the count when the post that cancels
  // it is answered.
  EXPECT_EQ(hosted.sse->Pending(), 2u);
  ASSERT_EQ(s.Post(CancelText("1"))->status, 202);
  ASSERT_TRUE(WaitUntil([&] { return s.Answered("3"); }));
  EXPECT_TRUE(WaitUntil([&] { return hosted.sse->Pending() == 0; }));
  // Only call 1 ever entered the blocking tool, and the one cancellation a handler saw was its
  // own.
  EXPECT_EQ(hosted.state.blockEntered, 1);
  EXPECT_EQ(hosted.state.blockCancelled, 1);
  EXPECT_FALSE(s.Answered("2"));
}

// A session the server refuses still gets its stream and endpoint, for a while: an event-stream
// client reads nothing of a refused stream but its status, so the reason answers its posts.
TEST(SSEServer, ARefusedSessionAnswersItsPostsWithTheReason) {
  Hosted hosted(HostKind::SSE, {}, {.basePath = "/sse/srv1", .keepAliveInterval = 30ms, .refusalHold = 1s});
  // The admission hook refuses by returning a failed status. Its message must reach the client
  // word for word.
  hosted.server.OnAdmitSession([](const base::Context&, const std::shared_ptr<ClientSession>&) -> base::Status {
    return base::Fail("connect upstream \"x\": it did not start");
  });
  RawSSESession s(hosted);
  ASSERT_TRUE(s.Open());
  // The stream opened normally, so the client learns of the refusal here: 503, with the id of its
  // own request and the hook's message as a JSON-RPC error.
  auto refused = s.Post(kInitializeText);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body,
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"connect upstream \"x\": it did not start"}})");
  // A notification has no id to answer, but it's refused with the same status instead of being
  // accepted with 202.
  EXPECT_EQ(s.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")->status, 503);
  // A refused session never gets as far as the registration hook.
  EXPECT_EQ(hosted.registered, 0);
  // Past its hold the stream ends, and with it the session.
  EXPECT_TRUE(WaitUntil([&] { return hosted.sse->SessionCount() == 0; }, 5s));
  // Once the session has ended its endpoint is unknown, so the same post now gets 404 instead of
  // 503.
  EXPECT_EQ(s.Post(kInitializeText)->status, 404);

  // The gateway's own refusal (a cap it counts itself) is served the same way.
  Hosted capped(HostKind::SSE, {}, {.basePath = "/sse/srv1", .keepAliveInterval = 30ms});
  http::Router router;
  router.Get("/sse/srv1/sse", [&](http::ResponseWriter& w, http::Request& r) {
    // This front serves the refusal on the GET in place of a real session. Its code -32000 differs
    // from the -32603 of the admission hook and must come through as given.
    capped.sse->ServeRefusal(w, r, {-32000, "server \"srv1\" has as many live sessions as it may have", std::nullopt});
  });
  // Posts go to the same SSEServer that served the refusal, as it is the one that knows the
  // session id in the announced endpoint.
  router.Post("/sse/srv1/message", [&](http::ResponseWriter& w, http::Request& r) { capped.sse->ServeMessage(w, r); },
              {.readsOwnBody = true});
  http::Server front(router.AsHandler());
  auto l = front.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The front has a port of its own, so the session is given origin and path directly and not
  // taken from the Hosted.
  RawSSESession viaFront(std::string("http://127.0.0.1:") + std::to_string(l->port), "/sse/srv1/sse");
  ASSERT_TRUE(viaFront.Open());
  // A tool call with no handshake before it gets the reason too, under its own id 7: the refusal
  // isn't tied to initialize.
  auto atCap = viaFront.Post(CallText("7", "echo"));
  ASSERT_TRUE(atCap);
  EXPECT_EQ(atCap->status, 503);
  EXPECT_NE(atCap->body.find(R"("id":7,"error":{"code":-32000,"message":"server \"srv1\" has as many live)"),
            std::string::npos)
      << atCap->body;
  EXPECT_EQ(capped.registered, 0);
  (void)front.Shutdown(std::chrono::seconds(5));
}

// A call that waits for a person gives its place up, so the session's next message runs and is
// answered first: answers come as calls end. Past the session's bound of such calls, one keeps
// its place.
TEST(SSEServer, ACallWaitingForADecisionGivesItsPlaceUp) {
  // One place to run and one call that may wait without a place: the first "decide" can step
  // aside, the second can't.
  Hosted hosted(
      HostKind::SSE, {},
      {.basePath = "/sse/srv1", .keepAliveInterval = 30ms, .maxRunningPerSession = 1, .maxParkedPerSession = 1});
  std::atomic<int> gaveUp{0}, kept{0};
  hosted.server.AddTool(NewTool("decide", "Waits for a decision"),
                        [&](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
                          // The conditional picks which counter goes up: gaveUp if the place was
                          // released, kept if the bound didn't allow it. The test waits on these
                          // to know where each call stands.
                          ++(GiveUpHandlerPlace(ctx) ? gaveUp : kept);
                          (void)GiveUpHandlerPlace(ctx);  // once is enough
                          (void)ctx.WaitFor(60s);
                          return CallToolResult::Text("decided");
                        });
  RawSSESession s(hosted);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(s.Post(kInitializeText)->status, 202);
  ASSERT_TRUE(WaitUntil([&] { return s.Answered("0"); }));

  ASSERT_EQ(s.Post(CallText("1", "decide"))->status, 202);
  // Call 1 must have given its place up before the echo is posted, so that the answer to 2 can be
  // put down to that.
  ASSERT_TRUE(WaitUntil([&] { return gaveUp == 1; }));
  ASSERT_EQ(
      s.Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"x"}}})")
          ->status,
      202);
  // There is only one place, so an answer to 2 while 1 still waits means that 1 no longer holds
  // it.
  EXPECT_TRUE(WaitUntil([&] { return s.Answered("2"); }));

  // The bound of waiting calls is reached: this one keeps the session's only place.
  ASSERT_EQ(s.Post(CallText("3", "decide"))->status, 202);
  ASSERT_TRUE(WaitUntil([&] { return kept == 1; }));
  ASSERT_EQ(
      s.Post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"message":"y"}}})")
          ->status,
      202);
  // That something doesn't happen can't be polled for, so the echo gets 200ms in which it would
  // have been answered had a place been free.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(s.Answered("4"));
  ASSERT_EQ(s.Post(CancelText("3"))->status, 202);
  // Cancelling call 3 releases the place it kept, and the echo behind it runs.
  EXPECT_TRUE(WaitUntil([&] { return s.Answered("4"); }));
  // Call 3 was counted under kept, so only call 1 ever gave its place up.
  EXPECT_EQ(gaveUp, 1);

  ASSERT_EQ(s.Post(CancelText("1"))->status, 202);
  EXPECT_TRUE(WaitUntil([&] { return hosted.sse->Pending() == 0; }));
  auto ids = s.AnsweredIds();
  // The list is in stream order, so this compares positions: 2 was answered while 1 was still
  // waiting, although 1 was posted first.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "2") < std::find(ids.begin(), ids.end(), "1"), true);
}

TEST(StreamableServer, ServerNotificationsTravelOnTheGetStream) {
  Hosted hosted(HostKind::Stateful);
  Client c(TransportFor(HostKind::Stateful, hosted.url));
  // The handler fills seen and signals cv while the test waits, so both sides take this mutex.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  c.OnNotification([&](const Notification& n) {
    std::lock_guard lk(mu);
    seen.push_back(n.method);
    cv.notify_all();
  });
  ASSERT_TRUE(c.Initialize(Deadline(), {"ours", "1"}));
  // Delivery works once the client's GET stream is open.
  ASSERT_TRUE(WaitUntil([&] { return hosted.server.SendNotificationToAll(kMethodToolsListChanged) == 1; }));
  // The poll above sends a notification on each try and stops at the first that was delivered.
  // More than one may have been sent, but the test needs just the first that arrives.
  std::unique_lock lk(mu);
  // The predicate is checked before waiting, so a notification that came before this line isn't
  // missed.
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0], kMethodToolsListChanged);
}

// Uses the bare HTTP client, because heartbeats are comment lines in the event stream and can be
// seen only in its raw text.
TEST(StreamableServer, HeartbeatsKeepTheGetStreamBusy) {
  Hosted hosted(HostKind::Stateful, {.heartbeatInterval = 30ms});
  http::Client client;
  auto init = client.Do(
      Deadline(),
      {.method = "POST",
       .url = hosted.url,
       .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}},
       .body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"});
  ASSERT_TRUE(init);
  // The session id comes in a header of the initialize answer. The GET below has to name it to
  // open that session's stream.
  std::string sid(init->headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(sid.empty());
  std::string got;
  auto st = client.Stream(
      Deadline(5s),
      {.method = "GET", .url = hosted.url, .headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}}},
      [](const http::Response& r) { return r.status == 200; },
      [&](std::string_view chunk) {
        // A chunk may end in the middle of a heartbeat, so the search runs over the text gathered
        // so far.
        got += chunk;
        // True means read on. Reading stops at the second heartbeat, searched for from one past
        // the first: in ": ping\n\n: ping\n\n" the first is at 0 and the second at 8. Two of them
        // show that they repeat.
        return got.find(": ping") == std::string::npos ||
               got.find(": ping", got.find(": ping") + 1) == std::string::npos;
      });
  // Ending the stream from the callback counts as success, so a failure here means that the 5
  // seconds ran out or the request itself failed.
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(got.find(": ping\n\n"), std::string::npos) << got;
}

TEST(StreamableServer, BadRequestsGetTheProperAnswer) {
  Hosted hosted(HostKind::Stateful);
  http::Client client;
  // Posts as a client would, with extra headers set over the defaults. Statuses of refusals are
  // returned as they are; only a request that got no answer fails the check.
  auto post = [&](std::string body, http::Headers extra = {}) {
    http::ClientRequest req{.method = "POST",
                            .url = hosted.url,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = std::move(body)};
    for (const auto& [k, v] : extra) req.headers.Set(k, v);
    auto r = client.Do(Deadline(), req);
    EXPECT_TRUE(r);
    return r ? *r : http::Response{};
  };
  auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_EQ(init.status, 200);
  std::string sid(init.headers.Get("Mcp-Session-Id"));
  // Posts after the handshake carry this id. The ones that leave it out or change it do so to test
  // just that.
  http::Headers session{{"Mcp-Session-Id", sid}};

  struct Case {
    const char* name;
    std::string body;
    int status;
    int64_t code;
  };
  // Well-formed JSON with arrays nested 5000 deep: it's the depth, not the syntax, that must be
  // refused as a parse error.
  std::string deep = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":)" + std::string(5000, '[') +
                     std::string(5000, ']') + "}}";
  // These are sent with a valid session, so each refusal is due to the body alone. The last holds
  // 6 << 20 = 6291456 letters and must get 413, where the others get 400.
  const Case cases[] = {
      {"malformed JSON", R"({"jsonrpc":"2.0","id":2,"method":"ping")", 400, kParseError},
      {"batch", R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", 400, kInvalidRequest},
      {"no method", R"({"jsonrpc":"2.0","id":2})", 400, kInvalidRequest},
      {"id of another type", R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", 400, kInvalidRequest},
      {"deeply nested", deep, 400, kParseError},
      {"several MiB", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":")" + std::string(6 << 20, 'x') + "\"}}",
       413, kInvalidRequest},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, session);
    EXPECT_EQ(r.status, c.status) << c.name;
    auto v = base::json::Parse(r.body);
    // Even a refusal must have a JSON object as its body. This is an ASSERT because the next line
    // reaches into the value.
    ASSERT_TRUE(v && v->is_object()) << c.name << ": " << r.body;
    EXPECT_EQ(v->at("error").at("code").as_int64(), c.code) << c.name;
  }

  // A missing session id is a bad request (400), while an id the server doesn't know is 404, which
  // tells a client that its session is gone.
  auto noSession = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(noSession.status, 400);
  auto unknown = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {{"Mcp-Session-Id", "not-a-session"}});
  EXPECT_EQ(unknown.status, 404);
  // The session is valid here, so the 400 comes from the protocol version header.
  auto version = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                      {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "1999-01-01"}});
  EXPECT_EQ(version.status, 400);
  // A notification gets no JSON-RPC answer, only 202 and an empty body.
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
  auto ok = post(R"({"jsonrpc":"2.0","id":"p","method":"ping"})", session);
  EXPECT_EQ(ok.status, 200);
  // Compared as a whole: the string id comes back as a string, and the result is an empty object.
  EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","id":"p","result":{}})");

  auto put = client.Do(Deadline(), {.method = "PUT", .url = hosted.url, .body = "{}"});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  auto del = client.Do(Deadline(), {.method = "DELETE", .url = hosted.url, .headers = session});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  // Read without polling: the session has already been unregistered when the DELETE is answered.
  EXPECT_EQ(hosted.unregistered, 1);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", session).status, 404);
}

TEST(StreamableServer, IdleSessionsAreSweptButNotWhileACallRuns) {
  // A session may idle for 200ms and is looked at every 20ms, so ten sweeps fit into one timeout.
  Hosted hosted(HostKind::Stateful, {.sessionIdleTimeout = 200ms, .sweepInterval = 20ms});
  Client c(TransportFor(HostKind::Stateful, hosted.url));
  ASSERT_TRUE(c.Initialize(Deadline(), {"ours", "1"}));
  // The context has no deadline, so the call runs until cancel() and nothing else ends it while
  // the sweeper is being watched.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread call([&, ctx = ctx] { (void)c.CallTool(ctx, CallToolRequest::Make("block")); });
  ASSERT_TRUE(WaitUntil([&] { return hosted.state.blockEntered == 1; }));
  // Three times the idle timeout. A sweeper that ignored running calls would have ended the
  // session by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(hosted.unregistered, 0);
  EXPECT_EQ(hosted.state.blockCancelled, 0);
  cancel();
  call.join();
  // With the call over, the session can go idle, and the sweep must now take it.
  EXPECT_TRUE(WaitUntil([&] { return hosted.unregistered == 1; }, 5s));
  EXPECT_EQ(hosted.streamable->SessionCount(), 0u);
  // The swept session is gone for its client.
  auto r = c.CallTool(Deadline(), CallToolRequest::Make("echo", {{"message", "late"}}));
  ASSERT_FALSE(r);
  // The client reports the lost session as NotFound, so a caller can tell it from other failures.
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::NotFound);
}

// Adds a header to every request and records the methods it saw, as OAuth or header
// wrappers under the transport do.
class HeaderSender : public RequestSender {
 public:
  explicit HeaderSender(std::shared_ptr<RequestSender> next) : next_(std::move(next)) {}
  base::Result<HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) override {
    // The request is const and belongs to the caller, so the header goes on a copy, and the copy
    // is what is passed on.
    http::ClientRequest copy = req;
    copy.headers.Set("Authorization", "Bearer test-token");
    {
      // Released before the request is sent. Requests may overlap, and one that takes long must
      // not keep the others from being recorded.
      std::lock_guard lk(mu);
      methods.push_back(req.method);
    }
    return next_->RoundTrip(ctx, copy);
  }
  std::mutex mu;
  std::vector<std::string> methods;

 private:
  std::shared_ptr<RequestSender> next_;
};

TEST(StreamableClient, EveryRequestGoesThroughTheSender) {
  // Declared before hosted, whose contextFunc writes to seen under this lock, so both outlive the
  // server.
  std::mutex mu;
  std::vector<std::string> seen;
  // Looks at requests from the server's side: it records method and Authorization header and hands
  // the context back unchanged.
  Hosted hosted(HostKind::Stateful, {.contextFunc = [&](const base::Context& ctx, const http::Request& req) {
                  std::lock_guard lk(mu);
                  seen.push_back(req.method + " " + std::string(req.headers.Get("Authorization")));
                  return ctx;
                }});
  auto sender = std::make_shared<HeaderSender>(NewHTTPSender());
  {
    Client c(TransportFor(HostKind::Stateful, hosted.url, sender));
    ASSERT_TRUE(c.Initialize(Deadline(), {"ours", "1"}));
    ASSERT_TRUE(c.CallTool(Deadline(), CallToolRequest::Make("echo", {{"message", "x"}})));
    // The client opens its GET stream on its own after the handshake. Closing before that would
    // leave no GET in the record.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(sender->mu);
      return std::count(sender->methods.begin(), sender->methods.end(), "GET") >= 1;
    }));
    ASSERT_TRUE(c.Close());
  }
  std::lock_guard lk(sender->mu);
  // Messages, the event stream and the end of the session use three different methods, and each
  // must have passed through the sender.
  for (const char* m : {"POST", "GET", "DELETE"}) {
    EXPECT_NE(std::find(sender->methods.begin(), sender->methods.end(), m), sender->methods.end()) << m;
  }
  std::lock_guard lk2(mu);
  ASSERT_FALSE(seen.empty());
  // An entry looks like "POST Bearer test-token". A request that went around the sender would lack
  // the ending.
  for (const auto& s : seen) EXPECT_TRUE(s.ends_with(" Bearer test-token")) << s;
}

TEST(SSEServer, AnnouncesItsEndpointAndKeepsTheStreamAlive) {
  Hosted hosted(HostKind::SSE, {}, {.basePath = "/sse/srv1", .keepAliveInterval = 30ms});
  http::Client client;
  std::string got;
  http::SSEParser parser;
  std::vector<http::SSEEvent> events;
  std::vector<int> statuses;
  auto st = client.Stream(
      Deadline(5s), {.method = "GET", .url = hosted.url, .headers = {{"Accept", "text/event-stream"}}},
      [](const http::Response& r) { return r.status == 200; },
      [&](std::string_view chunk) {
        // The text is kept raw as well as parsed: the raw text shows the keep-alive comments, the
        // parser yields only events.
        got += chunk;
        for (auto& e : parser.Feed(chunk)) {
          events.push_back(e);
          if (e.event != "endpoint") continue;
          // While the stream is open: bad messages are refused, a good one is answered on it.
          for (std::string body : {std::string(R"({"jsonrpc":"2.0","id":1,"method":)"), std::string("[1,2]"),
                                   std::string(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})")}) {
            // Posted from inside the stream's own callback, so the stream is certain to be open.
            // The ping's answer can only be read after this callback returns, in a later chunk.
            auto r = client.Do(Deadline(), {.method = "POST", .url = hosted.origin + e.data, .body = body});
            // A request that got no answer is noted as 0, which fits none of the expected
            // statuses.
            statuses.push_back(r ? r->status : 0);
          }
        }
        // Reading goes on until both an answer and a keep-alive have been seen, in whichever order
        // they come.
        bool answered =
            std::any_of(events.begin(), events.end(), [](const http::SSEEvent& e) { return e.event == "message"; });
        return !(answered && got.find(": ping") != std::string::npos);
      });
  ASSERT_TRUE(st) << st.error().Message();
  // The size is checked first because the lines below index the first two events.
  ASSERT_GE(events.size(), 2u) << got;
  EXPECT_EQ(events[0].event, "endpoint");
  ASSERT_TRUE(events[0].data.starts_with("/sse/srv1/message?sessionId=")) << events[0].data;
  EXPECT_EQ(events[0].data.size(), std::string("/sse/srv1/message?sessionId=").size() + 36);
  // In the order of the posts: cut-off JSON, a batch, a valid ping. The first two are refused in
  // their HTTP answers and put no message on the stream.
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 202}));
  EXPECT_EQ(events[1].event, "message");
  EXPECT_EQ(events[1].data, R"({"jsonrpc":"2.0","id":"p1","result":{}})");
  EXPECT_NE(got.find(": ping\n\n"), std::string::npos);

  // As with the other transport, a post that names no session gets 400 and one that names an
  // unknown session gets 404.
  auto missing = client.Do(Deadline(), {.method = "POST", .url = hosted.origin + "/sse/srv1/message", .body = "{}"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  auto unknown = client.Do(Deadline(),
                           {.method = "POST", .url = hosted.origin + "/sse/srv1/message?sessionId=nope", .body = "{}"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The stream ended with the GET: its session is unregistered.
  EXPECT_TRUE(WaitUntil([&] { return hosted.unregistered == 1; }));
}

// A sender that answers the GET with a made-up event stream.
class FakeStreamSender : public RequestSender {
 public:
  explicit FakeStreamSender(std::string body) : body_(std::move(body)) {}
  // Answers whatever it's asked without touching the network, so the address in the transport's
  // URL needs no server behind it.
  base::Result<HttpReply> RoundTrip(const base::Context&, const http::ClientRequest&) override {
    HttpReply r;
    r.status = 200;
    r.headers.Set("Content-Type", "text/event-stream");
    r.body = StringBody(body_);
    return r;
  }

 private:
  std::string body_;
};

TEST(SSEClient, RefusesAnEndpointOnAnotherOrigin) {
  struct Case {
    const char* endpoint;
    bool ok;
  };
  const Case cases[] = {
      {"/message?sessionId=1", true},         {"message?sessionId=1", true},
      {"http://127.0.0.1:9/elsewhere", true}, {"http://evil.example/message", false},
      {"https://127.0.0.1:9/message", false}, {"http://127.0.0.1:10/message", false},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<FakeStreamSender>(std::string("event: endpoint\ndata: ") + c.endpoint + "\n\n");
    auto t = SSEClientTransport::Create({.url = "http://127.0.0.1:9/sse", .sender = sender, .endpointTimeout = 2s});
    ASSERT_TRUE(t);
    auto st = (*t)->Start(Deadline(), {});
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.endpoint;
    if (!c.ok) {
      // The kind shows that the endpoint was read and turned down, and that the start didn't
      // merely time out.
      EXPECT_EQ(st.error().Kind(), base::ErrorKind::PermissionDenied) << c.endpoint;
    }
  }
}

// A sender whose event stream stays open and silent until the transport gives it up.
class SilentStreamSender : public RequestSender {
 public:
  // Set by the body when it's given up and read by the test, possibly from another thread, hence
  // atomic.
  std::atomic<bool> released{false};

  base::Result<HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest&) override {
    class Silent : public HttpBody {
     public:
      // Keeps a reference to the sender's flag, so the sender must outlive the body. The test
      // holds the sender until its end.
      Silent(base::Context ctx, std::atomic<bool>& released) : ctx_(std::move(ctx)), released_(released) {}
      // Blocks without data until the request's context is done, then sets the flag and fails. If
      // the transport didn't cancel that context, this would never return.
      base::Result<std::string> Next() override {
        while (!ctx_.Done()) std::this_thread::sleep_for(5ms);
        released_ = true;
        return base::Fail("stream given up", base::ErrorKind::Canceled);
      }

     private:
      base::Context ctx_;
      std::atomic<bool>& released_;
    };
    HttpReply r;
    r.status = 200;
    r.headers.Set("Content-Type", "text/event-stream");
    r.body = std::make_unique<Silent>(ctx, released);
    return r;
  }
};

TEST(SSEClient, AServerThatNeverNamesItsEndpointIsLetGoWithTheFailedStart) {
  auto sender = std::make_shared<SilentStreamSender>();
  // The 300ms for the endpoint are far shorter than the 20 seconds of the calls below, so it's
  // this limit that ends the start.
  auto t = SSEClientTransport::Create({.url = "http://127.0.0.1:9/sse", .sender = sender, .endpointTimeout = 300ms});
  ASSERT_TRUE(t);
  {
    // The client takes the transport over. Its scope makes the checks inside run while the client
    // is still alive.
    Client c(std::move(*t));
    auto init = c.Initialize(Deadline(), {"ours", "1"});
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().Kind(), base::ErrorKind::DeadlineExceeded) << init.error().Message();
    // Given up before the client ends: nothing of the stream outlives the failed start.
    EXPECT_TRUE(sender->released);
    // A second try fails the same way instead of ending the process.
    EXPECT_FALSE(c.Initialize(Deadline(), {"ours", "1"}));
  }
}

TEST(HTTPClients, RefuseURLsThatDoNotParse) {
  // An empty string, text without a scheme, a scheme other than HTTP, and a URL without a host.
  for (const char* u : {"", "not a url", "ftp://127.0.0.1/x", "http://"}) {
    EXPECT_FALSE(StreamableHTTPClientTransport::Create({.url = u})) << u;
    EXPECT_FALSE(SSEClientTransport::Create({.url = u})) << u;
  }
  // No server is started for this one: a URL that parses is enough to create the transport.
  EXPECT_TRUE(StreamableHTTPClientTransport::Create({.url = "http://127.0.0.1:1/mcp"}));
}

}  // namespace
}  // namespace corvd::mcp
