/*
 * Feeds raw JSON-RPC text straight into an MCP server and checks the encoded replies, with no
 * transport in between. Each test gets a fresh server with one tool that echoes and one that
 * fails, and adds the tools, middleware, filters or hooks it needs before sending messages. A
 * session reaches the server inside the Context of a message, while registering it is a separate
 * step that runs the hooks and makes it findable by id. Tests of cancellation run the call on a
 * second thread, because handling a message returns only once the tool is done.
 */
#include "mcp/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The reply to one raw message, as JSON text ("" when there is none).
std::string Reply(Server& s, const base::Context& ctx, std::string_view raw) {
  // HandleMessage gives nothing back for notifications and for responses, which is where the ""
  // comes from.
  auto r = s.HandleMessage(ctx, raw);
  return r ? EncodeMessage(*r) : "";
}

// Null when there was no reply or it did not parse; looking up a member of that null then throws
// and fails the test.
json::value ReplyJson(Server& s, const base::Context& ctx, std::string_view raw) {
  auto text = Reply(s, ctx, raw);
  auto v = base::json::Parse(text);
  return v ? *v : json::value();
}

// Name and args are pasted in unescaped: args must itself be JSON text, and name must hold no
// quotes or backslashes.
std::string CallText(const std::string& name, const std::string& args = "{}", int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + args + "}}";
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server({"test-server", "1.2.3"}) {
    server.AddTool(NewTool("echo", "Echo"),
                   [](const base::Context&, const CallToolRequest& r) -> base::Result<CallToolResult> {
                     return CallToolResult::Text(std::string(r.StringArg("message")));
                   });
    server.AddTool(NewTool("fail", "Fails"),
                   [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
                     // This text is expected word for word as the message of the JSON-RPC error.
                     return base::Fail("upstream exploded: disk full");
                   });
  }
  Server server;
  base::Context bg = base::Context::Background();
};

TEST_F(ServerTest, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  // A version the server knows is answered with itself; an unknown or empty one is answered with
  // 2025-11-25, leaving it to the client whether to go on.
  const Case cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
                        {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  for (const auto& c : cases) {
    // A new session for each case, so a version negotiated earlier cannot satisfy the check.
    auto session = std::make_shared<InProcessSession>(std::string("s-") + c.asked);
    auto ctx = WithSession(bg, session);
    auto v = ReplyJson(server, ctx,
                       std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                           c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"9"}}})");
    const auto& result = v.at("result").as_object();
    EXPECT_EQ(result.at("protocolVersion").as_string(), c.answered) << c.asked;
    EXPECT_EQ(session->ProtocolVersion(), c.answered);
    EXPECT_EQ(session->ClientInfo().name, "t");
    // The initialize request alone does not make the session initialized; that takes the client's
    // notifications/initialized.
    EXPECT_FALSE(session->Initialized());
  }
  // Neither a protocol version nor a session is given here, and the reply must still be complete.
  // It is compared as text, so the order of the fields counts too.
  auto v = ReplyJson(server, bg, R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{}})");
  EXPECT_EQ(
      base::json::Marshal(v.at("result")),
      R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"test-server","version":"1.2.3"}})");
}

TEST_F(ServerTest, PingUnknownMethodsAndNotifications) {
  // A string id must come back as a string, not as a number or null.
  EXPECT_EQ(Reply(server, bg, R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  auto v = ReplyJson(server, bg, R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})");
  EXPECT_EQ(v.at("error").at("code").as_int64(), kMethodNotFound);
  // An unknown method gets an error only when the message has an id; as a notification it is
  // dropped without a reply.
  EXPECT_EQ(Reply(server, bg, R"({"jsonrpc":"2.0","method":"notifications/whatever"})"), "");
  // A message with a result and no method is a response, and answering it would be wrong even
  // though it has an id.
  EXPECT_EQ(Reply(server, bg, R"({"jsonrpc":"2.0","id":9,"result":{}})"), "");
  auto session = std::make_shared<InProcessSession>("n");
  // There is no reply to look at; what counts is the change to the session carried in the context.
  Reply(server, WithSession(bg, session), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(session->Initialized());
}

TEST_F(ServerTest, BadInputIsAnsweredWithAnError) {
  auto v = ReplyJson(server, bg, "{not json");
  EXPECT_EQ(v.at("error").at("code").as_int64(), kParseError);
  // The id could not be read from broken text, so the error carries null.
  EXPECT_TRUE(v.at("id").is_null());
  // The one element would be a valid ping by itself; it is the array around it, a batch, that is
  // refused.
  v = ReplyJson(server, bg, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(v.at("error").at("code").as_int64(), kInvalidRequest);
  // The tool name is missing but the id was readable, so the error has to carry 5 for the client
  // to match it to its request.
  v = ReplyJson(server, bg, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{}}})");
  EXPECT_EQ(v.at("error").at("code").as_int64(), kInvalidParams);
  EXPECT_EQ(v.at("id").as_int64(), 5);
}

TEST_F(ServerTest, CallsAToolAndReportsHandlerErrors) {
  EXPECT_EQ(Reply(server, bg, CallText("echo", R"({"message":"hi"})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi"}]}})");
  // A handler's failure becomes a JSON-RPC error with the internal error code -32603, not a result
  // that holds the text.
  EXPECT_EQ(Reply(server, bg, CallText("fail")),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"upstream exploded: disk full"}})");
}

