#pragma once
// A fake daemon for the tools server's unit tests: answers the probe, the governance check and
// the audit on a loopback port of its own, records what arrived, and can hold checks until the
// test releases them.
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"

namespace corvd::mcptools::testing {

struct Recorded {
  std::string path;
  std::string contentType;
  boost::json::object body;
};

class FakeDaemon {
 public:
  // Port 0 picks a free port; the end-to-end tests take the daemon's fixed one.
  explicit FakeDaemon(uint16_t port = 0)
      : server_([this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); }) {
    auto l = server_.ListenTCP("127.0.0.1", port);
    if (l) url_ = "http://" + l->address;
  }
  ~FakeDaemon() {
    Release();
    (void)server_.Shutdown(std::chrono::seconds(2));
  }

  const std::string& URL() const { return url_; }

  // The probe's status and the check's answer.
  void SetStatus(int status) {
    std::lock_guard lk(mu_);
    probeStatus_ = status;
  }
  void SetCheck(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard lk(mu_);
    checkStatus_ = status;
    checkBody_ = std::move(body);
    checkType_ = std::move(contentType);
  }
  // Checks wait until Release; HeldChecks counts the waiting ones.
  void HoldChecks() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int HeldChecks() {
    std::lock_guard lk(mu_);
    return held_;
  }

  std::vector<Recorded> Requests(const std::string& path) {
    std::lock_guard lk(mu_);
    std::vector<Recorded> out;
    for (const auto& r : requests_)
      if (r.path == path) out.push_back(r);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& req) {
    (void)req.LoadBody();
    Recorded rec{req.path, std::string(req.headers.Get("Content-Type")), {}};
    if (auto v = base::json::Parse(req.Body()); v && v->is_object()) rec.body = v->get_object();
    std::unique_lock lk(mu_);
    requests_.push_back(rec);
    if (req.path == "/api/status") {
      w.WriteHeader(probeStatus_);
      return;
    }
    if (req.path == "/api/tools-governance/check") {
      ++held_;
      cv_.wait(lk, [&] { return !hold_; });
      --held_;
      w.Header().Set("Content-Type", checkType_);
      w.WriteHeader(checkStatus_);
      (void)w.Write(checkBody_);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("{\"ok\":true}\n");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int probeStatus_ = 200;
  int checkStatus_ = 200;
  std::string checkBody_ = "{\"mode\":\"enabled\"}\n";
  std::string checkType_ = "application/json";
  bool hold_ = false;
  int held_ = 0;
  std::vector<Recorded> requests_;
  std::string url_;
  http::Server server_;
};

}  // namespace corvd::mcptools::testing
