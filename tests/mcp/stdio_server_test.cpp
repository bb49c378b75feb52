/*
 * Runs ServeStdio in its own thread against real pipes while the test writes request lines into
 * one pipe and reads reply lines from the other. Tools and session hooks are put on the server
 * before Start, since the serving thread uses that same object from then on. The loop ends when
 * the write end of its input is closed, so each test ends with that close followed by a join, in
 * its body or in TearDown. The tests cover plain request and reply, refusal of bad lines, and
 * parallel, queued, refused and cancelled calls.
 */
#include "mcp/stdio_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "mcp/line_reader.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A server on a pair of pipes, with the test on the other ends.
class StdioServe : public ::testing::Test {
 protected:
  // Takes the options by value and fills in the server's ends of both pipes, so a test sets only
  // the limits it cares about. Pipe index 0 is the read end and 1 the write end: the server reads
  // in[0] and writes out[1], the test holds the other two.
  void Start(StdioServerOptions opts = {}) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    toServer = in[1];
    fromServer = out[0];
    opts.inFd = in[0];
    opts.outFd = out[1];
    serverIn = in[0];
    serverOut = out[1];
    // The options are copied into the thread because Start returns while the server still runs.
    // The result is a plain field, so it may be read only after the join.
    runner = std::thread([this, opts] {
      result = ServeStdio(base::Context::Background(), server, opts);
      done = true;
    });
  }
  // The order matters: closing the write end gives the server end of input, so the join can
  // return, and only then are the descriptors it was using closed. Closing them earlier could pull
  // them from under the running thread.
  void TearDown() override {
    if (toServer >= 0) close(toServer);
    if (runner.joinable()) runner.join();
    for (int fd : {fromServer, serverIn, serverOut}) {
      if (fd >= 0) close(fd);
    }
  }
  void Send(std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    ASSERT_TRUE(WriteAll(toServer, l));
  }
  // The next reply line, parsed; null after 5 s without one.
  json::value Next() {
    std::string line;
    // One reader for all calls: a reader per call would lose the lines it buffered.
    if (!reader) reader = std::make_unique<LineReader>(fromServer, 64 << 20);
    // The time limit is for each call, not for the whole test. A line that is not valid JSON also
    // comes back as null, so callers see it just as they see a timeout.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    if (reader->Next(ctx, line) != LineReader::Outcome::Line) return nullptr;
    auto v = base::json::Parse(line);
    return v ? *v : json::value();
  }

  Server server{{"stdio-test", "1"}};
  int toServer = -1, fromServer = -1, serverIn = -1, serverOut = -1;
  std::unique_ptr<LineReader> reader;
  std::thread runner;
  base::Status result;
  std::atomic<bool> done{false};
};

TEST_F(StdioServe, AnswersLineByLineAndEndsWithItsInput) {
  server.AddTool(NewTool("echo", "echo"),
                 [](const base::Context&, const CallToolRequest& r) -> base::Result<CallToolResult> {
                   return CallToolResult::Text(std::string(r.StringArg("message")));
                 });
  std::vector<std::string> sessions;
  // The hooks append to a local vector without a lock, which is why it is compared only after the
  // server thread has been joined.
  server.OnRegisterSession(
      [&](const base::Context&, const std::shared_ptr<ClientSession>& s) { sessions.push_back("+" + s->SessionId()); });
  server.OnUnregisterSession(
      [&](const base::Context&, const std::shared_ptr<ClientSession>& s) { sessions.push_back("-" + s->SessionId()); });
  Start();
  Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  auto init = Next();
  EXPECT_EQ(init.at("result").at("protocolVersion").as_string(), "2025-06-18");
  // A notification carries no id and gets no reply, so the next line read must already belong to
  // the tool call.
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Send(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{"message":"hello"}}})");
  auto call = Next();
  EXPECT_EQ(call.at("id").as_string(), "c");
  EXPECT_EQ(call.at("result").at("content").at(0).at("text").as_string(), "hello");
  close(toServer);
  // Marks the descriptor as closed so that TearDown does not close the same number again.
  toServer = -1;
  runner.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(sessions, (std::vector<std::string>{"+stdio", "-stdio"}));
}

