// The sandboxed-peer guard: which requests it looks at, and how it places their peer process.
#include "server/sandboxed_peer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "http/client.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "http/test_util.hpp"
#include "sandbox/door.hpp"
#include "sandbox/sandbox_record.hpp"
#include "support/middleware.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;

namespace {

constexpr const char* kSandboxed = "{\"error\":\"forbidden: request from a sandboxed agent\"}\n";
constexpr const char* kUnknown = "{\"error\":\"forbidden: the requesting process cannot be identified\"}\n";
constexpr const char* kEnded = "{\"error\":\"forbidden: the exec session has ended\"}\n";

std::string OurNamespace() {
  char buf[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A request over the local socket from the given process.
http::Request FromProcess(const std::string& method, const std::string& target, int pid) {
  auto req = http::NewRequest(method, target);
  EXPECT_TRUE(req);
  req->peer.transport = http::PeerInfo::Transport::Unix;
  req->peer.remoteAddr = "@";
  req->peer.cred = http::PeerCred{pid, static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())};
  return std::move(*req);
}

TEST(SandboxedPeer, WhatIsLookedAtAndWhatPasses) {
  corvd::testing::TempHome home;
  const auto guard = server::SandboxedPeerGuard(home.DataDir());
  // Our own namespace stands for an exec session's: this process is then its agent.
  ASSERT_TRUE(sandbox::RecordSandbox(home.DataDir(), "ab12", {OurNamespace(), ::getpid()}));
  const int gone = 999999999;  // no such process: a peer that cannot be placed
  struct Case {
    const char* method;
    const char* target;
    bool guarded;  // refused from a sandbox and from an unknown process
  } cases[] = {
      {"PUT", "/api/settings/log-only-mode", true},
      {"POST", "/api/servers", true},
      {"DELETE", "/api/exec-sessions/x", true},
      {"GET", "/api/approvals/r1/action?kind=approve", true},
      {"GET", "/api/approvals/pending", true},
      {"GET", "/api/settings/vault-key-export", true},
      {"GET", "/api/servers/s1/probe", true},
      {"GET", "/api/servers/s1/tools", true},
      {"GET", "/api/logos/example.com", true},
      {"GET", "/api/registry/check-updates", true},
      // Escapes: routes match the path as sent, the guard reads both forms.
      {"GET", "/api/servers/a%2Fb/probe", true},
      {"GET", "/api/%61pprovals/x/action?kind=approve", true},
      {"PUT", "/%61pi/settings/log-only-mode", true},
      {"GET", "/api/status", false},
      {"GET", "/api/servers/s1", false},
      {"GET", "/api/servers/s1/stats", false},
      {"HEAD", "/api/servers", false},
      {"POST", "/api/tools-governance/check", false},
      {"POST", "/api/tools-governance/audit", false},
      {"PUT", "/api/tools-governance/check", true},
      {"POST", "/agent", false},
      {"POST", "/mcp/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto s = corvd::testing::Serve(guard, FromProcess(c.method, c.target, ::getpid()));
    EXPECT_EQ(s.reached, !c.guarded);
    if (c.guarded) {
      EXPECT_EQ(s.status, 403);
      EXPECT_EQ(s.body, kSandboxed);
    }
    s = corvd::testing::Serve(guard, FromProcess(c.method, c.target, gone));
    EXPECT_EQ(s.reached, !c.guarded);
    if (c.guarded) {
      EXPECT_EQ(s.body, kUnknown);
    }
  }
  // Once the session has ended, the same process is an ordinary caller.
  sandbox::ForgetSandbox(home.DataDir(), "ab12");
  EXPECT_TRUE(corvd::testing::Serve(guard, FromProcess("PUT", "/api/settings/log-only-mode", ::getpid())).reached);
  EXPECT_TRUE(corvd::testing::Serve(guard, FromProcess("GET", "/api/approvals/pending", ::getpid())).reached);
  // A process that cannot be read is not one, with no session running either.
  auto s = corvd::testing::Serve(guard, FromProcess("PUT", "/api/settings/log-only-mode", gone));
  EXPECT_FALSE(s.reached);
  EXPECT_EQ(s.body, kUnknown);
}

// A request on the daemon's door listener, on a connection accepted as the given session's.
http::Request FromDoor(const std::string& method, const std::string& target, const std::string& session) {
  auto req = FromProcess(method, target, ::getpid());
  req.peer.listener = server::kDoorListener;
  req.peer.identity = session;
  return req;
}

TEST(SandboxedPeer, ADoorConnectionIsItsSessionsUntilItCloses) {
  corvd::testing::TempHome home;
  const auto guard = server::SandboxedPeerGuard(home.DataDir());
  ASSERT_TRUE(sandbox::RecordSandbox(home.DataDir(), "ab12", {OurNamespace(), ::getpid()}));
  const struct {
    const char* method;
    const char* target;
    bool guarded;
  } cases[] = {
      {"PUT", "/api/settings/log-only-mode", true},
      {"POST", "/api/servers", true},
      {"GET", "/api/approvals/pending", true},
      {"GET", "/api/status", false},
      {"POST", "/api/tools-governance/check", false},
      {"POST", "/agent/srv", false},
      {"POST", "/mcp/srv", false},
      {"GET", "/ui/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // While the session runs: as sandboxed, whatever process is behind the connection by now.
    auto s = corvd::testing::Serve(guard, FromDoor(c.method, c.target, "ab12"));
    EXPECT_EQ(s.reached, !c.guarded);
    if (c.guarded) {
      EXPECT_EQ(s.body, kSandboxed);
    }
    // A connection no running session's relay made gets nothing.
    s = corvd::testing::Serve(guard, FromDoor(c.method, c.target, ""));
    EXPECT_FALSE(s.reached);
    EXPECT_EQ(s.body, kEnded);
  }
  // Once the session has ended, nothing its connections send is served.
  sandbox::ForgetSandbox(home.DataDir(), "ab12");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto s = corvd::testing::Serve(guard, FromDoor(c.method, c.target, "ab12"));
    EXPECT_FALSE(s.reached);
    EXPECT_EQ(s.status, 403);
    EXPECT_EQ(s.body, kEnded);
  }
}

TEST(SandboxedPeer, TheDoorListenerTellsTheSessionByItsRelay) {
  corvd::testing::TempHome home;
  const auto identify = server::DoorSessionOf(home.DataDir());
  const uint64_t start = sandbox::ProcessStartTime(::getpid());
  ASSERT_GT(start, 0u);
  http::PeerInfo peer = FromProcess("GET", "/", ::getpid()).peer;
  peer.listener = server::kDoorListener;
  EXPECT_EQ(identify(peer), "");
  ASSERT_TRUE(sandbox::RecordSandbox(home.DataDir(), "cd34", {OurNamespace(), ::getpid(), ::getpid(), start}));
  EXPECT_EQ(identify(peer), "cd34");
  // Only the door listener's connections are sessions'.
  http::PeerInfo other = peer;
  other.listener.clear();
  EXPECT_EQ(identify(other), "");
  // Another process, or another one under the relay's number, is not the relay.
  other = peer;
  other.cred->pid = 1;
  EXPECT_EQ(identify(other), "");
  ASSERT_TRUE(sandbox::RecordSandbox(home.DataDir(), "cd34", {OurNamespace(), ::getpid(), ::getpid(), start + 1}));
  EXPECT_EQ(identify(peer), "");
}

// The race of a connection whose requests wait at the daemon while its session ends: the
// connection keeps the session it was accepted as, and what is read of it afterwards is refused,
// while the same process on the daemon's own socket is an ordinary caller again.
TEST(SandboxedPeer, WhatADoorConnectionSendsAfterItsSessionEndedIsRefused) {
  corvd::testing::TempHome home;
  http::ServerOptions opts;
  opts.identify = server::DoorSessionOf(home.DataDir());
  http::Server srv(
      server::SandboxedPeerGuard(home.DataDir())([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }),
      opts);
  const std::string door = home.Path() + "/door.sock", own = home.Path() + "/gateway.sock";
  ASSERT_TRUE(srv.ListenUnix(door, server::kDoorListener));
  ASSERT_TRUE(srv.ListenUnix(own));
  // This process stands for the session's relay, and its namespace for the sandbox's.
  ASSERT_TRUE(sandbox::RecordSandbox(home.DataDir(), "ef56",
                                     {OurNamespace(), ::getpid(), ::getpid(), sandbox::ProcessStartTime(::getpid())}));
  auto send = [](corvd::http::testing::RawConn& c, const std::string& method, const std::string& path) {
    c.Clear();
    EXPECT_TRUE(c.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    const std::string got = c.ReadUntil("\r\n\r\n");
    return got.substr(0, got.find("\r\n"));
  };
  corvd::http::testing::RawConn c(door);
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(send(c, "GET", "/api/status"), "HTTP/1.1 204 No Content");
  EXPECT_EQ(send(c, "PUT", "/api/settings/log-only-mode"), "HTTP/1.1 403 Forbidden");
  sandbox::ForgetSandbox(home.DataDir(), "ef56");
  EXPECT_EQ(send(c, "PUT", "/api/settings/log-only-mode"), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(c.ReadUntil(kEnded).find(kEnded), std::string::npos);
  EXPECT_EQ(send(c, "GET", "/api/status"), "HTTP/1.1 403 Forbidden");
  corvd::http::testing::RawConn o(own);
  EXPECT_EQ(send(o, "PUT", "/api/settings/log-only-mode"), "HTTP/1.1 204 No Content");
  (void)srv.Shutdown(std::chrono::seconds(5));
}

TEST(SandboxedPeer, TCPPeersArePlacedByTheProcessHoldingTheirSocket) {
  corvd::testing::TempHome home;
  http::Server srv(
      server::SandboxedPeerGuard(home.DataDir())([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }));
  auto info = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(info);
  auto put = [&] {
    http::Client client;
    http::ClientRequest req;
    req.method = "PUT";
    req.url = "http://127.0.0.1:" + std::to_string(info->port) + "/api/settings/log-only-mode";
    req.body = "{}";
    auto r = client.Do(base::Context::Background(), req);
    return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, r.error().Message());
  };
  EXPECT_EQ(put(), std::make_pair(204, std::string()));
  ASSERT_TRUE(sandbox::RecordSandbox(home.DataDir(), "cd34", {OurNamespace(), ::getpid()}));
  EXPECT_EQ(put(), std::make_pair(403, std::string(kSandboxed)));
  (void)srv.Shutdown(std::chrono::seconds(5));
}

}  // namespace
