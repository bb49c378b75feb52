#pragma once
// The guard under test: `corvd guard` in a temporary HOME in front of an upstream, with the
// helpers its end-to-end tests share (a recording upstream in this process, requests, the
// store through sqlite3).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/shell.hpp"

namespace corvd::testing {

using namespace std::chrono_literals;

inline boost::json::value Parse(const std::string& s) {
  auto v = base::json::Parse(s);
  return v ? *v : boost::json::value(nullptr);
}

// An upstream in this process that records every request and answers as the test says.
class Recorder {
 public:
  struct Seen {
    std::string method, target, body;
    http::Headers headers;
  };
  using Behaviour = std::function<void(http::ResponseWriter&, http::Request&)>;

  Recorder() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = server_.ListenTCP("127.0.0.1", 0);
    port_ = l ? l->port : 0;
  }
  ~Recorder() { (void)server_.Shutdown(2s); }
  void Set(Behaviour b) {
    std::lock_guard lk(mu_);
    behaviour_ = std::move(b);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  std::string URL(const std::string& path = "/mcp") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    (void)r.LoadBody(8 << 20);
    Behaviour b;
    {
      std::lock_guard lk(mu_);
      seen_.push_back({r.method, r.target, r.Body(), r.headers});
      b = behaviour_;
    }
    if (b) return b(w, r);
    // By default: a JSON-RPC result echoing the request's method.
    auto v = Parse(r.Body());
    boost::json::object o{{"jsonrpc", "2.0"},
                          {"id", v.is_object() && v.as_object().contains("id") ? v.at("id") : nullptr}};
    o["result"] =
        boost::json::object{{"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", "ok"}}}}};
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(o));
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  Behaviour behaviour_;
  http::Server server_;
  int port_ = 0;
};

