#pragma once
// A stand-in upstream that keeps sessions, state of each session, and records what reaches it,
// for the tests of callers each in an upstream session of its own.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "guard_fixture.hpp"

namespace corvd::testing {

// An upstream that keeps sessions and records them: "initialize" opens "s<N>"; a request in a
// session it does not hold is answered 404 (the session is gone; 400 "No valid session ID
// provided" once AnswerUnknownWith(400)), one to another path 404 too, and a method it has no
// route for (PUT, PATCH, ...) 404 "Cannot PUT /mcp" as an Express server answers it;
// method "refuse" gets 400; a tools/call with "hold" in its arguments, and method "slow", wait
// until released; method "streamed" asks its caller something on its event stream (events with
// ids) and waits for the answer within its session; cancels, answers, DELETEs and GETs (with the
// session each named) are recorded; a GET within a session gets an event stream with one notice,
// a DELETE within it ends it. What each session keeps: a note ("note/write" {"text"} answers
// the previous one, "note/read" the current) and tasks (a tools/call with "task" in its params
// starts one; "tasks/list", "tasks/get", "tasks/result" and "tasks/cancel" see only the
// session's own, another's is not found; tools/call "read_note" answers the session's note).
// Restart() forgets every session and numbers its sessions from "s1" again; LimitRate answers
// every request 429 with "Retry-After: 7"; LimitSessions refuses an initialize past that many
// live sessions with 503 saying so; SlowOpens makes each initialize take that long; FailOpensWith
// refuses each initialize with that status and plain text (a daemon whose server did not start).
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
  // The upstream ends every session it holds: every request in one is answered 404 from now on.
  void Forget() {
    std::lock_guard lk(mu_);
    live_.clear();
  }
  // While set, an initialize is answered 200 with a JSON-RPC error and no session (a program
  // behind it that cannot start).
  void FailOpens(bool fail) {
    std::lock_guard lk(mu_);
    failOpens_ = fail;
  }
  // The upstream starts anew: it holds no session, and numbers the next from "s1" again.
  void Restart() {
    std::lock_guard lk(mu_);
    live_.clear();
    states_.clear();
    next_ = 0;
  }
  void AnswerUnknownWith(int status) {
    std::lock_guard lk(mu_);
    unknownStatus_ = status;
  }
  void LimitRate(bool on) {
    std::lock_guard lk(mu_);
    limitRate_ = on;
  }
  void LimitSessions(std::size_t most) {
    std::lock_guard lk(mu_);
    sessionLimit_ = most;
  }
  void SlowOpens(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    slowOpens_ = d;
  }
  void FailOpensWith(int status, std::string text) {
    std::lock_guard lk(mu_);
    failStatus_ = status;
    failText_ = std::move(text);
  }
  // The sessions it holds now.
  std::size_t Live() {
    std::lock_guard lk(mu_);
    return live_.size();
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
  // Until the server has asked n questions ("streamed").
  bool WaitAsked(std::size_t n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return asked_ >= n; });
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
  // The session opened last ("" before the first initialize).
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
    {
      std::lock_guard lk(mu_);
      if (limitRate_) {
        w.Header().Set("Content-Type", "text/plain");
        w.Header().Set("Retry-After", "7");
        w.WriteHeader(429);
        (void)w.Write("Too many requests, please try again later.");
        return;
      }
    }
    if (r.method != "POST" && r.method != "DELETE" && r.method != "GET") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write(
          "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n"
          "</head>\n<body>\n<pre>Cannot " +
          r.method + " /mcp</pre>\n</body>\n</html>\n");
      return;
    }
    if (r.method == "DELETE" || r.method == "GET") {
      // Ended or streamed only within the session named; without one, refused as a stateful
      // server refuses it.
      std::lock_guard lk(mu_);
      std::string named(r.headers.Get("Mcp-Session-Id"));
      (r.method == "DELETE" ? ended_ : streams_).push_back(named);
      if (named.empty() || !live_.contains(named)) {
        w.WriteHeader(named.empty() ? 400 : unknownStatus_);
        (void)w.Write(
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})");
        return;
      }
      if (r.method == "DELETE") {
        live_.erase(named);
        return;
      }
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write("id: s-ev-1\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n");
      return;
    }
    if (method == "initialize") {
      std::unique_lock lk(mu_);
      if (slowOpens_ > 0ms) {
        const auto d = slowOpens_;
        lk.unlock();
        std::this_thread::sleep_for(d);
        lk.lock();
      }
      if (failStatus_ != 0) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(failStatus_);
        (void)w.Write(failText_ + "\n");
        return;
      }
      if (sessionLimit_ > 0 && live_.size() >= sessionLimit_) {
        w.WriteHeader(503);
        (void)w.Write(base::json::Marshal(boost::json::object{
            {"jsonrpc", "2.0"},
            {"id", id},
            {"error", boost::json::object{{"code", -32000},
                                          {"message", "server has " + std::to_string(sessionLimit_) +
                                                          " live sessions, its limit; end one of them and retry"}}}}));
        return;
      }
      if (failOpens_) {
        (void)w.Write(base::json::Marshal(boost::json::object{
            {"jsonrpc", "2.0"},
            {"id", id},
            {"error", boost::json::object{{"code", -32603}, {"message", "the program could not start"}}}}));
        return;
      }
      ++opened_;
      current_ = "s" + std::to_string(++next_);
      live_.insert(current_);
      w.Header().Set("Mcp-Session-Id", current_);
      return answer(boost::json::object{});
    }
    const std::string session(r.headers.Get("Mcp-Session-Id"));
    {
      std::lock_guard lk(mu_);
      if (!live_.contains(session)) {
        if (unknownStatus_ == 400) {
          w.WriteHeader(400);
          (void)w.Write(
              R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})");
          return;
        }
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
      answeredIn_.push_back(session);
      cv_.notify_all();
      w.WriteHeader(202);
      return;
    }
    if (auto state = SessionState(method, v, session)) {
      (*state)["jsonrpc"] = "2.0";
      (*state)["id"] = id;
      (void)w.Write(base::json::Marshal(*state));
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
      ++asked_;
      const std::size_t from = answers_.size();
      cv_.notify_all();
      // Only an answer within the asking session, after the question, is one to it.
      auto answered = [&] {
        for (std::size_t i = from; i < answers_.size(); ++i)
          if (answeredIn_[i] == session) return static_cast<int>(i);
        return -1;
      };
      cv_.wait_for(lk, 30s, [&] { return answered() >= 0; });
      const int at = answered();
      boost::json::value said = at < 0 ? boost::json::value(nullptr) : Parse(answers_[at]).at("result");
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
    if (method == "tools/call" && v.at("params").at("name") == "read_note") {
      std::lock_guard lk(mu_);
      const auto& note = states_[session].note;
      return answer(boost::json::object{
          {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", note ? *note : "none"}}}}});
    }
    if (method == "tools/call" && v.at("params").as_object().contains("task")) {
      std::lock_guard lk(mu_);
      std::string task = "task-" + std::to_string(++tasks_);
      states_[session].tasks[task] = "working";
      return answer(boost::json::object{{"task", boost::json::object{{"taskId", task}, {"status", "working"}}}});
    }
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

  // What a session keeps: its note and its tasks' states. A method of the session's state gets
  // its reply's "result" or "error" here (nullopt for any other); another session's task is
  // not found.
  std::optional<boost::json::object> SessionState(const std::string& method, const boost::json::value& v,
                                                  const std::string& session) {
    if (!method.starts_with("note/") && !method.starts_with("tasks/")) return std::nullopt;
    std::lock_guard lk(mu_);
    State& st = states_[session];
    const boost::json::object* params = v.as_object().contains("params") ? v.at("params").if_object() : nullptr;
    if (method == "note/write") {
      boost::json::value previous = st.note ? boost::json::value(*st.note) : boost::json::value(nullptr);
      st.note = std::string(params->at("text").as_string());
      return boost::json::object{{"result", boost::json::object{{"previous", previous}}}};
    }
    if (method == "note/read")
      return boost::json::object{
          {"result", boost::json::object{{"text", st.note ? boost::json::value(*st.note) : nullptr}}}};
    if (method == "tasks/list") {
      boost::json::array tasks;
      for (const auto& [t, status] : st.tasks) tasks.push_back(boost::json::object{{"taskId", t}, {"status", status}});
      return boost::json::object{{"result", boost::json::object{{"tasks", tasks}}}};
    }
    std::string task = params && params->contains("taskId") ? std::string(params->at("taskId").as_string()) : "";
    auto it = st.tasks.find(task);
    if (it == st.tasks.end())
      return boost::json::object{
          {"error", boost::json::object{{"code", -32602}, {"message", "Task not found: " + task}}}};
    if (method == "tasks/cancel") it->second = "cancelled";
    return boost::json::object{{"result", boost::json::object{{"taskId", task}, {"status", it->second}}}};
  }
  struct State {
    std::optional<std::string> note;
    std::map<std::string, std::string> tasks;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::string current_;
  std::set<std::string> live_;
  std::map<std::string, State> states_;
  int tasks_ = 0;
  int opened_ = 0;
  int next_ = 0;
  int unknownStatus_ = 404;
  bool limitRate_ = false;
  std::size_t sessionLimit_ = 0;
  std::chrono::milliseconds slowOpens_{0};
  int failStatus_ = 0;
  std::string failText_;
  std::size_t waiting_ = 0;
  bool released_ = false;
  bool failOpens_ = false;
  std::size_t asked_ = 0;
  std::vector<std::string> cancelled_, heldIDs_, answers_, answeredIn_, ended_, streams_;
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