TEST_F(ServerTest, UnknownToolIsRefusedBeforeAnyMiddleware) {
  std::atomic<int> seen{0};
  // A middleware takes the next handler and returns a new one around it. next is captured by value
  // because the parameter is gone once the outer function has returned.
  server.UseToolMiddleware([&](ToolHandler next) -> ToolHandler {
    return [&seen, next](const base::Context& c, const CallToolRequest& r) {
      ++seen;
      return next(c, r);
    };
  });
  auto v = ReplyJson(server, bg, CallText("nope"));
  EXPECT_EQ(v.at("error").at("code").as_int64(), kInvalidParams);
  EXPECT_EQ(v.at("error").at("message").as_string(), "tool 'nope' not found");
  EXPECT_EQ(seen, 0);
  // The counterpart to the check above: a known tool does pass through, so the 0 was not due to a
  // middleware that never ran.
  Reply(server, bg, CallText("echo"));
  EXPECT_EQ(seen, 1);
}

TEST_F(ServerTest, MiddlewareChainRunsOutermostFirst) {
  std::vector<std::string> trace;
  // Each layer copies its name, since the handlers outlive these calls, but they all write to the
  // one trace owned by the test.
  auto layer = [&](std::string name) {
    return [&trace, name](ToolHandler next) -> ToolHandler {
      return [&trace, name, next](const base::Context& c, const CallToolRequest& r) -> base::Result<CallToolResult> {
        trace.push_back(name + ">");
        auto res = next(c, r);
        trace.push_back("<" + name);
        return res;
      };
    };
  };
  // The middleware added first is the outermost. A call passes shape, policy, the one that may
  // deny, and then the tool, and unwinds in the opposite order.
  server.UseToolMiddleware(layer("shape"));
  server.UseToolMiddleware(layer("policy"));
  // A middleware may answer without calling the tool.
  server.UseToolMiddleware([](ToolHandler next) -> ToolHandler {
    return [next](const base::Context& c, const CallToolRequest& r) -> base::Result<CallToolResult> {
      if (r.StringArg("message") == "deny") return base::Fail("tool \"echo\" is disabled by governance policy");
      return next(c, r);
    };
  });
  // Leaves "shape>", "policy>" on the way in and "<policy", "<shape" on the way out; the third
  // middleware writes no trace.
  Reply(server, bg, CallText("echo", R"({"message":"x"})"));
  EXPECT_EQ(trace, (std::vector<std::string>{"shape>", "policy>", "<policy", "<shape"}));
  auto v = ReplyJson(server, bg, CallText("echo", R"({"message":"deny"})"));
  EXPECT_EQ(v.at("error").at("message").as_string(), "tool \"echo\" is disabled by governance policy");
}

