// Round-trip latency of one tools/call (a small echo) over each transport, against a server in
// this process and against a child-process server, beside the raw channels on the same
// machine: a pipe through `cat`, a loopback TCP socket, and a bare HTTP POST. Each benchmark
// reports the median and the 99th percentile in microseconds as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "fixtures/mcp/fixture_tools.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/client.hpp"
#include "mcp/inprocess.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/sse_client.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/streamable_client.hpp"
#include "mcp/streamable_server.hpp"

using namespace corvd;
using Clock = std::chrono::steady_clock;

namespace {

// Runs during static initialization, before main. With SIGPIPE ignored, writing to a pipe or
// socket whose other end has gone fails with an error instead of killing the process.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Shared by the raw request texts and by Echo, so every channel carries the same payload.
const std::string kMessage = "hello, round trip";

// Times each iteration of fn and reports p50 and p99.
template <typename Fn>
void Measure(benchmark::State& state, Fn&& fn) {
  std::vector<double> us;
  // Room for the first 100,000 samples, so that storing them causes no reallocation between round
  // trips.
  us.reserve(100000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    // One failed round trip ends the benchmark, and no percentile counters are reported.
    if (!fn()) {
      state.SkipWithError("round trip failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The indexing below needs at least one sample.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // For an even count this is the upper of the two middle values: with 200 samples, index 100.
  state.counters["p50_us"] = us[us.size() / 2];
  // With 200 samples this is index 198; with a single sample it is index 0, the same as the
  // median.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// --- raw channels -----------------------------------------------------------------------

void BM_RawPipe(benchmark::State& state) {
  base::ProcessOptions po;
  po.argv = {"cat"};
  po.stdinMode = base::Stdio::Pipe;
  po.stdoutMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(po);
  if (!proc) return state.SkipWithError("cannot start cat");
  mcp::LineReader reader((*proc)->StdoutFd(), 1 << 20);
  // The trailing newline matters: cat returns the bytes unchanged, and the reader waits for a
  // complete line.
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + kMessage +
      "\"}}}\n";
  std::string got;
  auto bg = base::Context::Background();
  Measure(state, [&] {
    return mcp::WriteAll((*proc)->StdinFd(), line) && reader.Next(bg, got) == mcp::LineReader::Outcome::Line;
  });
  (void)(*proc)->CloseWithTimeout(std::chrono::seconds(1));
}
BENCHMARK(BM_RawPipe)->UseRealTime();

// The floor for a TCP transport: a thread echoes bytes on one accepted connection while this
// thread writes a line and waits for it to come back.
void BM_RawSocket(benchmark::State& state) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr goes in with port 0 and getsockname writes the kernel's chosen port back into it, so the
  // same struct serves for connect below.
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(ls);
    return state.SkipWithError("cannot listen");
  }
  std::thread echo([ls] {
    int c = accept(ls, nullptr, nullptr);
    char buf[4096];
    // Ends when read returns 0, after the peer has shut down, or a negative value on error.
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
      if (!mcp::WriteAll(c, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Turns off Nagle's algorithm, which could hold a small write back until earlier data is
  // acknowledged and so distort the latency.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("cannot connect");
  mcp::LineReader reader(s, 1 << 20);
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + kMessage +
      "\"}}}\n";
  std::string got;
  auto bg = base::Context::Background();
  Measure(state, [&] { return mcp::WriteAll(s, line) && reader.Next(bg, got) == mcp::LineReader::Outcome::Line; });
  // The shutdown makes the echo thread's read return, so the join below can finish. Joining first
  // would wait forever.
  shutdown(s, SHUT_RDWR);
  close(s);
  echo.join();
  close(ls);
}
BENCHMARK(BM_RawSocket)->UseRealTime();

// The handler sends the request body back with no routing or JSON work, which leaves the cost of
// HTTP itself. The check looks at the status, not at the returned text.
void BM_RawHTTPPost(benchmark::State& state) {
  http::Server server([](http::ResponseWriter& w, http::Request& req) {
    (void)req.LoadBody();
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(req.Body());
  });
  auto l = server.ListenTCP("127.0.0.1", 0);
  if (!l) return state.SkipWithError("cannot listen");
  http::Client client;
  http::ClientRequest req{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(l->port) + "/",
      .headers = {{"Content-Type", "application/json"}},
      .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" +
              kMessage + "\"}}}"};
  auto bg = base::Context::Background();
  Measure(state, [&] {
    auto r = client.Do(bg, req);
    return r && r->status == 200;
  });
  (void)server.Shutdown(std::chrono::seconds(2));
}
BENCHMARK(BM_RawHTTPPost)->UseRealTime();

// --- our layer ------------------------------------------------------------------------------

struct Fixture {
  mcp::Server server{{"bench", "1"}};
  mcp::fixture::State state;
  // Registers the tools once server and state both exist. As this is also the base of HostedHTTP,
  // the tools are in place before that constructor mounts anything.
  Fixture() { mcp::fixture::AddTools(server, state); }
};

// Counts as a success when the call returns a result with some content; the echoed text itself is
// not compared.
bool Echo(mcp::Client& c) {
  auto r = c.CallTool(base::Context::Background(), mcp::CallToolRequest::Make("echo", {{"message", kMessage}}));
  return r && !r->Content().empty();
}

// Common path of the client benchmarks: takes ownership of the transport, initializes the session
// untimed, then measures echo calls. A null transport is reported here, so callers can pass on a
// failed creation unchecked.
void RunClient(benchmark::State& state, std::unique_ptr<mcp::ClientTransport> t) {
  if (!t) return state.SkipWithError("no transport");
  mcp::Client c(std::move(t));
  // The 20 seconds cover the handshake; Echo uses a background context of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  if (auto init = c.Initialize(ctx, {"bench", "1"}); !init) return state.SkipWithError(init.error().Message().c_str());
  Measure(state, [&] { return Echo(c); });
  (void)c.Close();
}

// Measures the server without client or transport: the raw request text goes straight into
// HandleMessage, under a context that carries a session.
void BM_HandleMessage(benchmark::State& state) {
  Fixture f;
  std::string raw =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + kMessage +
      "\"}}}";
  auto session = std::make_shared<mcp::InProcessSession>("s");
  auto ctx = mcp::WithSession(base::Context::Background(), session);
  Measure(state, [&] {
    auto reply = f.server.HandleMessage(ctx, raw);
    // Encoding the reply belongs to the timed work, as a transport would also have to produce the
    // text.
    return reply && !mcp::EncodeMessage(*reply).empty();
  });
}
BENCHMARK(BM_HandleMessage)->UseRealTime();

void BM_InProcess(benchmark::State& state) {
  // Declared before the client exists and destroyed after RunClient returns, so the transport's
  // reference to the server stays valid.
  Fixture f;
  RunClient(state, std::make_unique<mcp::InProcessTransport>(f.server));
}
BENCHMARK(BM_InProcess)->UseRealTime();

// Our server on loopback HTTP in this process.
struct HostedHTTP : Fixture {
  http::Router router;
  std::unique_ptr<mcp::StreamableHTTPServer> streamable;
  std::unique_ptr<mcp::SSEServer> sse;
  // Declared after the router and both MCP servers, so it is destroyed before them.
  std::unique_ptr<http::Server> http;
  std::string url;
  // The mode picks one of the two servers: "sse" is mounted with its own routes and reached at
  // /sse, while any other value is served at /mcp and is stateless only for "stateless". If
  // listening fails, url stays empty.
  HostedHTTP(const std::string& mode) {
    if (mode == "sse") {
      sse = std::make_unique<mcp::SSEServer>(server);
      sse->Mount(router);
    } else {
      streamable = std::make_unique<mcp::StreamableHTTPServer>(
          server, mcp::StreamableHTTPOptions{.stateless = mode == "stateless"});
      streamable->Mount(router, "/mcp");
    }
    // The routes are mounted before the handler is taken and the port opened, so no request can
    // arrive ahead of them.
    http = std::make_unique<http::Server>(router.AsHandler());
    if (auto l = http->ListenTCP("127.0.0.1", 0)) {
      url = "http://127.0.0.1:" + std::to_string(l->port) + (mode == "sse" ? "/sse" : "/mcp");
    }
  }
  // Runs before any member is destroyed, so the router and MCP servers still exist while requests
  // wind down.
  ~HostedHTTP() { (void)http->Shutdown(std::chrono::seconds(2)); }
};

// Turns a failed creation into null, which RunClient reports. "streamable" and "stateless" get the
// same client; the difference lies in the server.
std::unique_ptr<mcp::ClientTransport> HTTPTransport(const std::string& mode, const std::string& url) {
  if (mode == "sse") {
    auto t = mcp::SSEClientTransport::Create({.url = url});
    return t ? std::move(*t) : nullptr;
  }
  auto t = mcp::StreamableHTTPClientTransport::Create({.url = url, .openGetStream = false});
  return t ? std::move(*t) : nullptr;
}

void BM_StreamableHTTP_InProcessServer(benchmark::State& state) {
  // h outlives the client, which RunClient closes and destroys before it returns.
  HostedHTTP h("streamable");
  RunClient(state, HTTPTransport("streamable", h.url));
}
BENCHMARK(BM_StreamableHTTP_InProcessServer)->UseRealTime();

void BM_StatelessHTTP_InProcessServer(benchmark::State& state) {
  HostedHTTP h("stateless");
  RunClient(state, HTTPTransport("stateless", h.url));
}
BENCHMARK(BM_StatelessHTTP_InProcessServer)->UseRealTime();

void BM_SSE_InProcessServer(benchmark::State& state) {
  HostedHTTP h("sse");
  RunClient(state, HTTPTransport("sse", h.url));
}
BENCHMARK(BM_SSE_InProcessServer)->UseRealTime();

// Our server as a child program.
void BM_Stdio_ChildServer(benchmark::State& state) {
  // The child's path is a macro set by the build; "stdio" tells it which transport to serve.
  RunClient(state, std::make_unique<mcp::StdioClientTransport>(
                       mcp::StdioClientOptions{.command = CORVD_MCP_BENCH_SERVER, .args = {"stdio"}}));
}
BENCHMARK(BM_Stdio_ChildServer)->UseRealTime();

// Starts the server program with the mode as its argument, learns its port from the first line on
// stderr, then measures as the in-process cases do.
void RunChildHTTP(benchmark::State& state, const std::string& mode) {
  base::ProcessOptions po;
  po.argv = {CORVD_MCP_BENCH_SERVER, mode};
  po.stderrMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(po);
  if (!proc) return state.SkipWithError("cannot start the server");
  mcp::LineReader reader((*proc)->StderrFd(), 4096);
  std::string line;
  // Bounds the wait for the port line, so a child that stays silent cannot hang the run.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  if (reader.Next(ctx, line) != mcp::LineReader::Outcome::Line || !line.starts_with("PORT=")) {
    return state.SkipWithError("the server did not report its port");
  }
  // Drops the five characters of "PORT=", so "PORT=8123" leaves "8123".
  std::string url = "http://127.0.0.1:" + line.substr(5) + (mode == "sse" ? "/sse" : "/mcp");
  RunClient(state, HTTPTransport(mode, url));
}

void BM_StreamableHTTP_ChildServer(benchmark::State& state) {
  RunChildHTTP(state, "streamable");
}
BENCHMARK(BM_StreamableHTTP_ChildServer)->UseRealTime();

void BM_SSE_ChildServer(benchmark::State& state) {
  RunChildHTTP(state, "sse");
}
BENCHMARK(BM_SSE_ChildServer)->UseRealTime();

}  // namespace
