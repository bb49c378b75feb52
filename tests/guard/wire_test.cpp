// The guard's wire helpers: raw JSON pieces, event-stream replies, upstream paths, rates.
#include <gtest/gtest.h>

#include "cmd/corvd/guard_cmd.hpp"
#include "guard/call_event_writer.hpp"
#include "guard/engine.hpp"
#include "guard/raw_json.hpp"
#include "guard/upstream.hpp"

namespace corvd::guard {
namespace {

TEST(RawJSON, MembersAndElementsAsWritten) {
  std::string body = R"({"params":{"name":"x","arguments": {"b":1, "a":"}\"" } },"id":1})";
  auto params = RawMember(body, "params");
  ASSERT_TRUE(params);
  EXPECT_EQ(RawMember(*params, "arguments").value_or("-"), R"({"b":1, "a":"}\"" })");
  EXPECT_EQ(RawMember(body, "id").value_or("-"), "1");
  EXPECT_FALSE(RawMember(body, "method"));
  EXPECT_EQ(RawMember(R"({"a":1,"a":2})", "a").value_or("-"), "2");
  EXPECT_EQ(RawMember(R"({"\u0061":[1]})", "a").value_or("-"), "[1]");
  auto el = RawElements(R"([ {"name":"a", "x":1.50} ,"s,]", 3, null ])");
  ASSERT_TRUE(el);
  EXPECT_EQ(*el, (std::vector<std::string_view>{R"({"name":"a", "x":1.50})", R"("s,]")", "3", "null"}));
  EXPECT_FALSE(RawElements("{}"));
}

TEST(EventStreamReply, TakesTheResponseToTheRequestsID) {
  EventStreamReply r(boost::json::value(7));
  EXPECT_FALSE(r.Feed("id: 1\r\ndata:\r\n\r\n"));  // an empty priming event
  EXPECT_FALSE(r.Feed("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"));
  EXPECT_FALSE(r.Feed("data: {\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{}}\n\ndata: {\"jsonrpc\":\"2.0\","));
  EXPECT_TRUE(r.Feed("\ndata: \"id\":7,\"result\":{\"ok\":true}}\n\n"));
  EXPECT_EQ(r.Reply().value_or(""), "{\"jsonrpc\":\"2.0\",\n\"id\":7,\"result\":{\"ok\":true}}");
  EventStreamReply s(boost::json::value("a"));
  EXPECT_TRUE(s.Feed("data: {\"id\":\"a\",\"error\":{\"code\":1}}\n\n"));
}

// An event past the guard's cut may hold the reply: the reading ends there, and says so.
TEST(EventStreamReply, AnEventPastTheCutIsTooLarge) {
  const std::string big(kMaxUpstreamReply, 'x');
  for (const std::string& stream : {"data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"t\":\"" + big + "\"}}\n\n",
                                    "data: {\"jsonrpc\":\"2.0\",\"id\":7,\n" + std::string("data: ") + big + "\n"}) {
    EventStreamReply r(boost::json::value(7));
    bool done = false;
    for (std::size_t at = 0; at < stream.size() && !done; at += 64 << 10) done = r.Feed(stream.substr(at, 64 << 10));
    EXPECT_TRUE(done);
    EXPECT_TRUE(r.TooLarge());
    EXPECT_FALSE(r.Reply());
  }
  EXPECT_EQ(ReplyTooLarge(kMaxUpstreamReply), "upstream reply larger than the guard's limit of 4194304 bytes");
}

// The server's own messages on a call's stream go to whoever hears them, in order; the reply
// is kept apart.
TEST(EventStreamReply, HandsOverTheServersOwnMessages) {
  std::vector<std::string> other;
  EventStreamReply r(boost::json::value(7), [&](std::string_view m) { other.emplace_back(m); });
  EXPECT_FALSE(r.Feed("data: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"sampling/createMessage\"}\n\n"));
  EXPECT_FALSE(r.Feed("data: {\"method\":\"notifications/progress\",\n"));
  EXPECT_FALSE(r.Feed("data: \"params\":{\"progress\":1}}\n\ndata: not json\n\n"));
  EXPECT_TRUE(r.Feed("data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n"));
  EXPECT_EQ(r.Reply().value_or(""), "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}");
  EXPECT_EQ(other,
            (std::vector<std::string>{"{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"sampling/createMessage\"}",
                                      "{\"method\":\"notifications/progress\",\n\"params\":{\"progress\":1}}"}));
}

