// Callers on the guard's one upstream session: ids of the guard's own, replies and notices
// turned back, cancels and answers only for a caller's own calls.
#include "guard/call_map.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvd::guard {
namespace {

TEST(MessageShape, ReadsTopLevelMembersOnly) {
  auto s = ShapeOf(R"({"jsonrpc":"2.0","params":{"id":9,"method":"x"},"id":"a","method":"ping"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id.value_or("-"), R"("a")");
  EXPECT_EQ(s->method.value_or("-"), R"("ping")");
  EXPECT_EQ(s->params.value_or("-"), R"({"id":9,"method":"x"})");
  EXPECT_FALSE(s->answer);
  EXPECT_FALSE(s->repeatedID);
  // A key spelled with escapes is the key it spells, and a second id is noticed.
  auto twice = ShapeOf(R"({"id":1,"i\u0064":2,"result":{}})");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->repeatedID);
  EXPECT_TRUE(twice->answer);
  EXPECT_FALSE(ShapeOf("[1]"));
  EXPECT_EQ(Splice("abcdef", std::string_view("abcdef").substr(2, 2), "XYZ"), "abXYZef");
}

TEST(CallMap, IDsAreTheGuardsAndCancelsOnlyTheCallersOwn) {
  CallMap calls;
  auto a = calls.Begin("alice", "1", "s1", {});
  auto b = calls.Begin("bob", "1", "s1", {});
  EXPECT_NE(a->guardID, b->guardID);
  EXPECT_EQ(calls.Find("alice", "1").value_or("-"), a->guardID);
  EXPECT_EQ(calls.Find("bob", "1").value_or("-"), b->guardID);
  EXPECT_FALSE(calls.Find("mallory", "1"));
  EXPECT_FALSE(calls.Find("alice", "2"));
  auto s = calls.Begin("alice", R"("\u0078")", "s1", {});
  EXPECT_EQ(calls.Find("alice", R"("x")").value_or("-"), s->guardID);
  calls.End(a);
  EXPECT_FALSE(calls.Find("alice", "1"));
  EXPECT_EQ(calls.InFlight(), 2u);

  // A session that ended fails its calls, and only its.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = calls.Begin("carol", "7", "s2", cancel);
  calls.EndSession("s1");
  EXPECT_TRUE(b->sessionEnded);
  EXPECT_FALSE(c->sessionEnded);
  EXPECT_FALSE(ctx.Done());
  calls.EndSession("s2");
  EXPECT_TRUE(c->sessionEnded);
  EXPECT_TRUE(ctx.Done());
  calls.Moved(c, "s3", {});
  EXPECT_FALSE(c->sessionEnded);
}

TEST(CallMap, AnswersAreTheAskedCallersOnce) {
  CallMap calls;
  calls.ExpectAnswer("alice", "5");
  EXPECT_FALSE(calls.TakeAnswer("bob", "5"));
  EXPECT_TRUE(calls.TakeAnswer("alice", "5"));
  EXPECT_FALSE(calls.TakeAnswer("alice", "5"));
}

TEST(StreamRewriter, RepliesAndNoticesGetTheCallersID) {
  CallMap calls;
  auto call = calls.Begin("alice", R"("mine")", "s", {});
  auto other = calls.Begin("bob", "1", "s", {});
  const std::string g = call->guardID;
  StreamRewriter rw(calls, "alice", call.get(), 1 << 20);
  std::string out;
  out += rw.Feed("event: message\nid: 1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",");
  out += rw.Feed("\"params\":{\"requestId\":" + g + ",\"progress\":1}}\r\n\r\n");
  out += rw.Feed("id: 2\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"s-9\",\"method\":\"sampling/createMessage\"}\n\n");
  out += rw.Feed("data: {\"jsonrpc\":\"2.0\",\"id\":\"other\",\"result\":{}}\n\n");
  out += rw.Feed("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + other->guardID + ",\"result\":{}}\n\n");
  out += rw.Feed("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":" +
                 other->guardID + "}}\n\n");
  EXPECT_FALSE(rw.SawReply());
  out += rw.Feed("id: 3\ndata: {\"jsonrpc\":\"2.0\",\n");
  out += rw.Feed("data: \"id\":" + g + ",\"result\":{\"ok\":true}}\n\n: comment\n");
  out += rw.Finish();
  EXPECT_TRUE(rw.SawReply());
  // The upstream's event ids, and what answers or names another call, never reach the caller.
  EXPECT_EQ(out,
            "event: message\n"
            "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"requestId\":\"mine\","
            "\"progress\":1}}\n\r\n"
            "data: {\"jsonrpc\":\"2.0\",\"id\":\"s-9\",\"method\":\"sampling/createMessage\"}\n\n"
            "data: {\"jsonrpc\":\"2.0\",\n"
            "data: \"id\":\"mine\",\"result\":{\"ok\":true}}\n\n: comment\n");
  EXPECT_EQ(out.find(g), std::string::npos);
  // The server's request is alice's to answer.
  EXPECT_FALSE(calls.TakeAnswer("bob", R"("s-9")"));
  EXPECT_TRUE(calls.TakeAnswer("alice", R"("s-9")"));
}

// An event past the limit is dropped whole, however it arrives; the stream goes on after it.
TEST(StreamRewriter, AnEventPastTheLimitIsDropped) {
  CallMap calls;
  auto call = calls.Begin("alice", "5", "s", {});
  const std::string big(300, 'x');
  const std::string reply = "data: {\"id\":" + call->guardID + ",\"result\":{}}\n\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    StreamRewriter rw(calls, "alice", call.get(), 256);
    const std::string stream =
        "event: message\ndata: {\"id\":" + call->guardID + ",\"result\":\"" + big + "\"}\n\n: after\n\n" + reply;
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += piece) out += rw.Feed(stream.substr(at, piece));
    out += rw.Finish();
    EXPECT_TRUE(rw.Oversized()) << piece;
    EXPECT_TRUE(rw.SawReply()) << piece;
    EXPECT_EQ(out, ": after\n\ndata: {\"id\":5,\"result\":{}}\n\n") << piece;
  }
  // The stream of a notification carries no reply at all, and no event id.
  StreamRewriter none(calls, "alice", nullptr, 1 << 20);
  EXPECT_EQ(none.Feed("id: 7\ndata: {\"id\":" + call->guardID + ",\"result\":{}}\n\ndata: {\"method\":\"x\"}\n\n"),
            "data: {\"method\":\"x\"}\n\n");
}

