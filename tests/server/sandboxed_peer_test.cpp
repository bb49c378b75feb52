// The sandboxed-peer guard: which requests it looks at, and how it places their peer process.
#include "server/sandboxed_peer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "http/client.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "sandbox/sandbox_record.hpp"
#include "support/middleware.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;

namespace {

constexpr const char* kSandboxed = "{\"error\":\"forbidden: request from a sandboxed agent\"}\n";
constexpr const char* kUnknown = "{\"error\":\"forbidden: the requesting process cannot be identified\"}\n";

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