TEST_F(ServerTest, ToolListFilterAndPages) {
  // Five tools at two per page need several requests, and hiding "c" leaves four names to collect.
  Server paged({"p", "1"}, {.toolsPageSize = 2});
  for (auto n : {"a", "b", "c", "d", "e"}) {
    paged.AddTool(NewTool(n, n), [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
      return CallToolResult::Text("");
    });
  }
  // The address of this variable is the key and its value is not used, so it has to stay alive as
  // long as a context that refers to it.
  const char key = 0;
  // The filter receives the list by value and returns what is to be shown, so it can erase from it
  // freely.
  paged.AddToolFilter([&key](const base::Context& ctx, std::vector<Tool> tools) {
    // Hide "c" from callers whose context says so.
    if (ctx.Value<std::string>(&key)) std::erase_if(tools, [](const Tool& t) { return t.Name() == "c"; });
    return tools;
  });
  auto ctx = bg.WithValue(&key, std::string("hide"));
  std::vector<std::string> names;
  std::string cursor;
  // The limit keeps a cursor that never runs out from looping forever. Names are joined across
  // pages, so the check does not depend on where a page ends.
  for (int page = 0; page < 5; ++page) {
    std::string params = cursor.empty() ? "{}" : R"({"cursor":")" + cursor + R"("})";
    auto v = ReplyJson(paged, ctx, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + params + "}");
    const auto& r = v.at("result").as_object();
    for (const auto& t : r.at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    // The last page is recognised by the missing nextCursor, not by how many tools it holds.
    if (!r.contains("nextCursor")) break;
    cursor = std::string(r.at("nextCursor").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d", "e"}));
  // A cursor the server did not hand out is an error, not a silent return to the first page.
  auto bad = ReplyJson(paged, ctx, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"zz"}})");
  EXPECT_EQ(bad.at("error").at("code").as_int64(), kInvalidParams);
  // The filter only shapes the list: a hidden tool is still callable.
  auto v = ReplyJson(paged, ctx, CallText("c"));
  EXPECT_TRUE(v.as_object().contains("result"));
}

TEST_F(ServerTest, HandlersSeeTheSessionAndTheCallersValues) {
  const char rulesetKey = 0;
  std::string seenSession, seenRuleset, seenMethod;
  server.AddTool(NewTool("who", "who"),
                 [&](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
                   // Session, value and request info are each tested before use; a missing one
                   // leaves its string empty and shows up in the comparisons below.
                   if (auto s = SessionFromContext(ctx)) seenSession = s->SessionId();
                   if (auto* r = ctx.Value<std::string>(&rulesetKey)) seenRuleset = *r;
                   if (auto* info = RequestFromContext(ctx)) seenMethod = info->method + "#" + info->id.ToString();
                   return CallToolResult::Text("");
                 });
  auto session = std::make_shared<InProcessSession>("shim-1");
  // The session is laid over a context that already has a value, and the handler must see both.
  auto ctx = WithSession(bg.WithValue(&rulesetKey, std::string("rs-9")), session);
  // The id 42 comes back through the request info, giving "tools/call#42".
  Reply(server, ctx, CallText("who", "{}", 42));
  EXPECT_EQ(seenSession, "shim-1");
  EXPECT_EQ(seenRuleset, "rs-9");
  EXPECT_EQ(seenMethod, "tools/call#42");
}

TEST_F(ServerTest, SessionsRegisterOnceAndRunTheHooks) {
  std::vector<std::string> events;
  const char markKey = 0;
  server.OnRegisterSession([&](const base::Context& ctx, const std::shared_ptr<ClientSession>& s) {
    // The hook gets the context passed to RegisterSession, so only the first session is marked.
    // Value returns a pointer, so this tests that the mark is present, not that it is true.
    events.push_back("reg " + s->SessionId() + (ctx.Value<bool>(&markKey) ? " (agent)" : ""));
  });
  server.OnUnregisterSession([&](const base::Context&, const std::shared_ptr<ClientSession>& s) {
    events.push_back("unreg " + s->SessionId());
  });
  auto a = std::make_shared<InProcessSession>("abc");
  ASSERT_TRUE(server.RegisterSession(bg.WithValue(&markKey, true), a));
  // A different object with the same id: the id decides, and the refused session must not run the
  // register hook.
  auto dup = server.RegisterSession(bg, std::make_shared<InProcessSession>("abc"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Kind(), base::ErrorKind::AlreadyExists);
  // The agent path then registers under the id with "-a".
  ASSERT_TRUE(server.RegisterSession(bg, std::make_shared<InProcessSession>("abc-a")));
  EXPECT_EQ(server.FindSession("abc"), a);
  // Unregistering ends the session, removes it from lookup and runs the hook once. "abc-a" is
  // untouched, which is why the events hold no "unreg" for it.
  server.UnregisterSession(bg, "abc");
  server.UnregisterSession(bg, "abc");  // a second time is a no-op
  EXPECT_TRUE(a->Ended());
  EXPECT_EQ(server.FindSession("abc"), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"reg abc (agent)", "reg abc-a", "unreg abc"}));
}

