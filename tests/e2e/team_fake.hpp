#pragma once
// Starts the fake team service (tests/fixtures/team/fake_team_service.mjs) on 127.0.0.1 and
// steers it through its /_fake/ paths. Stopped when the object goes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/process.hpp"
#include "daemon.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

class FakeTeamService {
 public:
  // With a certificate and key (PEM files) the service also listens over HTTPS (TLSPort).
  explicit FakeTeamService(const std::string& tlsCert = "", const std::string& tlsKey = "") {
    base::ProcessOptions opts;
    opts.argv = {"node", SourceDir() + "/tests/fixtures/team/fake_team_service.mjs"};
    if (!tlsCert.empty()) opts.env = {{"TEAM_FAKE_TLS_CERT", tlsCert}, {"TEAM_FAKE_TLS_KEY", tlsKey}};
    const std::size_t lines = tlsCert.empty() ? 1 : 2;
    opts.stdoutMode = base::Stdio::Pipe;
    opts.stderrMode = base::Stdio::Inherit;
    auto p = base::Process::Start(opts);
    if (!p) return;
    proc_ = std::move(*p);
    // The first line of its output is the port (the second the HTTPS port).
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < until) {
      pollfd pfd{proc_->StdoutFd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(proc_->StdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    port_ = std::atoi(line.c_str());
    if (auto nl = line.find('\n'); lines > 1 && nl != std::string::npos) tlsPort_ = std::atoi(line.c_str() + nl + 1);
  }
  ~FakeTeamService() { Stop(); }
  // Ends the service: the daemon finds nothing listening on its port afterwards.
  void Stop() {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }
  FakeTeamService(const FakeTeamService&) = delete;
  FakeTeamService& operator=(const FakeTeamService&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int TLSPort() const { return tlsPort_; }
  std::string TLSURL() const { return "https://127.0.0.1:" + std::to_string(tlsPort_); }

  // Every request the service received since the last ClearRequests, in order.
  boost::json::array Requests() const {
    auto r = Control("GET", "/_fake/requests");
    auto v = base::json::Parse(r.body);
    return v && v->is_array() ? v->get_array() : boost::json::array{};
  }
  void ClearRequests() const { Control("DELETE", "/_fake/requests"); }
  // Canned replies by "METHOD /raw/path": {status, body, contentType (null: none), delayMs}.
  void SetReplies(const boost::json::object& replies) const {
    Control("PUT", "/_fake/replies", base::json::Marshal(replies));
  }
  void ClearReplies() const { Control("DELETE", "/_fake/replies"); }
  void SetState(const std::string& key, const boost::json::value& v) const {
    Control("PUT", "/_fake/state/" + key, base::json::Marshal(v));
  }
  boost::json::value State(const std::string& key) const {
    auto v = base::json::Parse(Control("GET", "/_fake/state/" + key).body);
    return v ? *v : boost::json::value();
  }
  // A JWT signed with the service's own key.
  std::string JWT(const boost::json::object& claims, const boost::json::object& header = {}) const {
    auto r =
        Control("POST", "/_fake/jwt", base::json::Marshal(boost::json::object{{"claims", claims}, {"header", header}}));
    auto v = base::json::Parse(r.body);
    return v ? std::string(v->at("jwt").get_string()) : std::string();
  }

 private:
  Reply Control(const std::string& method, const std::string& path, std::string body = {}) const {
    return Call(port_, method, path, {}, std::move(body));
  }

  std::unique_ptr<base::Process> proc_;
  int port_ = 0;
  int tlsPort_ = 0;
};

}  // namespace corvd::testing
