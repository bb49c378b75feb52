/*
 * Probes a local HTTP server to see how its answers are classed, and checks which user owns a
 * listening port. The health tests set an answer on the server and then probe its port; the owner
 * tests read socket tables, first from files written by hand and then from the running system.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "desktop/health.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"

namespace corvd::desktop {
namespace {

// A stand-in for the daemon's health endpoint answering a chosen status and body.
class HealthServer {
 public:
  // The handler captures this, so the object must stay where it was built. Status and body are
  // read on each request, which lets a test change the answer without a restart.
  HealthServer() {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/moved") {
        w.Header().Set("Location", "/api/health");
        w.WriteHeader(307);
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status_.load());
      // HTTP allows no body with 204 or 304.
      if (status_ != 204 && status_ != 304) (void)w.Write(body_);
    });
    // Port 0 lets the system pick a free port, so parallel runs do not collide; if listening
    // fails, Port() returns 0.
    auto info = server_->ListenTCP("127.0.0.1", 0);
    port_ = info ? info->port : 0;
  }
  uint16_t Port() const { return port_; }
  // The default body has both status and version, which the probe needs to recognise the daemon.
  // Call this only between requests, since body_ is a plain string that the handler reads.
  void Answer(int status, std::string body = "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n") {
    status_ = status;
    body_ = std::move(body);
  }

 private:
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::atomic<int> status_{200};
  std::string body_;
};

TEST(DesktopHealthProbe, StatusTable) {
  HealthServer server;
  ASSERT_NE(server.Port(), 0);
  struct Case {
    int status;
    HealthStatus want;
  };
  // A 2xx answer is healthy, while 404 and 5xx count as unreachable even though something replied.
  // 304 falls between them as unhealthy.
  const Case cases[] = {
      {200, HealthStatus::Healthy},     {204, HealthStatus::Healthy},     {304, HealthStatus::Unhealthy},
      {404, HealthStatus::Unreachable}, {500, HealthStatus::Unreachable}, {503, HealthStatus::Unreachable},
  };
  for (const auto& c : cases) {
    server.Answer(c.status);
    EXPECT_EQ(CheckHealth(server.Port()), c.want) << c.status;
  }
}

TEST(DesktopHealthProbe, NothingListeningIsUnreachable) {
  // A port that was free a moment ago: bind and release one.
  http::Server tmp([](http::ResponseWriter&, http::Request&) {});
  auto info = tmp.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(info);
  uint16_t freePort = info->port;
  (void)tmp.Shutdown(std::chrono::milliseconds(1000));
  EXPECT_EQ(CheckHealth(freePort), HealthStatus::Unreachable);
  EXPECT_EQ(CheckHealth(0), HealthStatus::Unreachable);
}

TEST(DesktopHealthProbe, DaemonReplyIsRecognised) {
  HealthServer server;
  server.Answer(200);
  EXPECT_TRUE(ProbeHealth(server.Port()).daemonReply);
  server.Answer(200, "<html>not the daemon</html>");
  auto probe = ProbeHealth(server.Port());
  // Status and body are judged separately: any page with a 200 is healthy, but it is not taken for
  // the daemon.
  EXPECT_EQ(probe.status, HealthStatus::Healthy);
  EXPECT_FALSE(probe.daemonReply);
  // Valid JSON with the right status is still not enough without a version.
  server.Answer(200, "{\"status\":\"ok\"}");
  EXPECT_FALSE(ProbeHealth(server.Port()).daemonReply);
}

TEST(DesktopListenerOwner, ReadsTheListeningRows) {
  corvd::testing::TempDir dir("procnet");
  // Ports are in hex, 1F90 being 8080 and 1F91 being 8081, and state 0A marks a listener. The
  // second row is an established connection (01) of user 2000, so it must not affect who owns
  // 8080.
  std::ofstream(dir / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1\n"
         "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  2000        0 2\n"
         "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2000        0 3\n";
  // Gives 8081 a second listener, owned by user 1000, while the IPv4 one belongs to 2000. Both
  // tables have to be read, and every listener on the port must match.
  std::ofstream(dir / "tcp6")
      << "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
         "tm->when retrnsmt   uid  timeout inode\n"
         "   0: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000  1000        0 4\n";
  EXPECT_TRUE(ListenerOwnedBy(8080, 1000, dir.Path()));
  EXPECT_FALSE(ListenerOwnedBy(8080, 2000, dir.Path()));
  EXPECT_FALSE(ListenerOwnedBy(8081, 1000, dir.Path())) << "one listener of another user is enough to refuse";
  EXPECT_FALSE(ListenerOwnedBy(8082, 1000, dir.Path())) << "no listener at all";
}

TEST(DesktopListenerOwner, OurOwnServer) {
  HealthServer server;
  // Leaves the directory at its default, so a real listener of this process is looked up; the next
  // user id up must be refused.
  EXPECT_TRUE(ListenerOwnedBy(server.Port(), ::getuid()));
  EXPECT_FALSE(ListenerOwnedBy(server.Port(), ::getuid() + 1));
}

}  // namespace
}  // namespace corvd::desktop