TEST_F(ServerTest, ASessionItsAdmissionRefusesIsNotRegistered) {
  std::vector<std::string> events;
  // Admission can refuse a session by returning an error, which RegisterSession passes on
  // unchanged. The register hook does not run for a refused session.
  server.OnAdmitSession([&](const base::Context&, const std::shared_ptr<ClientSession>& s) -> base::Status {
    if (s->SessionId() == "refused") return base::Fail("connect upstream \"x\": it did not start");
    return base::Ok();
  });
  server.OnRegisterSession([&](const base::Context&, const std::shared_ptr<ClientSession>& s) {
    events.push_back("reg " + s->SessionId());
  });
  server.OnUnregisterSession([&](const base::Context&, const std::shared_ptr<ClientSession>& s) {
    events.push_back("unreg " + s->SessionId());
  });
  auto refused = server.RegisterSession(bg, std::make_shared<InProcessSession>("refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connect upstream \"x\": it did not start");
  EXPECT_EQ(server.FindSession("refused"), nullptr);
  // This session was never registered, so the call must not run the unregister hook; an "unreg
  // refused" would show in the events.
  server.UnregisterSession(bg, "refused");
  // The id is free again, and a session admitted runs its hooks.
  ASSERT_TRUE(server.RegisterSession(bg, std::make_shared<InProcessSession>("admitted")));
  EXPECT_EQ(events, (std::vector<std::string>{"reg admitted"}));
}

TEST_F(ServerTest, InProcessQueueHoldsAHundred) {
  InProcessSession s("q");
  Notification n{"notifications/message", std::nullopt};
  // Deliveries 0 to 99 fill the queue. The next one is refused at once instead of waiting for room
  // or pushing out an older message.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.Deliver(n)) << i;
  EXPECT_FALSE(s.Deliver(n));
  // Taking one message frees exactly the one place that the following Deliver uses.
  EXPECT_TRUE(s.TryNext());
  EXPECT_TRUE(s.Deliver(n));
  s.End();
  EXPECT_FALSE(s.Deliver(n));
}

TEST_F(ServerTest, CancelledOrEndedSessionsCancelTheCallInFlight) {
  // Atomic because the tool sets it on the calling thread while the test thread polls it.
  std::atomic<bool> entered{false};
  server.AddTool(NewTool("block", "blocks"),
                 [&](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
                   entered = true;
                   // WaitFor comes back early when the context ends; the ten seconds bound how
                   // long the test can hang on join.
                   if (!ctx.WaitFor(10s)) return CallToolResult::Text("not cancelled");
                   return base::Fail("cancelled: " + ctx.Err()->Message());
                 });
  auto session = std::make_shared<InProcessSession>("c");
  // Registered so that UnregisterSession can find it by id in the second half.
  ASSERT_TRUE(server.RegisterSession(bg, session));
  auto ctx = WithSession(bg, session);

  // The client's notifications/cancelled names the request id.
  std::string reply;
  // On its own thread because HandleMessage does not return until the tool has, and the
  // cancellation must be sent meanwhile.
  std::thread t([&] { reply = Reply(server, ctx, CallText("block", "{}", 77)); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // Sent with the same session context as the call, and with the id as the number 77 just as the
  // call had it. It goes out only after the tool has been entered, so there is a call in flight to
  // cancel.
  Reply(server, ctx, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})");
  t.join();
  EXPECT_NE(reply.find("cancelled"), std::string::npos) << reply;

  // Ending the session cancels what runs in it.
  entered = false;
  // entered was reset first; otherwise the wait below would pass on the first call's flag and the
  // session could end before this call had begun.
  std::thread t2([&] { reply = Reply(server, ctx, CallText("block", "{}", 78)); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // No request id is named here: ending the session has to reach the running call by itself.
  server.UnregisterSession(bg, "c");
  t2.join();
  EXPECT_NE(reply.find("cancelled"), std::string::npos) << reply;
}

TEST_F(ServerTest, ToolChangesAreAnnouncedWhenListChangedIsOn) {
  // The option is off by default, as the initialize reply with "listChanged":false shows, so this
  // test builds its own server.
  Server s({"n", "1"}, {.toolsListChanged = true});
  auto session = std::make_shared<InProcessSession>("x");
  ASSERT_TRUE(s.RegisterSession(bg, session));
  // The session is registered and initialized before the tool is added, so it is ready to receive
  // the announcement.
  s.HandleMessage(WithSession(bg, session), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  s.AddTool(NewTool("t", "t"), nullptr);
  // TryNext is asked once without waiting, so the notification must be in the queue by the time
  // AddTool returns.
  auto m = session->TryNext();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Notification>(*m).method, kMethodToolsListChanged);
  // No handler: the call fails with an error, not a crash.
  auto v = ReplyJson(s, bg, CallText("t"));
  EXPECT_EQ(v.at("error").at("code").as_int64(), kInternalError);
}

}  // namespace
}  // namespace corvd::mcp