TEST_F(StdioServe, BadLinesGetErrorsAndTheServerGoesOn) {
  // The limit of 1,048,576 bytes separates the two large cases: the one with 3,145,728 letters is
  // over it, while the nested one, a little over 200,000 bytes, is under it and so fails in
  // parsing.
  Start({.maxLineBytes = 1 << 20});
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  struct Case {
    const char* name;
    std::string line;
    int64_t code;
    // The expected id as JSON text, so "1" is the number 1 and "null" is a JSON null.
    const char* id;
  };
  const Case cases[] = {
      // A line that cannot be parsed keeps the id it shows.
      {"malformed", R"({"jsonrpc":"2.0","id":1,"method")", kParseError, "1"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       kInvalidRequest, "null"},
      {"no method", R"({"jsonrpc":"2.0","id":3})", kInvalidRequest, "3"},
      {"array id", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", kInvalidRequest, "null"},
      {"several MiB", R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"x":")" + std::string(3 << 20, 'x') + "\"}}",
       kInvalidRequest, "null"},
      {"deeply nested", deep, kParseError, "1"},
  };
  for (const auto& c : cases) {
    Send(c.line);
    auto v = Next();
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v.at("error").at("code").as_int64(), c.code) << c.name;
    EXPECT_EQ(base::json::Marshal(v.at("id")), c.id) << c.name;
  }
  // The same server has answered all the bad lines by now; a normal reply here shows that none of
  // them ended the loop.
  Send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(base::json::Marshal(Next()), R"({"jsonrpc":"2.0","id":9,"result":{}})");
}

TEST_F(StdioServe, CallsRunInParallelAndCanBeCancelled) {
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> release{false};
  server.AddTool(NewTool("wait", "waits"),
                 [&](const base::Context& ctx, const CallToolRequest& r) -> base::Result<CallToolResult> {
                   int now = ++running;
                   // Raises the peak to the new count without losing a higher value set by another
                   // call. A failed exchange reloads p, so with a peak of 1 and a count of 2 it
                   // retries until the peak is at least 2.
                   for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
                   }
                   // Such a call ignores the release flag, so call 1 keeps its worker busy until
                   // its own cancellation arrives.
                   bool untilCancelled = r.StringArg("mode") == "until-cancelled";
                   while (!ctx.Done() && (untilCancelled || !release)) ctx.WaitFor(1ms);
                   --running;
                   if (ctx.Done()) return base::Fail("call cancelled");
                   return CallToolResult::Text("waited");
                 });
  Start({.workers = 2, .queueSize = 1});
  // One call at a time, so that each is taken by a worker before the next arrives.
  Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait","arguments":{"mode":"until-cancelled"}}})");
  while (running < 1) std::this_thread::sleep_for(1ms);
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait","arguments":{}}})");
  while (running < 2) std::this_thread::sleep_for(1ms);
  // Both workers busy: one more waits in the queue, the next is refused.
  Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait","arguments":{}}})");
  Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"wait","arguments":{}}})");
  // Calls 1 and 2 are still waiting and 3 is queued, so the refusal of 4 is the first reply
  // although it was sent last.
  auto busy = Next();
  EXPECT_EQ(busy.at("id").as_int64(), 4);
  EXPECT_EQ(busy.at("error").at("code").as_int64(), kInternalError);
  // Frees call 2, whose worker then takes call 3 and finds the flag already set. Call 1 still
  // holds the other worker, so the replies come as 2, then 3.
  release = true;
  EXPECT_EQ(Next().at("id").as_int64(), 2);
  EXPECT_EQ(Next().at("id").as_int64(), 3);
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  auto cancelled = Next();
  EXPECT_EQ(cancelled.at("id").as_int64(), 1);
  EXPECT_EQ(cancelled.at("error").at("message").as_string(), "call cancelled");
  // Call 3 began only after 2 had left the count, and 4 never ran, so no more than two were inside
  // at once.
  EXPECT_EQ(peak, 2);
}

}  // namespace
}  // namespace corvd::mcp