TEST(WithoutClientQuestions, DropsWhatCouldBeAskedAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {R"({"method":"initialize","params":{"capabilities":{"sampling":{},"elicitation":{"form":{}},"roots":{},"x":1}}})",
       R"({"method":"initialize","params":{"capabilities":{"x":1}}})"},
      {R"({"method":"initialize","params":{"capabilities":{"x":1}}})",
       R"({"method":"initialize","params":{"capabilities":{"x":1}}})"},
      {R"({"method":"initialize","params":{}})", R"({"method":"initialize","params":{}})"},
      {R"({"method":"initialize","params":{"capabilities":[1]}})",
       R"({"method":"initialize","params":{"capabilities":[1]}})"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutClientQuestions(c.in), c.out) << c.in;
}

// A call's answer as JSON while nothing is relayed; once a message is, an event stream whose
// last event is the answer, whatever status the handler set for it.
TEST(CallEventWriter, TurnsIntoAnEventStreamAtTheFirstMessage) {
  http::ResponseRecorder plain;
  {
    CallEventWriter w(plain);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"id\":1}\n");
  }
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"id\":1}\n");
  EXPECT_EQ(plain.headers.Get("Content-Type"), "application/json");

  http::ResponseRecorder streamed;
  {
    CallEventWriter w(streamed);
    EXPECT_TRUE(w.Relay(R"({"id":"s1","method":"elicitation/create"})"));
    EXPECT_TRUE(w.Relay("{\"method\":\"notifications/progress\",\n\"params\":{}}"));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(502);
    (void)w.Write("{\"error\":{}}\n");
  }
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed.body,
            "event: message\ndata: {\"id\":\"s1\",\"method\":\"elicitation/create\"}\n\n"
            "event: message\ndata: {\"method\":\"notifications/progress\",\ndata: \"params\":{}}\n\n"
            "event: message\ndata: {\"error\":{}}\n\n");
}

TEST(UpstreamURL, PathsJoinWithOneSlash) {
  EXPECT_EQ(JoinPaths("/mcp", "/"), "/mcp/");
  EXPECT_EQ(JoinPaths("/mcp/", "/x"), "/mcp/x");
  EXPECT_EQ(JoinPaths("", "/x"), "/x");
  EXPECT_EQ(JoinPaths("/a", "b"), "/a/b");
  auto u = ParseUpstreamURL("http://h:3000/mcp?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "h:3000");
  EXPECT_EQ(u->path, "/mcp");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_FALSE(ParseUpstreamURL("localhost:3000"));
  EXPECT_FALSE(ParseUpstreamURL("http:///x"));
  EXPECT_EQ(GuardServerName("http://localhost:3000/mcp"), "guard:localhost:3000");
  EXPECT_EQ(GuardServerName("not a url"), "guard:not a url");
  EXPECT_EQ(GuardServerID("http://localhost:3000/mcp"), GuardServerID("http://localhost:3000/mcp"));
  EXPECT_NE(GuardServerID("http://localhost:3000/mcp"), GuardServerID("http://localhost:3000/other"));
}

TEST(ParseRate, Forms) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"100/min", 100, ""},
      {" 5/s ", 300, ""},
      {"42", 42, ""},
      {"0/min", 0, "invalid rate \"0/min\": expected positive integer before /min"},
      {"-1/s", 0, "invalid rate \"-1/s\": expected positive integer before /s"},
      {"100/m", 0, "invalid rate \"100/m\": use N/min or N/s format"},
      {"abc", 0, "invalid rate \"abc\": use N/min or N/s format"},
      {"5/S", 0, "invalid rate \"5/S\": use N/min or N/s format"},
  };
  for (const auto& c : cases) {
    auto r = cmd::parseRate(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(r.value_or(-1), c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace corvd::guard