// A batch on a caller's stream is taken apart: each member routed as a message of its own,
// what is another's dropped; a text that is no JSON goes nowhere.
TEST(StreamRewriter, BatchesAreTakenApartAndNoJSONIsDropped) {
  CallMap calls;
  auto call = calls.Begin("alice", "7", "s", {});
  auto other = calls.Begin("bob", "7", "s", {});
  StreamRewriter rw(calls, "alice", call.get(), 1 << 20);
  std::string out;
  out += rw.Feed("event: message\r\ndata: [{\"jsonrpc\":\"2.0\",\"id\":" + other->guardID +
                 ",\"result\":{\"secret\":\"bob's\"}},\r\n");
  out += rw.Feed("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"requestId\":" +
                 other->guardID + "}},{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"roots/list\"},\r\n");
  out += rw.Feed("data: {\"jsonrpc\":\"2.0\",\"id\":" + call->guardID + ",\"result\":{\"mine\":true}}]\r\n\r\n");
  out += rw.Feed("data: [[{\"id\":" + call->guardID + ",\"result\":1}], 5, \"x\"]\n\n");
  out += rw.Feed("data: {\"id\":" + other->guardID + ",\"result\":{}} trailing\n\n");
  out += rw.Feed("data: {\"id\":" + other->guardID + ",\"result\":{}\n\n");
  out += rw.Feed("data: [{\"id\":" + other->guardID + ",\"result\":{}}]\n\n");
  out += rw.Finish();
  EXPECT_TRUE(rw.SawReply());
  EXPECT_EQ(out,
            "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"roots/list\"}\n\r\n"
            "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"mine\":true}}\n\r\n");
  EXPECT_EQ(out.find("bob's"), std::string::npos);
  EXPECT_TRUE(calls.TakeAnswer("alice", R"("q")"));
}

