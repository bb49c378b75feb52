#pragma once
// The guard's ZAZA layer under test: a guard with a recording upstream that serves three tools,
// capability tokens from its initialize, and a reader of a session's approval event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "guard_fixture.hpp"
#include "identity/cgp_keys.hpp"

namespace corvd::testing {

inline constexpr const char* kZAZAInit =
    R"({"jsonrpc":"2.0","id":"i-1","method":"initialize","params":{"protocolVersion":"2025-06-18","_zaza":{"version":"0.1"}}})";

inline boost::json::value Claims(const std::string& token) {
  auto a = token.find('.'), b = token.rfind('.');
  return Parse(base::Base64URLDecode(token.substr(a + 1, b - a - 1)).value_or("null"));
}

// An identity assertion in the gateway's form, signed by keys and claiming the given values.
inline std::string Assertion(const identity::CGPKeyStore& keys, const std::string& fingerprint,
                             const std::string& identity, int64_t ttl = 300) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return *keys.Sign(boost::json::object{{"sub", fingerprint},
                                        {"aud", boost::json::array{"guard"}},
                                        {"iat", now},
                                        {"exp", now + ttl},
                                        {"jti", base::NewUUIDv4()},
                                        {"gate_fingerprint", fingerprint},
                                        {"gate_identity", identity}});
}

inline std::string Corvd(const std::string& home, const std::string& args) {
  return Shell("HOME=" + home + " " + CorvdPath() + " " + args + " 2>&1; echo \"exit=$?\"");
}

// An upstream with three tools that echoes tools/call arguments back.
inline void ServeTools(Recorder& up) {
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    boost::json::object o{{"jsonrpc", "2.0"},
                          {"id", v.is_object() && v.as_object().contains("id") ? v.at("id") : nullptr}};
    std::string method =
        v.is_object() && v.as_object().contains("method") ? std::string(v.at("method").as_string()) : "";
    if (method == "tools/list") {
      boost::json::array tools;
      for (const char* n : {"echo", "danger", "off"}) tools.push_back(boost::json::object{{"name", n}});
      o["result"] = boost::json::object{{"tools", tools}};
    } else if (method == "tools/call") {
      o["result"] = boost::json::object{
          {"content", boost::json::array{boost::json::object{
                          {"type", "text"}, {"text", base::json::Marshal(v.at("params").at("arguments"))}}}}};
    } else {
      o["result"] = boost::json::object{};
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(o));
  });
}

class GuardZAZA : public Guard {
 protected:
  std::string Token(const http::Headers& h = {}) {
    auto r = Post(kZAZAInit, h);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = Parse(r.body);
    if (!v.is_object() || !v.as_object().contains("result")) {
      ADD_FAILURE() << r.body;
      return "";
    }
    return std::string(v.at("result").at("_zaza").at("capability_token").as_string());
  }
  static http::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  std::string Pem() const { return home_.DataDir() + "/guard-signing.pem"; }
  std::string Kid() {
    return std::string(Parse(Call(port_, "GET", "/.well-known/jwks.json").body).at("keys").at(0).at("kid").as_string());
  }
  // The upstream's requests whose JSON-RPC method is m.
  static std::size_t Count(Recorder& up, const std::string& m) {
    std::size_t n = 0;
    for (const auto& s : up.Requests()) {
      auto v = Parse(s.body);
      if (v.is_object() && v.as_object().contains("method") && v.at("method") == m.c_str()) ++n;
    }
    return n;
  }
};

// The lines of a session's approval event stream, read as they come.
class EventStream {
 public:
  EventStream(int port, const std::string& session, const std::string& token) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, port, session, token, ctx = ctx] {
      http::Client client;
      http::ClientRequest req{
          .method = "GET",
          .url = "http://127.0.0.1:" + std::to_string(port) + "/zaza/approvals/stream?session_id=" + session};
      req.headers.Set("Authorization", "Bearer " + token);
      (void)client.Stream(
          ctx, req,
          [this](const http::Response& head) {
            std::lock_guard lk(mu_);
            status_ = head.status;
            type_ = head.headers.Get("Content-Type");
            return true;
          },
          [this](std::string_view chunk) {
            std::lock_guard lk(mu_);
            text_.append(chunk);
            cv_.notify_all();
            return true;
          });
    });
  }
  ~EventStream() {
    cancel_();
    thread_.join();
  }
  // The n-th "data:" line's JSON (0-based), waiting up to 10 s for it.
  boost::json::value Event(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return Lines().size() > n; });
    auto lines = Lines();
    return lines.size() > n ? Parse(lines[n]) : boost::json::value(nullptr);
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return Lines().size();
  }
  std::string Type() {
    std::lock_guard lk(mu_);
    return type_;
  }

 private:
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (std::size_t pos = 0; (pos = text_.find("data: ", pos)) != std::string::npos;) {
      auto end = text_.find("\n\n", pos);
      if (end == std::string::npos) break;
      out.push_back(text_.substr(pos + 6, end - pos - 6));
      pos = end;
    }
    return out;
  }
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::string type_;
  int status_ = 0;
};

}  // namespace corvd::testing