// Waits until answering() (a guard just started) or the guard ends; true when it answers.
inline bool WaitAnswering(Daemon& guard, const std::function<bool()>& answering) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (answering()) return true;
    if (guard.Ended()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// True when the guard ended because it could not listen (its port taken).
inline bool ListenFailed(Daemon& guard) {
  return guard.Ended() && guard.Stderr().find("server error: ") != std::string::npos;
}

class Guard : public ::testing::Test {
 protected:
  // Starts the guard with these flags after "--upstream URL --port P" (a free port unless one is
  // given); waits for its banner. With tls, in the certificate-file mode with a certificate for
  // localhost and 127.0.0.1 made here, which the fixture's requests then trust.
  void Start(const std::string& upstream, std::vector<std::string> extra = {}, int port = 0, bool tls = false) {
    ca_.clear();
    std::vector<std::string> tlsArgs;
    if (tls) tlsArgs = CertificateFlags();
    for (int attempt = 0;; ++attempt) {
      port_ = port ? port : FreeLoopbackPort();
      std::vector<std::string> args = {"guard", "--upstream", upstream, "--port", std::to_string(port_)};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), tlsArgs.begin(), tlsArgs.end());
      guard_ = Launch(args);
      if (tls) {
        ASSERT_TRUE(guard_->WaitFor("listening on https://localhost:" + std::to_string(port_) + " (BYO cert)\n"))
            << guard_->Stderr();
      } else {
        ASSERT_EQ(guard_->WaitListening(), port_) << guard_->Stderr();
      }
      // The banner comes just before listening: wait until it answers (a path the limiter never sees).
      if (WaitAnswering(*guard_, [&] { return Call(port_, "GET", "/zaza/").status > 0; })) return;
      // A port free a moment ago may have been taken since by another test's connection: the
      // guard could not listen on it, and another is tried.
      if (port != 0 || attempt == 2 || !ListenFailed(*guard_)) break;
    }
    FAIL() << "the guard does not answer on port " << port_ << ":\n" << guard_->Stderr();
  }
  // The flags of the certificate-file mode, with a certificate for localhost and 127.0.0.1 made
  // here, which the fixture's requests then trust.
  std::vector<std::string> CertificateFlags() {
    const std::string dir = home_.Path() + "/tls";
    Shell("mkdir -p " + dir +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
          dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
    ca_ = dir + "/cert.pem";
    return {"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"};
  }
  int Stop() {
    guard_->Signal(SIGTERM);
    return guard_->WaitExit();
  }
  // The guard with these arguments, through the launcher when one is set: a program that ends by
  // running corvd in its own place (the same process), named last among its arguments.
  std::unique_ptr<Daemon> Launch(std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    if (launcher_.empty()) return std::make_unique<Daemon>(home_.Path(), std::move(args), std::move(env));
    std::vector<std::string> all(launcher_.begin() + 1, launcher_.end());
    all.push_back(CorvdPath());
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Daemon>(home_.Path(), std::move(all), std::move(env), launcher_.front());
  }
  Reply Post(std::string body, http::Headers h = {}, const std::string& path = "/") {
    h.Set("Content-Type", "application/json");
    return Call(port_, "POST", path, std::move(h), std::move(body));
  }
  // The operator API's secret, as the guard made it at its first start.
  std::string OperatorSecret() const {
    std::ifstream in(home_.DataDir() + "/guard-operator.secret");
    std::string s;
    std::getline(in, s);
    return s;
  }
  // Requests as the operator's tools send them: an operator path carries the secret unless the
  // test sets "Authorization" itself. (corvd::testing::Call sends exactly what it is given.)
  Reply Call(int port, const std::string& method, const std::string& path, http::Headers h = {},
             std::string body = {}) {
    if (path.starts_with("/api/guard") && !h.Has("Authorization")) h.Set("Authorization", "Bearer " + OperatorSecret());
    // A call the upstream holds lasts as long as the test's other calls meanwhile, which a sanitizer
    // build makes many times slower: a minute, not the ten seconds of a daemon call.
    constexpr std::chrono::milliseconds kCallLimit{60000};
    if (ca_.empty() || port != port_)
      return corvd::testing::Call(port, method, path, std::move(h), std::move(body), {}, kCallLimit);
    http::Client client(http::ClientOptions{.timeout = kCallLimit, .extraCAFile = ca_});
    http::ClientRequest req{.method = method, .url = URL(path), .headers = std::move(h), .body = std::move(body)};
    auto r = client.Do(base::Context::Background(), req);
    if (!r) return {-1, r.error().Message(), {}};
    return {r->status, r->body, r->headers};
  }
  // The guard's address for path, over HTTPS in the TLS mode.
  std::string URL(const std::string& path) const {
    return (ca_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) + path;
  }
  // The certificate the guard serves in the TLS mode ("" in the plain mode).
  const std::string& CA() const { return ca_; }
  static std::string ToolCall(const std::string& name, const std::string& args = "{}", int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + args + "}}";
  }
  std::string Query(const std::string& sql) {
    return Shell("sqlite3 -cmd '.timeout 5000' " + home_.DataDir() + "/corvd.db \"" + sql + "\"");
  }
  void SetToolMode(const std::string& serverId, const std::string& tool, const std::string& mode) {
    Query("INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) SELECT '" + tool +
          "', id, '" + serverId + "', '" + tool + "', '" + mode + "' FROM rulesets WHERE is_default = 1");
  }
  static void ExpectError(const Reply& r, int status, int code, const std::string& message, bool nullId = true) {
    EXPECT_EQ(r.status, status) << r.body;
    auto v = Parse(r.body);
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_EQ(v.at("error").at("code").to_number<int>(), code) << r.body;
    EXPECT_EQ(v.at("error").at("message").as_string(), message) << r.body;
    if (nullId) {
      EXPECT_TRUE(v.at("id").is_null()) << r.body;
    }
  }

  TempHome home_;
  std::unique_ptr<Daemon> guard_;
  int port_ = 0;
  std::string ca_;
  // What starts the guard instead of itself (see Launch); none by default.
  std::vector<std::string> launcher_;
};

}  // namespace corvd::testing
