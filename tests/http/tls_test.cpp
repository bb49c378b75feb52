// The TLS listener: HTTP over TLS with the same handler, protocol choice, certificate choice
// by server name and offered protocol, and the failures.
#include "http/tls.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "http/client.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"

namespace corvd::http {
namespace {
using corvd::testing::TempDir;

using namespace std::chrono_literals;

// A self-signed certificate for cn (as a DNS name and 127.0.0.1) made by the openssl tool.
void MakeCert(const std::string& dir, const std::string& cn) {
  // -nodes leaves the key without a passphrase, so loading it needs no prompt. The pair is named
  // after cn: for localhost it is localhost.key and localhost.pem, the names the tests load.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + cn +
      " -addext subjectAltName=DNS:" + cn + ",IP:127.0.0.1 -keyout " + dir + "/" + cn + ".key -out " + dir + "/" + cn +
      ".pem 2>/dev/null";
  // A fatal assertion returns from this function alone; the caller goes on and meets the missing
  // files when it loads them.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

struct Handshake {
  bool ok = false;
  // Empty when the server selected no protocol, which is not a failed handshake.
  std::string alpn;
  std::string subjectCN;
  bool closedAfter = false;  // the server ended the connection without waiting for a request
};

// A bare OpenSSL client: connects, offers alpn (wire form names), reads what the server shows.
Handshake Connect(uint16_t port, const std::string& sni, const std::vector<std::string>& alpn, bool readAfter) {
  Handshake out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return out;
  // Bounds each receive to 3 seconds, in the handshake as well as in the read after it, so a
  // server that stays silent cannot hang the test.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A client context does not verify the peer by default, so the self-signed certificates pass and
  // the caller can see which one was shown.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  std::string wire;
  // Each name goes out behind one length byte: "h2" becomes the byte 2 and then h2. A name must
  // therefore be 1 to 255 bytes long.
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty())
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    // p stays null when nothing was selected. The bytes have no terminating zero, hence the
    // explicit length.
    if (p) out.alpn.assign(reinterpret_cast<const char*>(p), len);
    // The get1 call hands over a reference of its own, which X509_free gives back.
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
      out.subjectCN = cn;
      X509_free(cert);
    }
    char b;
    // Without readAfter, r is a plain success, so closedAfter stays false and no time is spent
    // waiting for data.
    int r = readAfter ? SSL_read(ssl, &b, 1) : 1;
    // ZERO_RETURN is a TLS close notice and SYSCALL covers a connection that just ended. EAGAIN
    // means that the receive timeout ran out with the connection still open, which is no close.
    out.closedAfter = r <= 0 &&
                      (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN || SSL_get_error(ssl, r) == SSL_ERROR_SYSCALL) &&
                      errno != EAGAIN;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// Each test gets two fresh identities, one for the ordinary site and one for the ACME challenge,
// and starts its own server through Start with the limits it wants to try. The server runs in the
// test's own process, so a test can read its connection count and the hellos it saw.
class TlsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeCert(dir_.Path(), "localhost");
    MakeCert(dir_.Path(), "challenge.test");
    auto site = LoadTlsIdentity(dir_ / "localhost.pem", dir_ / "localhost.key");
    ASSERT_TRUE(site) << site.error().Message();
    auto challenge = LoadTlsIdentity(dir_ / "challenge.test.pem", dir_ / "challenge.test.key");
    ASSERT_TRUE(challenge) << challenge.error().Message();
    site_ = *site;
    challenge_ = *challenge;
  }

  // Listens on a port the system picks and returns it, or returns 0 with a recorded failure when
  // listening fails.
  uint16_t Start(ServerOptions serverOpts = {}) {
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) {
          // The body shows what the handler was told about the connection: a request for /one with
          // the server name localhost gives "tls localhost /one".
          w.Header().Set("Content-Type", "text/plain");
          (void)w.Write(r.peer.tls ? "tls " + r.peer.tlsServerName + " " + r.path : "plain");
        },
        std::move(serverOpts));
    TlsOptions opts;
    opts.select = [this](const TlsHello& h) -> std::shared_ptr<const TlsIdentity> {
      std::lock_guard lk(mu_);
      // Recorded before the choice, so a refused hello is in the list too. The lock is shared with
      // the test, which reads the list from its own thread.
      hellos_.push_back(h);
      if (h.serverName == "refused.test") return nullptr;
      // The offered protocol decides here, not the name: example.test with acme-tls/1 gets the
      // challenge certificate, whose name is challenge.test. The null above refuses the handshake.
      return h.acmeTlsAlpn ? challenge_ : site_;
    };
    auto info = server_->ListenTLS("127.0.0.1", 0, opts);
    EXPECT_TRUE(info) << info.error().Message();
    return info ? info->port : 0;
  }

  TempDir dir_{"tls"};
  std::shared_ptr<const TlsIdentity> site_, challenge_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<TlsHello> hellos_;
};

