// `corvd guard` in its TLS modes: a certificate from files on every interface, its missing-file
// failure, and automatic certificates from a test authority (pebble) on ports 80 and 443 of a
// private network namespace, with the cache reused on the next start. A second address on the
// namespace's loopback device stands for a remote client.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/json.hpp"
#include "daemon.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {
namespace {

using namespace std::chrono_literals;

// An address of this host that is not a loopback address (added in the private namespace).
constexpr const char* kOwnAddress = "10.77.0.1";

// Moves this test process into a new network namespace with loopback up and kOwnAddress on
// it; "" on success, else why not.
std::string EnterPrivateNetwork() {
  static std::string result = [] {
    if (::geteuid() != 0) return std::string("not root: network namespaces unavailable");
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    std::string cmd = std::string("ip link set lo up && ip addr add ") + kOwnAddress + "/32 dev lo";
    if (std::system(cmd.c_str()) != 0) return std::string("ip: could not set up the namespace's loopback");
    return std::string();
  }();
  return result;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string Shell(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  return out;
}

// curl over HTTPS: "<status>\n<body>" (or curl's error).
std::string Https(const std::string& name, int port, const std::string& connectTo, const std::string& ca,
                  const std::string& extra = "") {
  return Shell("curl -sS --max-time 10 --cacert " + ca + " --resolve " + name + ":" + std::to_string(port) + ":" +
               connectTo + " -w '\\n%{http_code}' -H 'Content-Type: application/json' " +
               "--data '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' " + extra + " https://" + name + ":" +
               std::to_string(port) + "/mcp");
}

// True when a listening TCP socket on port is bound to 0.0.0.0 (every IPv4 interface).
bool ListensOnAllInterfaces(int port) {
  char want[32];
  std::snprintf(want, sizeof want, "00000000:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line))
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  return false;
}

// True when ::1 is up on this host (or the test's private network).
bool HasIPv6Loopback() {
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("00000000000000000000000000000001 ")) return true;
  return false;
}

// A stand-in upstream MCP server: answers every JSON-RPC request under its own id with the
// result {"upstream":true}. (The guard relays a caller's request within its own session under an
// id of its own, and passes on only the reply that carries that id.)
class Upstream {
 public:
  Upstream()
      : server_([](http::ResponseWriter& w, http::Request& r) {
          (void)r.LoadBody(1 << 20);
          auto req = base::json::Parse(r.Body());
          boost::json::value id = nullptr;
          if (req && req->is_object())
            if (const auto* v = req->as_object().if_contains("id")) id = *v;
          w.Header().Set("Content-Type", "application/json");
          (void)w.Write(base::json::Marshal(boost::json::object{
              {"jsonrpc", "2.0"}, {"id", id}, {"result", boost::json::object{{"upstream", true}}}}));
        }) {
    auto l = server_.ListenTCP("127.0.0.1", 0);
    if (l) url_ = "http://127.0.0.1:" + std::to_string(l->port);
  }
  const std::string& URL() const { return url_; }

 private:
  http::Server server_;
  std::string url_;
};

void MakeCert(const std::string& dir) {
  std::string cmd = std::string(
                        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:") +
                    kOwnAddress + " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(GuardTls, MissingCertificateFileEndsWithTheTlsServerError) {
  TempHome home;
  TempDir files("certs");
  MakeCert(files.Path());
  Upstream up;
  Daemon guard(home.Path(), {"guard", "--upstream", up.URL(), "--port", std::to_string(FreeLoopbackPort()), "--cert",
                             files / "missing.pem", "--key", files / "key.pem"});
  ASSERT_TRUE(guard.Started());
  EXPECT_EQ(guard.WaitExit(), 1);
  std::string err = guard.Stderr();
  EXPECT_NE(err.find("(BYO cert)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("corvd guard: TLS server error: tls: read certificate: open " + (files / "missing.pem") +
                     ": no such file or directory\n"),
            std::string::npos)
      << err;
}

TEST(GuardTls, CertificateFilesServeTlsOnEveryInterface) {
  std::string why = EnterPrivateNetwork();
  bool remote = why.empty();
  TempHome home;
  TempDir files("certs");
  MakeCert(files.Path());
  Upstream up;
  int port = FreeLoopbackPort();
  Daemon guard(home.Path(), {"guard", "--upstream", up.URL(), "--port", std::to_string(port), "--cert",
                             files / "cert.pem", "--key", files / "key.pem", "--deny", "10.0.0.1/32"});
  ASSERT_TRUE(
      guard.WaitFor("Corvendal Guard listening on https://localhost:" + std::to_string(port) + " (BYO cert)\n"));
  std::string ca = files / "cert.pem";
  std::string reply;
  for (int i = 0; i < 50; ++i) {
    reply = Https("localhost", port, "127.0.0.1", ca);
    if (reply.ends_with("\n200")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(reply.find(R"("upstream":true)"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\n200")) << reply;
  EXPECT_TRUE(ListensOnAllInterfaces(port));
  // Every interface includes IPv6 ones where the host has IPv6.
  if (HasIPv6Loopback()) {
    std::string v6 = Https("localhost", port, "[::1]", ca);
    EXPECT_TRUE(v6.ends_with("\n200")) << v6;
    EXPECT_NE(v6.find(R"("upstream":true)"), std::string::npos) << v6;
  }
  // Plain HTTP is not served on the TLS port.
  EXPECT_EQ(
      Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/mcp"),
      "000");

  // A forwarding header from a loopback peer (a proxy on this host) names the client.
  EXPECT_TRUE(Https("localhost", port, "127.0.0.1", ca, "-H 'X-Forwarded-For: 10.0.0.1'").ends_with("\n403"));
  if (!remote) {
    GTEST_SKIP() << "remote-peer cases skipped: " << why;
  }
  // From another address of this host (not loopback) the same header is the client's own
  // claim: ignored, so the denied address does not apply; the operator API refuses it.
  std::string iface = std::string("--interface ") + kOwnAddress;
  std::string fromRemote = Https("localhost", port, kOwnAddress, ca, iface + " -H 'X-Forwarded-For: 10.0.0.1'");
  EXPECT_TRUE(fromRemote.ends_with("\n200")) << fromRemote;
  EXPECT_NE(fromRemote.find(R"("upstream":true)"), std::string::npos) << fromRemote;
  std::string op = Shell("curl -sS -o /dev/null -w '%{http_code}' --max-time 10 --cacert " + ca + " " + iface +
                         " --resolve localhost:" + std::to_string(port) + ":" + kOwnAddress +
                         " https://localhost:" + std::to_string(port) + "/api/guard/tofu");
  EXPECT_EQ(op, "403");
  guard.Signal(SIGTERM);
  EXPECT_EQ(guard.WaitExit(), 0);
}

TEST(GuardTls, AutomaticCertificatesObtainedCachedAndServed) {
  std::string why = EnterPrivateNetwork();
  if (!why.empty()) GTEST_SKIP() << "needs a private network namespace for ports 80 and 443: " << why;
  if (!PebbleInstalled()) GTEST_SKIP() << "pebble is not installed (scripts/setup installs it)";
  TempHome home;
  TempDir pebbleDir("pebble");
  std::string pebbleWhy;
  auto pebble = Pebble::Start(pebbleDir.Path(), 80, 443, pebbleWhy);
  ASSERT_TRUE(pebble) << pebbleWhy;
  Upstream up;
  std::vector<std::pair<std::string, std::string>> env = {{"CORVD_ACME_DIRECTORY_URL", pebble->DirectoryURL()},
                                                          {"CORVD_ACME_CA_FILE", pebble->CAFile()}};
  std::vector<std::string> args = {"guard", "--upstream", up.URL(), "--domain", "guard.test", "--port", "8799"};
  std::string root = pebble->RootFile();
  std::string certs = home.DataDir() + "/certs";
  std::string chain;
  {
    Daemon guard(home.Path(), args, env);
    ASSERT_TRUE(guard.WaitFor("Corvendal Guard listening on https://guard.test\n")) << guard.Stderr();
    EXPECT_TRUE(guard.WaitFor("HTTP-01 challenge server running on :80\n"));
    std::string reply;
    for (int i = 0; i < 300 && !reply.ends_with("\n200"); ++i) {
      reply = Https("guard.test", 443, "127.0.0.1", root);
      if (!reply.ends_with("\n200")) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(reply.ends_with("\n200")) << reply << "\n" << guard.Stderr();
    EXPECT_NE(reply.find(R"("upstream":true)"), std::string::npos) << reply;
    EXPECT_NE(guard.Stderr().find("certificate for guard.test obtained"), std::string::npos);
    EXPECT_EQ(Mode(certs), 0700u);
    for (const char* f : {"acme_account.key", "guard.test.key", "guard.test.crt"})
      EXPECT_EQ(Mode(certs + "/" + f), 0600u) << f;
    chain = Slurp(certs + "/guard.test.crt");

    // Port 80: GET and HEAD go to HTTPS on the domain; other methods are refused.
    EXPECT_EQ(
        Shell("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' --max-time 5 --resolve guard.test:80:127.0.0.1 "
              "'http://guard.test/some/path?q=1'"),
        "302 https://guard.test/some/path?q=1");
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST http://127.0.0.1/mcp"), "400");
    guard.Signal(SIGTERM);
    EXPECT_EQ(guard.WaitExit(), 0);
  }
  // The next start serves the cached certificate: with the authority gone, nothing new can be
  // ordered, yet HTTPS works at once.
  pebble.reset();
  Daemon again(home.Path(), args, env);
  ASSERT_TRUE(again.WaitFor("Corvendal Guard listening on https://guard.test\n"));
  std::string reply;
  for (int i = 0; i < 50 && !reply.ends_with("\n200"); ++i) {
    reply = Https("guard.test", 443, "127.0.0.1", root);
    if (!reply.ends_with("\n200")) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reply.ends_with("\n200")) << reply << "\n" << again.Stderr();
  EXPECT_EQ(Slurp(certs + "/guard.test.crt"), chain);
  EXPECT_EQ(again.Stderr().find("certificate for guard.test"), std::string::npos) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(), 0);
}

}  // namespace
}  // namespace corvd::testing
