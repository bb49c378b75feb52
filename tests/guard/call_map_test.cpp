// Callers on the guard's one upstream session: ids of the guard's own, replies and notices
// turned back, cancels and answers only for a caller's own calls.
#include "guard/call_map.hpp"

#include <gtest/gtest.h>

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

  EXPECT_EQ(RestoreID(R"({"result":{},"jsonrpc":"2.0","id":)" + g + "}", *call),
            R"({"result":{},"jsonrpc":"2.0","id":"mine"})");
  EXPECT_EQ(RestoreID(R"({"id":"x","result":1})", *call), R"({"id":"x","result":1})");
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

}  // namespace
}  // namespace corvd::guard