TEST_F(TlsListenerTest, ServesTheSameHandlerOverTlsWithKeepAlive) {
  uint16_t port = Start();
  ClientOptions co;
  co.extraCAFile = dir_ / "localhost.pem";
  // One client makes both requests, which lets the second go over a kept connection.
  Client client(co);
  for (std::string path : {"/one", "/two"}) {
    auto resp = client.Do(base::Context::Background(), {.url = "https://localhost:" + std::to_string(port) + path});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "tls localhost " + path);
  }
  // Without the extra authority the self-signed certificate is not trusted.
  auto untrusted = Client().Do(base::Context::Background(), {.url = "https://localhost:" + std::to_string(port) + "/"});
  EXPECT_FALSE(untrusted);
}

TEST_F(TlsListenerTest, ProtocolAndCertificateChoice) {
  uint16_t port = Start();
  // Offering h2 alone, or nothing, still completes the handshake, with no protocol selected. The
  // challenge protocol is the one row where the server closes without waiting for a request.
  struct Case {
    std::vector<std::string> offered;
    std::string sni;
    bool ok;
    std::string alpn, cn;
    bool closedAfter;
  } cases[] = {
      {{"http/1.1"}, "localhost", true, "http/1.1", "localhost", false},
      {{"h2", "http/1.1"}, "localhost", true, "http/1.1", "localhost", false},
      {{"h2"}, "localhost", true, "", "localhost", false},
      {{}, "", true, "", "localhost", false},
      {{"acme-tls/1"}, "example.test", true, "acme-tls/1", "challenge.test", true},
      {{"http/1.1"}, "refused.test", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni + " " + (c.offered.empty() ? "-" : c.offered[0]));
    // closedAfter also tells Connect whether to read on. An ordinary connection waits for a
    // request, so a read there would sit out the receive timeout.
    Handshake h = Connect(port, c.sni, c.offered, c.closedAfter);
    EXPECT_EQ(h.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h.alpn, c.alpn);
    EXPECT_EQ(h.subjectCN, c.cn);
    if (c.closedAfter) {
      EXPECT_TRUE(h.closedAfter);
    }
  }
  std::lock_guard lk(mu_);
  // The connections run one after another, so the list follows the table: index 4 is the
  // acme-tls/1 row and index 0 the first http/1.1 row.
  ASSERT_GE(hellos_.size(), 5u);
  EXPECT_EQ(hellos_[4].serverName, "example.test");
  EXPECT_TRUE(hellos_[4].acmeTlsAlpn);
  EXPECT_FALSE(hellos_[0].acmeTlsAlpn);
}

TEST_F(TlsListenerTest, PlainHttpOnTheTlsPortIsNotServed) {
  uint16_t port = Start();
  auto resp = Client().Do(base::Context::Background(),
                          {.url = "http://127.0.0.1:" + std::to_string(port) + "/", .timeout = 3000ms});
  // An error and any status other than 200 are both accepted; what must not happen is the
  // handler's answer.
  EXPECT_FALSE(resp && resp->status == 200);
}