// The limit is of the JSON-RPC text an event carries (its data), however the event is written
// and however its bytes arrive: a text of exactly the limit passes, one byte more does not.
TEST(StreamRewriter, TheLimitCountsTheDataAlone) {
  CallMap calls;
  auto call = calls.Begin("alice", "5", "s", {});
  constexpr std::size_t kLimit = 1024;
  const std::string head = "{\"id\":" + call->guardID + ",\"result\":\"";
  const std::string tail = "\"}";
  auto text = [&](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  struct Form {
    std::string name;
    std::function<std::string(const std::string&)> write;
  };
  const std::vector<Form> forms = {
      {"plain", [](const std::string& t) { return "data: " + t + "\n\n"; }},
      {"no space", [](const std::string& t) { return "data:" + t + "\n\n"; }},
      {"crlf with event and id lines",
       [](const std::string& t) {
         return "event: message\r\nid: 123456789\r\nretry: 5000\r\ndata: " + t + "\r\n\r\n";
       }},
      {"split over two data lines",
       [](const std::string& t) {
         auto cut = t.find(',');
         return "data: " + t.substr(0, cut + 1) + "\ndata: " + t.substr(cut + 1) + "\n\n";
       }},
  };
  for (const auto& f : forms) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{4096}}) {
      for (std::size_t size : {kLimit, kLimit + 1}) {
        // Two data lines hold the line feed between them: the text is one byte longer.
        const std::size_t body = f.name.starts_with("split") ? size - 1 : size;
        StreamRewriter rw(calls, "alice", call.get(), kLimit);
        const std::string stream = f.write(text(body));
        std::string out;
        for (std::size_t at = 0; at < stream.size(); at += piece) out += rw.Feed(stream.substr(at, piece));
        out += rw.Finish();
        const std::string what = f.name + " piece " + std::to_string(piece) + " size " + std::to_string(size);
        EXPECT_EQ(rw.SawReply(), size == kLimit) << what;
        EXPECT_EQ(rw.Oversized(), size > kLimit) << what;
        EXPECT_EQ(out.empty(), size > kLimit) << what;
      }
    }
  }
  // Lines other than data are held to their own bound.
  StreamRewriter rw(calls, "alice", call.get(), kLimit);
  std::string out =
      rw.Feed(": " + std::string(StreamRewriter::kMaxEventLines, 'c') + "\ndata: {\"id\":" + call->guardID +
              ",\"result\":1}\n\ndata: {\"id\":" + call->guardID + ",\"result\":2}\n\n");
  EXPECT_TRUE(rw.Oversized());
  EXPECT_EQ(out, "data: {\"id\":5,\"result\":2}\n\n");
}

// A JSON reply within the shared session gives the caller its own reply alone.
TEST(RouteReplyBody, TheCallersReplyAlone) {
  CallMap calls;
  auto call = calls.Begin("alice", R"("a")", "s", {});
  auto other = calls.Begin("bob", R"("a")", "s", {});
  const std::string g = call->guardID, o = other->guardID;
  struct Case {
    std::string body;
    std::optional<std::string> want;
    bool forCall = true;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":)" + g + R"(,"result":{}})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":)" + o + R"(,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad"}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad"}})"},
      {"[{\"id\":" + o + ",\"result\":\"bob's\"},{\"id\":" + g + ",\"result\":1}]", "{\"id\":\"a\",\"result\":1}"},
      {"[{\"id\":" + o + ",\"result\":\"bob's\"}]", std::nullopt},
      {"[{\"id\":" + g + ",\"result\":1},{\"id\":null,\"error\":{}}]",
       "[{\"id\":\"a\",\"result\":1},{\"id\":null,\"error\":{}}]"},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"s1","method":"sampling/createMessage"})", std::nullopt},
      {"{\"id\":" + g + ",\"id\":" + o + ",\"result\":1}", std::nullopt},
      {"Internal Server Error", "Internal Server Error"},
      {"", ""},
      // A notification's reply carries no reply of the caller's at all.
      {"{\"id\":" + g + ",\"result\":1}", std::nullopt, false},
      {R"({"id":null,"error":{"code":1}})", R"({"id":null,"error":{"code":1}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteReplyBody(c.body, c.forCall ? call.get() : nullptr), c.want) << c.body;
}

// A reply read back for a call (tools/call, tools/list) is the call's own alone, under the
// caller's id, whatever else the body holds.
TEST(ReplyFor, TheCallsOwnReplyAloneUnderTheCallersID) {
  const std::string g = R"("corvd-9")";
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"result":{},"jsonrpc":"2.0","id":"corvd-9"})", R"({"result":{},"jsonrpc":"2.0","id":7})"},
      {R"({"id":"corvd-8","result":"bob's"})", std::nullopt},
      {R"([{"id":"corvd-8","result":"bob's"},{"id":"corvd-9","result":1}])", R"({"id":7,"result":1})"},
      {R"([{"id":"corvd-8","result":"bob's"}])", std::nullopt},
      {R"([{"id":null,"error":{"code":1}},{"id":"corvd-9","result":1}])", R"({"id":7,"result":1})"},
      {R"({"id":null,"error":{"code":-32600}})", R"({"id":null,"error":{"code":-32600}})"},
      {R"({"id":"corvd-9","method":"x"})", std::nullopt},
      {R"({"id":"corvd-9","id":"corvd-8","result":1})", std::nullopt},
      {"Internal Server Error", "Internal Server Error"},
      {R"("just text")", R"("just text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyFor(c.body, g, "7"), c.want) << c.body;
  // A caller's own id compares as the same number however the upstream writes it.
  EXPECT_EQ(ReplyFor(R"({"id":1.0,"result":1})", "1", "1"), R"({"id":1,"result":1})");
}

}  // namespace
}  // namespace corvd::guard
