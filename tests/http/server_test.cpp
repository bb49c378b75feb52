/*
 * Runs the HTTP server on real sockets and checks what a client sees. A test fills a Router,
 * starts a TestServer on a free loopback port (or a Server of its own for Unix sockets), and talks
 * to it through Client or, where exact bytes or connection state matter, through RawConn. Handlers
 * run on the server's threads, so what they share with the test body goes through a Latch, an
 * atomic or a mutex. Timed tests first wait until the handler has started, then hang up or shut
 * down.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http/client.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/sse.hpp"
#include "http/test_util.hpp"

using namespace corvd;
using namespace corvd::http;
using namespace std::chrono_literals;
using corvd::http::testing::RawConn;

namespace {

// A server with a router on 127.0.0.1 and a free port.
struct TestServer {
  explicit TestServer(Router& router, ServerOptions opts = {}) : server(router.AsHandler(), std::move(opts)) {
    // Port 0 lets the system pick a free port, so tests can run side by side; the one chosen comes
    // back in info. If listening fails, port stays 0.
    auto info = server.ListenTCP("127.0.0.1", 0);
    // The error may be read just when there is no value, hence the condition around the message.
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().Message());
    if (info) {
      port = info->port;
      address = info->address;
    }
  }
  // The path is appended as it stands, so callers write escapes such as %20 themselves.
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  Server server;
  uint16_t port = 0;
  std::string address;
};

std::string TempPath(std::string_view name) {
  // The process id in the directory name keeps two runs at the same time from taking each other's
  // socket files. The directory has to exist before a socket can be bound in it.
  auto dir = std::filesystem::temp_directory_path() / ("corvd-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// A one-shot signal between threads.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // The predicate covers a Set that came before the Wait as well as spurious wake-ups. Nothing
    // resets the flag, so later waits return at once; false means the time ran out.
    return cv.wait_for(lk, d, [&] { return set; });
  }
};

}  // namespace

TEST(Server, ServesThroughClientAndReportsBoundAddress) {
  Router r;
  r.Get("/api/items/{id}", [](ResponseWriter& w, Request& req) {
    boost::json::object o;
    o["id"] = std::string(req.Param("id"));
    o["q"] = req.QueryValue("q");
    o["remote_has_port"] = req.RemoteAddr().starts_with("127.0.0.1:");
    o["local_port"] = req.peer.localPort;
    WriteJSON(w, 200, o);
  });
  TestServer ts(r);
  ASSERT_NE(ts.port, 0);
  EXPECT_EQ(ts.address, "127.0.0.1:" + std::to_string(ts.port));
  Client c;
  auto resp = c.Do(base::Context::Background(), {.url = ts.URL("/api/items/a%20b?q=x+y")});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
  // The text can be compared whole because boost::json::object keeps insertion order. The id shows
  // %20 decoded in the path, q shows the plus decoded in the query, and WriteJSON ends the body
  // with a newline.
  EXPECT_EQ(resp->body,
            "{\"id\":\"a b\",\"q\":\"x y\",\"remote_has_port\":true,\"local_port\":" + std::to_string(ts.port) + "}\n");
}

TEST(Server, KeepAliveServesManyRequestsOnOneConnection) {
  Router r;
  r.Post("/echo", [](ResponseWriter& w, Request& req) { (void)w.Write(req.Body()); });
  // The Flush sends the header while the full length is still unknown, so this reply has to go out
  // chunked. The echo reply above it is never flushed and carries a Content-Length.
  r.Get("/stream", [](ResponseWriter& w, Request&) {
    (void)w.Write("part1;");
    (void)w.Flush();
    (void)w.Write("part2");
  });
  TestServer ts(r);
  RawConn conn(ts.port);
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  std::string first = conn.ReadUntil("hello");
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos);
  conn.Clear();
  ASSERT_TRUE(conn.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string second = conn.ReadUntil("0\r\n\r\n");
  EXPECT_NE(second.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // Chunk sizes are hexadecimal byte counts: 6 for "part1;", 5 for "part2", and 0 to end the body.
  EXPECT_NE(second.find("6\r\npart1;\r\n5\r\npart2\r\n0\r\n\r\n"), std::string::npos);
  conn.Clear();
  // A request whose body the handler never read still leaves the connection usable.
  ASSERT_TRUE(
      conn.Send("POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /stream HTTP/1.1\r\n\r\n"));
  // The three bytes "abc" must be skipped as the unread body, or the next request line would begin
  // with "abcGET". The 404 reply is not chunked, so the final zero chunk belongs to the second
  // reply and both have arrived by then.
  std::string third = conn.ReadUntil("0\r\n\r\n");
  EXPECT_NE(third.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_NE(third.find("part2"), std::string::npos);
  EXPECT_FALSE(conn.ClosedByPeer());
}

TEST(Server, BodyOverLimitIs413) {
  Router r;
  r.Post("/default", [](ResponseWriter& w, Request& req) { (void)w.Write(std::to_string(req.Body().size())); });
  r.Post(
      "/big", [](ResponseWriter& w, Request& req) { (void)w.Write(std::to_string(req.Body().size())); },
      RouteOptions{.maxBodyBytes = 8 << 20});
  TestServer ts(r);
  Client c;
  auto ctx = base::Context::Background();
  // 5242880 bytes: too many for the default limit, yet within the 8388608 that /big allows.
  std::string fiveMiB(5 << 20, 'x');
  auto over = c.Do(ctx, {.method = "POST", .url = ts.URL("/default"), .body = fiveMiB});
  ASSERT_TRUE(over.has_value()) << over.error().Message();
  EXPECT_EQ(over->status, 413);
  auto fits = c.Do(ctx, {.method = "POST", .url = ts.URL("/big"), .body = fiveMiB});
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, std::to_string(5 << 20));
  // A chunked body has no length up front: cut while reading.
  RawConn conn(ts.port);
  std::string chunk(1 << 20, 'y');
  std::string req = "POST /default HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 100000 is hexadecimal for 1048576, the size of one chunk, so five of them add up to the same 5
  // MiB.
  for (int i = 0; i < 5; ++i) req += "100000\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  // The result of Send is not checked, since the server may answer and close before it has taken
  // the whole body.
  conn.Send(req);
  EXPECT_NE(conn.ReadAll().find("HTTP/1.1 413 "), std::string::npos);
}

TEST(Server, ClientHangUpCancelsTheHandlerContext) {
  Latch started, cancelled;
  // Stays -1 unless the handler saw the cancellation. It is stored before cancelled is set, so the
  // test reads the final value once its Wait has returned.
  std::atomic<long> tookMs{-1};
  Router r;
  r.Get("/block", [&](ResponseWriter&, Request& req) {
    started.Set();
    auto t0 = std::chrono::steady_clock::now();
    // Blocked on something other than the socket: only the watcher can tell.
    if (req.Context().WaitFor(10s)) {
      tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      cancelled.Set();
    }
  });
  TestServer ts(r);
  RawConn conn(ts.port);
  ASSERT_TRUE(conn.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Hanging up before the handler runs would test something else, so the close waits for this
  // signal. If no cancellation came, the handler's wait would end after 10s without setting
  // cancelled, and the test would fail.
  ASSERT_TRUE(started.Wait(30s));
  auto hungUp = std::chrono::steady_clock::now();
  conn.Close();
  ASSERT_TRUE(cancelled.Wait(30s)) << "the handler's context was not cancelled";
  auto sinceHangUp = std::chrono::steady_clock::now() - hungUp;
  EXPECT_LT(sinceHangUp, 30s);
  EXPECT_GE(tookMs.load(), 0);
}

TEST(Server, SSEEventsArriveOneByOne) {
  Latch sawFirst;
  Router r;
  r.Get("/events", [&](ResponseWriter& w, Request&) {
    SSEWriter sse(w);
    (void)sse.Send("message", "one");
    // The second event waits until the client has seen the first.
    if (!sawFirst.Wait(5s)) return;
    (void)sse.Send("message", "two");
  });
  TestServer ts(r);
  Client c;
  SSEParser parser;
  std::vector<std::string> seen;
  std::string contentType;
  auto st = c.Stream(
      base::Context::Background(), {.url = ts.URL("/events")},
      [&](const Response& head) {
        contentType = std::string(head.headers.Get("Content-Type"));
        return head.status == 200;
      },
      [&](std::string_view chunk) {
        // A chunk may hold part of an event or several of them, so the parser lives outside the
        // callback and keeps its state from one chunk to the next.
        for (const auto& ev : parser.Feed(chunk)) {
          seen.push_back(ev.data);
          // Lets the handler send the second event. Were the first held back in a buffer, the
          // handler would give up after 5s and seen would hold just "one".
          if (ev.data == "one") sawFirst.Set();
        }
        return true;
      });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(contentType, "text/event-stream");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(Server, UnixSocketReportsAtSignAndPeerCredentials) {
  std::string path = TempPath("gw.sock");
  {
    // A stale file from an earlier run is replaced.
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  Router r;
  r.Get("/who", [](ResponseWriter& w, Request& req) {
    std::string body = req.RemoteAddr();
    body += req.peer.transport == PeerInfo::Transport::Unix ? " unix" : " tcp";
    if (req.peer.cred)
      body += " uid=" + std::to_string(req.peer.cred->uid) + " pid=" + std::to_string(req.peer.cred->pid);
    (void)w.Write(body);
  });
  Server server(r.AsHandler());
  ASSERT_TRUE(server.ListenUnix(path).has_value());
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  // Read and write for the owner alone: other users can't connect to the socket.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The connection goes to the socket path; the host in the URL below does not choose where it
  // goes.
  Client c(ClientOptions{.unixSocketPath = path});
  auto resp = c.Do(base::Context::Background(), {.url = "http://localhost/who"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // Client and server share this process, so the peer's credentials are the test's own uid and
  // pid. A Unix peer has no address and is reported as "@".
  EXPECT_EQ(resp->body, "@ unix uid=" + std::to_string(::getuid()) + " pid=" + std::to_string(::getpid()));
  ASSERT_TRUE(server.Shutdown(2s).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Server, AConnectionKeepsTheListenersNameAndTheIdentityItWasAcceptedWith) {
  const std::string plain = TempPath("plain.sock"), named = TempPath("named.sock");
  std::atomic<int> asked{0};
  std::mutex mu;
  std::string answer = "first";
  ServerOptions opts;
  // Runs on the server's side while the test changes answer, hence the mutex. The count in asked
  // shows how often the server called it.
  opts.identify = [&](const PeerInfo& peer) {
    ++asked;
    std::lock_guard lk(mu);
    return peer.listener + ":" + answer;
  };
  // Writes listener, a bar, identity and a closing dot. For the socket named "door" the identity
  // is "door:first", so the body reads "door|door:first.".
  Server server(
      [](ResponseWriter& w, Request& req) { (void)w.Write(req.peer.listener + "|" + req.peer.identity + "."); }, opts);
  ASSERT_TRUE(server.ListenUnix(plain).has_value());
  ASSERT_TRUE(server.ListenUnix(named, "door").has_value());
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConn conn(named);
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(get));
  EXPECT_NE(conn.ReadUntil("door|door:first.").find("door|door:first."), std::string::npos) << conn.ReadAll(0ms);
  // What the hook would answer now changes nothing for the connection it was asked for, nor for
  // requests sent on it together.
  {
    std::lock_guard lk(mu);
    answer = "second";
  }
  conn.Clear();
  // Both requests go out in one write, so the second may already be in the server's buffer while
  // the first is served.
  ASSERT_TRUE(conn.Send(get + get));
  std::string two = conn.ReadAll(500ms);
  const auto first = two.find("door|door:first.");
  ASSERT_NE(first, std::string::npos) << two;
  // Searching from one past the first match proves that there are two replies, both with the old
  // identity.
  EXPECT_NE(two.find("door|door:first.", first + 1), std::string::npos) << two;
  EXPECT_EQ(two.find("second"), std::string::npos) << two;
  EXPECT_EQ(asked.load(), 1);
  // A new connection is asked anew; an unnamed listener gives no name.
  RawConn other(plain);
  ASSERT_TRUE(other.Send(get));
  EXPECT_NE(other.ReadUntil("|:second.").find("|:second."), std::string::npos) << other.ReadAll(0ms);
  EXPECT_EQ(asked.load(), 2);
  ASSERT_TRUE(server.Shutdown(2s).has_value());
}

TEST(Server, ShutdownEndsWithinItsDeadline) {
  // Shared with the stuck handler, which outlives the test body.
  struct State {
    Latch started, release;
    std::atomic<bool> sawCancel{false};
  };
  auto state = std::make_shared<State>();
  Router r;
  r.Get("/fast", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // The handler holds its own reference to state, because it may still be running when Shutdown
  // has given up on it.
  r.Get("/stuck", [state](ResponseWriter&, Request& req) {
    state->started.Set();
    req.Context().WaitFor(30s);
    state->sawCancel = req.Context().Done();
    state->release.Wait(30s);  // ignores the cancellation: only the deadline ends this one
  });
  auto ts = std::make_unique<TestServer>(r);
  RawConn idle(ts->port);
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the reply to its end makes sure that this connection is idle, with no request under
  // way, when Shutdown begins.
  ASSERT_NE(idle.ReadUntil("ok").find("200 OK"), std::string::npos);  // now idle, kept alive
  RawConn busy(ts->port);
  ASSERT_TRUE(busy.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(state->started.Wait(30s));

  auto t0 = std::chrono::steady_clock::now();
  auto st = ts->server.Shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  // The stuck handler can't finish within 300ms, so Shutdown must report the deadline instead of
  // waiting on. The 30s bound below is wide so that a slow machine does not fail the test.
  EXPECT_TRUE(st.error().Is(base::ErrorKind::DeadlineExceeded));
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(state->sawCancel.load());
  // Reads off whatever is left, so that the end of the connection can be seen by the check that
  // follows.
  idle.ReadAll(1s);
  EXPECT_TRUE(idle.ClosedByPeer());
  busy.ReadAll(1s);
  EXPECT_TRUE(busy.ClosedByPeer());
  // New connections are refused once shut down.
  RawConn late(ts->port);
  EXPECT_FALSE(late.Ok());
  // Frees the stuck handler before the server is destroyed at the end of the scope; otherwise it
  // would sit in its wait for up to 30s.
  state->release.Set();
}

TEST(Server, GracefulShutdownWaitsForRunningHandler) {
  Latch started;
  Router r;
  r.Get("/slow", [&](ResponseWriter& w, Request&) {
    started.Set();
    // Long enough for Shutdown to begin while the handler runs, and far below the 5s it is given.
    std::this_thread::sleep_for(200ms);
    (void)w.Write("finished");
  });
  TestServer ts(r);
  RawConn conn(ts.port);
  ASSERT_TRUE(conn.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait(30s));
  EXPECT_TRUE(ts.server.Shutdown(5s).has_value());
  std::string got = conn.ReadAll(2s);
  EXPECT_NE(got.find("finished"), std::string::npos);
  // The reply itself tells the client that the connection will not be kept, although the request
  // did not ask for that.
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
}

TEST(Server, ThrowingHandlerGives500AndServerGoesOn) {
  Router r;
  r.Get("/boom", [](ResponseWriter& w, Request&) {
    w.Header().Set("X-Partial", "1");
    throw std::runtime_error("boom");
  });
  r.Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("still here"); });
  TestServer ts(r);
  Client c;
  auto boom = c.Do(base::Context::Background(), {.url = ts.URL("/boom")});
  ASSERT_TRUE(boom.has_value());
  EXPECT_EQ(boom->status, 500);
  // Nothing had been sent when the handler threw, so the server can still answer 500, and the
  // header set before the throw must not leak into that reply.
  EXPECT_FALSE(boom->headers.Has("X-Partial"));
  auto ok = c.Do(base::Context::Background(), {.url = ts.URL("/ok")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "still here");
}

TEST(Server, MalformedRequestsGet400) {
  Router r;
  r.Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
  TestServer ts(r);
  // Each text spoils a different part of a request: the request line, the version, a header
  // without a colon, the path's escape, a path with no leading slash, the length, and bytes that
  // are no HTTP at all. Each gets a connection of its own, as ReadAll reads what the server sends
  // on it.
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /ok HTTP/9.9\r\n\r\n",
      "GET /ok HTTP/1.1\r\nBad Header Without Colon\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /ok HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
  };
  for (const char* b : bad) {
    RawConn conn(ts.port);
    ASSERT_TRUE(conn.Send(b));
    std::string got = conn.ReadAll(2s);
    EXPECT_NE(got.find("HTTP/1.1 400 Bad Request"), std::string::npos) << b;
  }
  RawConn huge(ts.port);
  // A 2 MiB header is well formed but too large, so it is answered with 431 and not 400.
  huge.Send("GET /ok HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
  EXPECT_NE(huge.ReadAll(2s).find("431"), std::string::npos);
  Client c;
  auto ok = c.Do(base::Context::Background(), {.url = ts.URL("/ok")});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "fine");
}

TEST(Server, AcceptHookRefusesBeforeTheHandler) {
  std::atomic<int> handled{0};
  Router r;
  r.Get("/x", [&](ResponseWriter& w, Request&) {
    ++handled;
    (void)w.Write("ok");
  });
  ServerOptions opts;
  opts.acceptHook = [](const PeerInfo& peer) -> std::optional<Response> {
    // The 500 keeps two failures apart: a 403 at the client proves both that the hook refused the
    // connection and that address and port were already filled in when it was asked.
    if (peer.remoteIP != "127.0.0.1" || peer.localPort == 0) return Response{500, {}, "bad peer info"};
    return Response{403, {}, "forbidden: connection from another user\n"};
  };
  TestServer ts(r, opts);
  Client c;
  auto resp = c.Do(base::Context::Background(), {.url = ts.URL("/x")});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 403);
  EXPECT_EQ(resp->body, "forbidden: connection from another user\n");
  // The reply came from the hook alone; the route was never run.
  EXPECT_EQ(handled.load(), 0);
}

TEST(Server, AddressInUseIsItsOwnKind) {
  Router r;
  TestServer first(r);
  Server second(r.AsHandler());
  // first still listens on this port, so the second bind has to fail. The exact message is pinned
  // as well as the kind.
  auto again = second.ListenTCP("127.0.0.1", first.port);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsAddrInUse(again.error())) << again.error().Message();
  EXPECT_EQ(again.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port) + ": bind: address already in use");
}

TEST(Server, HeadAndStatusWithoutBody) {
  Router r;
  r.Get("/page", [](ResponseWriter& w, Request&) { (void)w.Write("twelve bytes"); });
  r.Post("/none", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  TestServer ts(r);
  RawConn conn(ts.port);
  // Two requests in one write: if the server sent a body after the HEAD reply, it would land in
  // front of the 204 status line.
  conn.Send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nPOST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string got = conn.ReadUntil("204 No Content\r\n", 2s);
  got = conn.ReadUntil("\r\n\r\n", 500ms);
  // The length is that of the body a GET would get, "twelve bytes" with its 12 characters, while
  // the text itself must be absent.
  EXPECT_NE(got.find("Content-Length: 12\r\n"), std::string::npos);
  EXPECT_EQ(got.find("twelve bytes"), std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 204 No Content\r\n"), std::string::npos);
}

namespace {

int ThreadsOfThisProcess() {
  int n = 0;
  // Linux lists one entry here per thread, the calling one included.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

TEST(Server, ConnectionsAreServedAtOnceAndTheirThreadsReused) {
  // Twenty handlers that all wait for each other: each connection needs a thread of its own.
  constexpr int kConns = 20;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Router r;
  r.Get("/meet", [&](ResponseWriter& w, Request&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    // No handler can finish before all twenty are running at once. With fewer threads the early
    // ones would wait out their 5s and write "alone".
    bool all = cv.wait_for(lk, 5s, [&] { return arrived >= kConns; });
    (void)w.Write(all ? "met" : "alone");
  });
  r.Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  TestServer ts(r);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port));
    // Connection: close makes the server end the connection after the reply, which is what lets
    // ReadAll return without waiting for a timeout.
    ASSERT_TRUE(conns.back()->Send("GET /meet HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  for (auto& c : conns) EXPECT_NE(c->ReadAll().find("\r\n\r\nmet"), std::string::npos);
  conns.clear();

  // One connection per request, one after another: the threads that served them are kept
  // and used again, so their number does not follow the number of connections.
  auto oneRequest = [&] {
    RawConn c(ts.port);
    EXPECT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(c.ReadAll().find("\r\n\r\nok"), std::string::npos);
  };
  // The spare threads of the burst end once their connections have.
  int settled = ThreadsOfThisProcess();
  // Polls for up to 3s (300 times 10ms) and stops as soon as fewer than twenty threads are left.
  for (int i = 0; i < 300 && settled >= kConns; ++i) {
    std::this_thread::sleep_for(10ms);
    settled = ThreadsOfThisProcess();
  }
  EXPECT_LT(settled, kConns);
  // A few requests first, so that the threads this pattern needs already exist when the baseline
  // is taken.
  for (int i = 0; i < 5; ++i) oneRequest();
  settled = ThreadsOfThisProcess();
  for (int i = 0; i < 50; ++i) oneRequest();
  // With one new thread left behind per connection, the count would have grown by about fifty.
  EXPECT_LE(ThreadsOfThisProcess(), settled);
}