// A plain TCP connection to 127.0.0.1:port that sends nothing.
int Silent(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

// Clients that open a TLS connection and never say hello hold no worker: more of them than a
// listener has workers leave an ordinary request answered.
TEST_F(TlsListenerTest, SilentClientsHoldNoWorker) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // A process may raise its soft limit up to the hard one. Both ends of each connection live in
  // this process, so 1,100 connections take 2,200 descriptors, and the 2,400 asked for below
  // leaves 200 for everything else.
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2400) GTEST_SKIP() << "too few file descriptors for both ends of 1,100 connections";
  // Without their own bound the silent handshakes would keep their workers for an hour.
  uint16_t port = Start(ServerOptions{.readTimeout = 3600s, .handshakeTimeout = 3600s, .headerTimeout = 3600s});
  std::vector<int> silent;
  for (int i = 0; i < 1100; ++i) silent.push_back(Silent(port));
  ClientOptions co;
  co.extraCAFile = dir_ / "localhost.pem";
  // If the silent connections held the workers, this request would queue behind them and fail
  // after 20 seconds.
  auto resp = Client(co).Do(base::Context::Background(),
                            {.url = "https://localhost:" + std::to_string(port) + "/ordinary", .timeout = 20s});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "tls localhost /ordinary");
  // At least, not exactly, since the ordinary client's own connection may be counted as well.
  EXPECT_GE(server_->OpenConnections(), 1100u);  // the silent ones are still connected
  for (int fd : silent) ::close(fd);
}

TEST_F(TlsListenerTest, AHandshakeNotDoneInTimeClosesTheConnection) {
  // The read timeout is an hour, so the 200 ms handshake bound is what has to end this connection.
  uint16_t port = Start(ServerOptions{.readTimeout = 3600s, .handshakeTimeout = 200ms});
  int fd = Silent(port);
  ASSERT_GE(fd, 0);
  // Half a client hello, then nothing.
  const char hello[] = "\x16\x03\x01\x00\xa5\x01\x00";
  // sizeof counts the literal's final zero, hence the 1 taken off: 7 bytes go out. strlen would
  // not do, as it stops at the zero in fourth place.
  ASSERT_EQ(::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello - 1));
  pollfd p{fd, POLLIN, 0};
  // An end of stream or a reset also makes the socket ready, so this returns at the close. The 30
  // seconds are a ceiling for a slow machine.
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char b;
  // 0 is an orderly end and -1 a reset. A received byte would give 1 and fail the test.
  EXPECT_LE(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
}

// The per-address cap counts a TLS connection from its accept, before any handshake.
TEST_F(TlsListenerTest, ConnectionsPerAddressAreCountedBeforeTheHandshake) {
  uint16_t port = Start(ServerOptions{.maxConnsPerIP = 2});
  std::vector<int> silent = {Silent(port), Silent(port)};
  // connect can return before the server has accepted, so wait up to 5 seconds (500 times 10 ms)
  // until both are counted. The third connection then meets a full cap.
  for (int i = 0; i < 500 && server_->OpenConnections() < 2; ++i) std::this_thread::sleep_for(10ms);
  int extra = Silent(port);
  ASSERT_GE(extra, 0);
  pollfd p{extra, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char b;
  EXPECT_LE(::recv(extra, &b, 1, 0), 0);  // closed unread
  ::close(extra);
  for (int fd : silent) ::close(fd);
  // The closed connections must leave the count first, or the ordinary request from the same
  // address would be turned away by the cap too.
  for (int i = 0; i < 500 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  ClientOptions co;
  co.extraCAFile = dir_ / "localhost.pem";
  auto resp = Client(co).Do(base::Context::Background(), {.url = "https://localhost:" + std::to_string(port) + "/"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST(TlsIdentityTest, LoadFailures) {
  TempDir dir("tls");
  MakeCert(dir.Path(), "a.test");
  MakeCert(dir.Path(), "b.test");
  // The key exists, so the error can come from the certificate path alone.
  auto missing = LoadTlsIdentity(dir / "none.pem", dir / "a.test.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "tls: read certificate: open " + (dir / "none.pem") + ": no such file or directory");
  // Each file is good on its own; it is the comparison of the two that has to fail.
  auto mismatch = LoadTlsIdentity(dir / "a.test.pem", dir / "b.test.key");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "tls: private key does not match certificate");
  auto ok = LoadTlsIdentity(dir / "a.test.pem", dir / "a.test.key");
  ASSERT_TRUE(ok);
  auto left = (*ok)->NotAfter() - std::chrono::system_clock::now();
  // MakeCert asks for 2 days, or 48 hours. An hour either side absorbs the time that has passed
  // since, while a mistake of a whole day would still show.
  EXPECT_GT(left, std::chrono::hours(47));
  EXPECT_LT(left, std::chrono::hours(49));
}

}  // namespace
}  // namespace corvd::http
