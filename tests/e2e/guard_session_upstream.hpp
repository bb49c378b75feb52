#pragma once
// A stand-in upstream that keeps sessions and records what reaches it, for the tests of callers
// that share the guard's one upstream session.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "guard_fixture.hpp"

namespace corvd::testing {

// An upstream that keeps sessions and records them: "initialize" opens "s<N>"; a request in any
// other session is answered 404 (the session is gone), one to another path 404 too; method
// "refuse" gets 400; a tools/call with "hold" in its arguments, and method "slow", wait until
// released; method "streamed" asks its caller something on its event stream (events with ids);
// cancels, answers, DELETEs and GETs (with the session each named) are recorded; a GET within
// the session gets an event stream with one notice, a DELETE within it ends it.
class SessionUpstream {
 public:
  SessionUpstream() : own_(std::make_unique<Recorder>()), up(*own_) { Init(); }
  // Serves through a recorder the test has (a fixture's own upstream).
  explicit SessionUpstream(Recorder& r) : up(r) { Init(); }
  ~SessionUpstream() {
    Release();
    up.Set({});
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The upstream ends its session: every request in it is answered 404 from now on.
  void Forget() {
    std::lock_guard lk(mu_);
    current_ = "gone";
  }
  int Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  std::vector<std::string> Cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  // The ids held calls arrived under, in order.
  std::vector<std::string> HeldIDs() {
    std::lock_guard lk(mu_);
    return heldIDs_;
  }
  bool WaitAsked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return asked_; });
  }
  std::vector<std::string> Answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }
  bool WaitHeld(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return waiting_ >= n; });
  }

  // Sessions the upstream was asked to end (DELETE), and the sessions GET streams were asked in.
  std::vector<std::string> Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  std::vector<std::string> Streams() {
    std::lock_guard lk(mu_);
    return streams_;
  }
  // The session the upstream serves now ("" before the first initialize).
  std::string Current() {
    std::lock_guard lk(mu_);
    return current_;
  }

 private:
  void Init() {
    up.Set([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
  }
  std::unique_ptr<Recorder> own_;

 public:
  Recorder& up;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    const boost::json::object* o = v.if_object();
    std::string method = o && o->contains("method") ? std::string(o->at("method").as_string()) : "";
    boost::json::value id = o && o->contains("id") ? o->at("id") : boost::json::value(nullptr);
    w.Header().Set("Content-Type", "application/json");
    auto answer = [&](boost::json::value result) {
      (void)w.Write(
          base::json::Marshal(boost::json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
    };
    if (r.target != "/mcp") {
      w.WriteHeader(404);
      return;
    }
    if (r.method == "DELETE" || r.method == "GET") {
      // Ended or streamed only within the session named; without one, refused as a stateful
      // server refuses it.
      std::lock_guard lk(mu_);
      std::string named(r.headers.Get("Mcp-Session-Id"));
      (r.method == "DELETE" ? ended_ : streams_).push_back(named);
      if (named.empty() || named != current_) {
        w.WriteHeader(named.empty() ? 400 : 404);
        (void)w.Write(
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})");
        return;
      }
      if (r.method == "DELETE") {
        current_ = "ended";
        return;
      }
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write("id: s-ev-1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n");
      return;
    }
    if (method == "initialize") {
      std::lock_guard lk(mu_);
      current_ = "s" + std::to_string(++opened_);
      w.Header().Set("Mcp-Session-Id", current_);
      return answer(boost::json::object{});
    }
    {
      std::lock_guard lk(mu_);
      if (r.headers.Get("Mcp-Session-Id") != current_) {
        w.WriteHeader(404);
        (void)w.Write(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})");
        return;
      }
    }
    if (method.starts_with("notifications/")) {
      if (method == "notifications/cancelled") {
        std::lock_guard lk(mu_);
        cancelled_.push_back(base::json::Marshal(v.at("params").at("requestId")));
      }
      w.WriteHeader(202);
      return;
    }
    if (method.empty() && o && o->contains("result")) {
      // A caller's answer to the request "streamed" made.
      std::lock_guard lk(mu_);
      answers_.push_back(base::json::Marshal(v));
      cv_.notify_all();
      w.WriteHeader(202);
      return;
    }
    if (method == "streamed") {
      // Asks the caller something on the request's own stream, then answers with what it said.
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(
          "event: message\nid: ev-1\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"sampling/createMessage\","
          "\"params\":{}}\n\n");
      (void)w.Flush();
      std::unique_lock lk(mu_);
      asked_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, 30s, [&] { return !answers_.empty(); });
      boost::json::value said = answers_.empty() ? boost::json::value(nullptr) : Parse(answers_.front()).at("result");
      lk.unlock();
      (void)w.Write("event: message\nid: ev-2\ndata: " +
                    base::json::Marshal(boost::json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", said}}) +
                    "\n\n");
      return;
    }
    if (method == "refuse") {
      w.WriteHeader(400);
      (void)w.Write(R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Bad Request"},"id":null})");
      return;
    }
    if (method == "tools/list")
      return answer(boost::json::object{{"tools", boost::json::array{boost::json::object{{"name", "echo"}}}}});
    const boost::json::value* args = nullptr;
    if (method == "tools/call") args = v.at("params").as_object().if_contains("arguments");
    bool hold = method == "slow" || (args && args->is_object() && args->as_object().contains("hold"));
    if (hold) {
      std::unique_lock lk(mu_);
      heldIDs_.push_back(base::json::Marshal(id));
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      --waiting_;
    }
    answer(
        boost::json::object{{"content", boost::json::array{boost::json::object{
                                            {"type", "text"}, {"text", args ? base::json::Marshal(*args) : method}}}}});
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string current_;
  int opened_ = 0;
  std::size_t waiting_ = 0;
  bool released_ = false;
  bool asked_ = false;
  std::vector<std::string> cancelled_, heldIDs_, answers_, ended_, streams_;
};

inline const std::vector<std::string> kUnlimited = {"--rate", "100000/min", "--burst", "100000"};

inline std::vector<std::string> Merge(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string CancelOf(const std::string& idText) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + idText + "}}";
}

// The text a tools/call result carries.
inline std::string TextOf(const Reply& r) {
  auto v = Parse(r.body);
  if (!v.is_object() || !v.as_object().contains("result")) return "";
  return std::string(v.at("result").at("content").at(0).at("text").as_string());
}

}  // namespace corvd::testing
