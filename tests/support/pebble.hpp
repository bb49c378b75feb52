#pragma once
// A test certificate authority: Debian's pebble with pebble-challtestsrv as its DNS (every
// name resolves to 127.0.0.1), started on free loopback ports and stopped with the object.
// Validations go to the ports given (80/443 in a private network namespace, any free ports
// otherwise).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "http/client.hpp"
#include "support/shell.hpp"

namespace corvd::testing {

inline bool PebbleInstalled() {
  return ::access("/usr/bin/pebble", X_OK) == 0 && ::access("/usr/bin/pebble-challtestsrv", X_OK) == 0;
}

class Pebble {
 public:
  // Starts both programs in dir; nullptr (with why) when they do not come up.
  static std::unique_ptr<Pebble> Start(const std::string& dir, uint16_t httpPort, uint16_t tlsPort, std::string& why) {
    auto p = std::unique_ptr<Pebble>(new Pebble);
    p->dir_ = dir;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=pebble -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir + "/pebble.key -out " + dir + "/pebble.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      why = "openssl req failed";
      return nullptr;
    }
    uint16_t dns = FreeLoopbackPort(), dnsMgmt = FreeLoopbackPort();
    p->port_ = FreeLoopbackPort();
    p->mgmt_ = FreeLoopbackPort();
    std::ofstream(dir + "/pebble.json") << R"({"pebble":{"listenAddress":"127.0.0.1:)" << p->port_
                                        << R"(","managementListenAddress":"127.0.0.1:)" << p->mgmt_
                                        << R"(","certificate":")" << dir << R"(/pebble.pem","privateKey":")" << dir
                                        << R"(/pebble.key","httpPort":)" << httpPort << R"(,"tlsPort":)" << tlsPort
                                        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    base::ProcessOptions dnsOpts;
    dnsOpts.argv = {"/usr/bin/pebble-challtestsrv",
                    "-dns01",
                    "127.0.0.1:" + std::to_string(dns),
                    "-http01",
                    "",
                    "-https01",
                    "",
                    "-tlsalpn01",
                    "",
                    "-defaultIPv6",
                    "",
                    "-management",
                    "127.0.0.1:" + std::to_string(dnsMgmt)};
    auto dnsProc = base::Process::Start(dnsOpts);
    if (!dnsProc) {
      why = dnsProc.error().Message();
      return nullptr;
    }
    p->dns_ = std::move(*dnsProc);
    base::ProcessOptions opts;
    opts.argv = {"/usr/bin/pebble", "-config", dir + "/pebble.json", "-dnsserver", "127.0.0.1:" + std::to_string(dns)};
    opts.env = {{"PEBBLE_VA_NOSLEEP", "1"}};
    auto proc = base::Process::Start(opts);
    if (!proc) {
      why = proc.error().Message();
      return nullptr;
    }
    p->pebble_ = std::move(*proc);
    // Up when its directory answers; then fetch the root that issues its certificates.
    http::ClientOptions co;
    co.extraCAFile = p->CAFile();
    co.timeout = std::chrono::seconds(2);
    http::Client client(co);
    for (int i = 0; i < 100; ++i) {
      auto dirResp = client.Do(base::Context::Background(), {.url = p->DirectoryURL()});
      if (dirResp && dirResp->status == 200) {
        auto root = client.Do(base::Context::Background(),
                              {.url = "https://127.0.0.1:" + std::to_string(p->mgmt_) + "/roots/0"});
        if (root && root->status == 200) {
          std::ofstream(p->RootFile()) << root->body;
          return p;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "pebble did not come up";
    return nullptr;
  }

  ~Pebble() {
    for (auto* p : {pebble_.get(), dns_.get()}) {
      if (!p) continue;
      (void)p->Kill();
      (void)p->Wait();
    }
  }

  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // The authority of pebble's own HTTPS (for the directory and its other URLs).
  std::string CAFile() const { return dir_ + "/pebble.pem"; }
  // The root that issued the certificates pebble hands out.
  std::string RootFile() const { return dir_ + "/pebble-root.pem"; }

 private:
  Pebble() = default;
  std::string dir_;
  uint16_t port_ = 0, mgmt_ = 0;
  std::unique_ptr<base::Process> dns_, pebble_;
};

}  // namespace corvd::testing
