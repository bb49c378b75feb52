// No caller goes within an upstream session another caller can reach: two signed-in people, an
// anonymous caller and a trusted ZAZA gateway, none with a session of its own, each get one of
// the guard's opening, in plain and TLS mode. Against the reference server and a stand-in that
// keeps state per session, each sees, answers, cancels and overwrites only its own tasks,
// resources, notes and questions; the sessions are bounded per address and in total, and ended
// when idle.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "guard_everything.hpp"
#include "guard_forwarder.hpp"
#include "guard_four_callers.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

INSTANTIATE_TEST_SUITE_P(Modes, GuardFourCallers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

std::string Args(const json::object& o) {
  return base::json::Marshal(o);
}

// The reference server keeps tasks, session resources and tool state per session.
TEST_P(GuardFourCallers, TheReferenceServersTasksResourcesAndStateAreEachCallersOwn) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything = StartEverything();
  ASSERT_TRUE(everything);
  Begin(everything->url);
  struct Own {
    std::string task, session, blob;
  };
  std::map<std::string, Own> own;
  const std::string started = "Started simulated, random-leveled logging for session ";
  for (auto& c : callers_) {
    SCOPED_TRACE(c.name);
    auto task = MessageOf(Send(c, Request("tools/call", Args({{"name", "simulate-research-query"},
                                                              {"arguments", json::object{{"topic", c.name}}},
                                                              {"task", json::object{{"ttl", 60000}}}}))));
    ASSERT_TRUE(task.is_object() && task.as_object().contains("result")) << task;
    own[c.name].task = task.at("result").at("task").at("taskId").as_string();
  }
  // Each cancels its own task and no other's: another's is not found in its session, whatever its
  // state. The callers ask side by side; on a slow build a task (four seconds) may have ended
  // before its owner asks, and the owner is then told it ended, which it can only be of its own.
  {
    std::vector<std::jthread> asking;
    for (auto& caller : callers_)
      asking.emplace_back([&, who = &caller] {
        Caller& c = *who;
        for (const auto& d : callers_) {
          if (d.name == c.name) continue;
          auto other = MessageOf(Send(c, Request("tasks/cancel", Args({{"taskId", own[d.name].task}}))));
          EXPECT_NE(base::json::Marshal(other).find("Task not found"), std::string::npos)
              << c.name << " reached " << d.name << "'s: " << other;
        }
      });
  }
  std::map<std::string, std::string> ended;  // each task's state after its owner's cancel
  {
    std::mutex mu;
    std::vector<std::jthread> asking;
    for (auto& caller : callers_)
      asking.emplace_back([&, who = &caller] {
        Caller& c = *who;
        auto cancelled = MessageOf(Send(c, Request("tasks/cancel", Args({{"taskId", own[c.name].task}}))));
        const std::string text = base::json::Marshal(cancelled);
        const auto* result = cancelled.is_object() ? cancelled.as_object().if_contains("result") : nullptr;
        std::string state;
        if (result && result->is_object()) {
          EXPECT_EQ(result->at("status"), "cancelled") << c.name << ": " << text;
          state = "cancelled";
        } else {
          EXPECT_NE(text.find("Cannot cancel task in terminal status: completed"), std::string::npos)
              << c.name << ": " << text;
          state = "completed";
        }
        std::lock_guard lk(mu);
        ended[c.name] = state;
      });
  }
  for (auto& c : callers_) {
    SCOPED_TRACE(c.name);
    auto state = MessageOf(Send(c, ToolCall("toggle-simulated-logging")));
    std::string text(state.at("result").at("content").at(0).at("text").as_string());
    ASSERT_TRUE(text.starts_with(started)) << text;
    own[c.name].session = text.substr(started.size(), text.find(' ', started.size()) - started.size());
    auto made =
        MessageOf(Send(c, ToolCall("gzip-file-as-resource", Args({{"name", c.name + ".gz"},
                                                                  {"data", "data:text/plain," + c.name + "-secret"},
                                                                  {"outputType", "resource"}}))));
    own[c.name].blob = made.at("result").at("content").at(0).at("resource").at("blob").as_string();
  }
  std::set<std::string> sessions;
  for (const auto& [name, o] : own) sessions.insert(o.session);
  EXPECT_EQ(sessions.size(), 4u);

  for (auto& c : callers_) {
    SCOPED_TRACE(c.name);
    auto listed = MessageOf(Send(c, Request("tasks/list", "{}")));
    ASSERT_TRUE(listed.is_object() && listed.as_object().contains("result")) << listed;
    std::vector<std::string> seen;
    for (const auto& t : listed.at("result").at("tasks").as_array()) seen.emplace_back(t.at("taskId").as_string());
    EXPECT_EQ(seen, std::vector<std::string>{own[c.name].task});
    auto mine = MessageOf(Send(c, Request("tasks/get", Args({{"taskId", own[c.name].task}}))));
    EXPECT_EQ(mine.at("result").at("status"), ended[c.name].c_str()) << mine;
    auto file =
        MessageOf(Send(c, Request("resources/read", Args({{"uri", "demo://resource/session/" + c.name + ".gz"}}))));
    EXPECT_EQ(file.at("result").at("contents").at(0).at("blob"), own[c.name].blob.c_str()) << file;
    for (const auto& d : callers_) {
      if (d.name == c.name) continue;
      for (const std::string m : {"tasks/get", "tasks/result"}) {
        auto other = MessageOf(Send(c, Request(m, Args({{"taskId", own[d.name].task}}))));
        EXPECT_TRUE(other.as_object().contains("error")) << m << " of " << d.name << ": " << other;
      }
      auto read = Send(c, Request("resources/read", Args({{"uri", "demo://resource/session/" + d.name + ".gz"}})));
      EXPECT_EQ(read.body.find(own[d.name].blob), std::string::npos) << d.name << ": " << read.body;
    }
  }

  // One name, written by each in turn: a caller reads its own file or none, never another's.
  std::map<std::string, std::string> shared;
  for (auto& c : callers_) {
    auto made = MessageOf(Send(c, ToolCall("gzip-file-as-resource", Args({{"name", "shared.gz"},
                                                                          {"data", "data:text/plain,shared-" + c.name},
                                                                          {"outputType", "resource"}}))));
    shared[c.name] = made.at("result").at("content").at(0).at("resource").at("blob").as_string();
  }
  for (auto& c : callers_) {
    auto read = Send(c, Request("resources/read", Args({{"uri", "demo://resource/session/shared.gz"}})));
    for (const auto& [name, blob] : shared) {
      if (name != c.name) {
        EXPECT_EQ(read.body.find(blob), std::string::npos) << c.name << " read " << name << "'s";
      }
    }
  }

  // Its tool state is its own to turn off. (Arguments of its own: the guard's result cache takes
  // this tool, by its name, for one that only reads.)
  for (auto& c : callers_) {
    SCOPED_TRACE(c.name);
    auto state = MessageOf(Send(c, ToolCall("toggle-simulated-logging", R"({"again":true})", 2)));
    EXPECT_EQ(state.at("result").at("content").at(0).at("text"),
              ("Stopped simulated logging for session " + own[c.name].session).c_str());
  }
  EXPECT_EQ(Stop(), 0);
}

// The stand-in keeps a note and tasks per session, and asks a caller on its call's stream.
TEST_P(GuardFourCallers, TheirNotesTasksAndQuestionsAreEachTheirOwn) {
  SessionUpstream s;
  Begin(s.up.URL());
  // The gateway's two initializes (before and after the operator trusted it) opened one each.
  const int opened = s.Opened();
  std::map<std::string, std::string> tasks;
  for (auto& c : callers_) {
    SCOPED_TRACE(c.name);
    auto wrote = MessageOf(Send(c, Request("note/write", Args({{"text", c.name}}))));
    EXPECT_EQ(wrote.at("result").at("previous"), nullptr) << wrote;
    auto task = MessageOf(Send(
        c, Request("tools/call", Args({{"name", "echo"}, {"arguments", json::object{}}, {"task", json::object{}}}))));
    tasks[c.name] = task.at("result").at("task").at("taskId").as_string();
  }
  EXPECT_EQ(s.Opened(), opened + 3);
  for (auto& c : callers_) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageOf(Send(c, Request("note/read", "{}"))).at("result").at("text"), c.name.c_str());
    auto listed = MessageOf(Send(c, Request("tasks/list", "{}")));
    EXPECT_EQ(listed.at("result").at("tasks").as_array().size(), 1u) << listed;
    EXPECT_EQ(listed.at("result").at("tasks").at(0).at("taskId"), tasks[c.name].c_str());
    for (const auto& d : callers_) {
      if (d.name == c.name) continue;
      for (const std::string m : {"tasks/get", "tasks/result", "tasks/cancel"}) {
        auto other = MessageOf(Send(c, Request(m, Args({{"taskId", tasks[d.name]}}))));
        EXPECT_EQ(other.at("error").at("code"), -32602) << m << " of " << d.name << ": " << other;
      }
    }
    auto cancelled = MessageOf(Send(c, Request("tasks/cancel", Args({{"taskId", tasks[c.name]}}))));
    EXPECT_EQ(cancelled.at("result").at("status"), "cancelled");
    // Overwritten, the note it had was its own.
    auto again = MessageOf(Send(c, Request("note/write", Args({{"text", c.name + "-2"}}))));
    EXPECT_EQ(again.at("result").at("previous"), c.name.c_str());
  }

  // The server asks each caller in turn: the others' answers reach nothing, its own the server.
  for (std::size_t i = 0; i < callers_.size(); ++i) {
    auto& asker = callers_[i];
    SCOPED_TRACE(asker.name);
    Reply stream;
    std::thread call([&] { stream = Send(asker, Request("streamed", "{}", 50)); });
    ASSERT_TRUE(s.WaitAsked(i + 1));
    const std::string answer = R"({"jsonrpc":"2.0","id":"srv-1","result":{"by":")";
    for (auto& other : callers_)
      if (other.name != asker.name) (void)Send(other, answer + other.name + "\"}}");
    (void)Send(asker, answer + asker.name + "\"}}");
    call.join();
    EXPECT_NE(stream.body.find(R"("id":"srv-1","method":"sampling/createMessage")"), std::string::npos) << stream.body;
    EXPECT_EQ(MessageOf(stream), Parse(R"({"jsonrpc":"2.0","id":50,"result":{"by":")" + asker.name + "\"}}"))
        << stream.body;
  }
  EXPECT_EQ(s.Opened(), opened + 3);
  EXPECT_EQ(Stop(), 0);
}

// An upstream that keeps sessions and answers its read-like tool with the session it was called
// in and the number of the call; it records the sessions the guard ends.
class NotesBySession {
 public:
  explicit NotesBySession(Recorder& up) {
    up.Set([this](http::ResponseWriter& w, http::Request& r) {
      auto v = Parse(r.Body());
      const auto* o = v.if_object();
      const std::string method = o && o->contains("method") ? std::string(o->at("method").as_string()) : "";
      const std::string session(r.headers.Get("Mcp-Session-Id"));
      std::lock_guard lk(mu_);
      if (r.method == "DELETE") {
        ended_.insert(session);
        w.WriteHeader(200);
        return;
      }
      if (!o || !o->contains("id")) {
        w.WriteHeader(202);
        return;
      }
      json::object reply{{"jsonrpc", "2.0"}, {"id", o->at("id")}};
      if (method == "initialize") {
        w.Header().Set("Mcp-Session-Id", "s" + std::to_string(++opened_));
        reply["result"] = json::object{{"protocolVersion", "2025-03-26"}, {"capabilities", json::object{}}};
      } else if (method == "tools/call") {
        const std::string text = "notes of " + (session.empty() ? "none" : session) + " #" + std::to_string(++calls_);
        reply["result"] = json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
      } else {
        reply["result"] = json::object{};
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(base::json::Marshal(reply));
    });
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool Ended(const std::string& session) {
    std::lock_guard lk(mu_);
    return ended_.contains(session);
  }

 private:
  std::mutex mu_;
  int opened_ = 0, calls_ = 0;
  std::set<std::string> ended_;
};

// A cached result belongs to the upstream session the call went in: a trusted gateway's two
// capability sessions (one per user behind it) never get each other's, and the results made in
// a session the guard kept for a person go with that session when it idles out.
TEST_P(GuardFourCallers, CachedResultsBelongToTheSessionTheyWereMadeInAndEndWithIt) {
  Recorder up;
  NotesBySession notes(up);
  Begin(up.URL(), Merge(kUnlimited, {"--upstream-session-idle", "4s"}));
  const std::string read =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_notes","arguments":{"page":1}}})";
  auto textOf = [](const Reply& r) {
    auto m = MessageOf(r);
    return m.is_object() && m.as_object().contains("result")
               ? std::string(m.at("result").at("content").at(0).at("text").as_string())
               : std::string();
  };
  // The gateway's second user: another capability session of the same trusted gateway.
  auto gate = identity::NewCGPKeyStore(*gateKeys_ / "gate.pem");
  ASSERT_TRUE(gate);
  Caller userOne = callers_[3],
         userTwo{"gateway", Bearer(Token({{"X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard")}}))};
  ASSERT_EQ(userOne.name, "gateway");

  auto one = Send(userOne, read);
  const std::string oneText = textOf(one);
  ASSERT_TRUE(oneText.starts_with("notes of s")) << one.body;
  auto oneAgain = Send(userOne, read);
  EXPECT_EQ(oneAgain.headers.Get("X-CORVD-Cache"), "hit");
  EXPECT_EQ(textOf(oneAgain), oneText);
  auto two = Send(userTwo, read);
  EXPECT_FALSE(two.headers.Has("X-CORVD-Cache"));
  const std::string twoText = textOf(two);
  EXPECT_TRUE(twoText.starts_with("notes of s")) << two.body;
  EXPECT_NE(twoText.substr(0, twoText.find(" #")), oneText.substr(0, oneText.find(" #")));
  EXPECT_EQ(notes.Calls(), 2);

  // A person's kept session: her repeat is answered from it until the session idles out and is
  // ended; then her call goes up again, in the new session.
  Caller& alice = callers_[0];
  const std::string made = textOf(Send(alice, read));
  ASSERT_TRUE(made.starts_with("notes of s")) << made;
  EXPECT_EQ(Send(alice, read).headers.Get("X-CORVD-Cache"), "hit");
  EXPECT_EQ(notes.Calls(), 3);
  const std::string kept = made.substr(9, made.find(" #") - 9);
  for (auto until = std::chrono::steady_clock::now() + 40s;
       !notes.Ended(kept) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(notes.Ended(kept)) << kept;
  auto after = Send(alice, read);
  EXPECT_FALSE(after.headers.Has("X-CORVD-Cache"));
  EXPECT_EQ(notes.Calls(), 4);
  EXPECT_NE(textOf(after).substr(0, textOf(after).find(" #")), "notes of " + kept) << after.body;
  EXPECT_EQ(Stop(), 0);
}

// The sessions the guard holds for callers are bounded per address and in total, a quarter of
// the whole left to signed-in callers; past a bound the caller reads 429 or 503 and why, and
// nothing of its request reaches the upstream. A session let go, or idle, is ended upstream, and
// so is every one the guard holds when it stops.
TEST_F(GuardZAZA, UpstreamSessionsAreBoundedAndEndedWhenIdle) {
  SessionUpstream s;
  Start(s.up.URL(), Merge(kUnlimited, {"--max-upstream-sessions-per-ip", "3", "--max-upstream-sessions", "8",
                                       "--upstream-session-idle", "8s"}));
  const std::string base = "http://localhost:" + std::to_string(port_);
  const std::string read = R"({"jsonrpc":"2.0","id":1,"method":"note/read"})";
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";
  auto from = [](const std::string& address, http::Headers h = {}) {
    h.Set("X-Forwarded-For", address);
    return h;
  };
  // A client that never keeps the session it is handed is served all the same, each time in a
  // new one of its own: the one it let go makes room, and is ended upstream.
  for (int i = 0; i < 10; ++i) {
    auto r = Post(read);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.headers.Get("Mcp-Session-Id").empty());
  }
  EXPECT_EQ(s.Opened(), 10);
  EXPECT_EQ(s.Live(), 3u);
  // Sessions their callers keep are not let go: past three the address reads why.
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    auto r = Post(init);
    ASSERT_EQ(r.status, 200) << r.body;
    kept.emplace_back(r.headers.Get("Mcp-Session-Id"));
  }
  for (const std::string& body : {init, read, ToolCall("echo"), std::string(kZAZAInit)}) {
    auto refused = Post(body);
    ExpectError(refused, 429, -32007,
                "Corvendal Guard: this address holds 3 upstream sessions, its limit; end one (DELETE) or let one idle "
                "out",
                false);
    EXPECT_EQ(refused.headers.Get("Retry-After"), "60");
  }
  EXPECT_EQ(s.Opened(), 13);
  // One ended by its caller makes room for the next.
  EXPECT_EQ(Call(port_, "DELETE", "/", {{"Mcp-Session-Id", kept.back()}}).status, 200);
  EXPECT_EQ(Post(init).status, 200);
  // Anonymous callers fill six of the eight; signed-in callers the rest, then the guard is full.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(init, from("10.1.0.2")).status, 200);
  auto share = Post(init, from("10.1.0.3"));
  ExpectError(share, 503, -32001,
              "Corvendal Guard: callers who are not signed in hold 6 upstream sessions, their share; sign in or try "
              "again later",
              false);
  for (const std::string who : {"carol", "dave"}) {
    auto r = Post(read, from("10.1.0.3", Bearer(PersonToken(home_, base, s.up.URL(), who))));
    EXPECT_EQ(r.status, 200) << who << ": " << r.body;
  }
  auto full = Post(read, from("10.1.0.4", Bearer(PersonToken(home_, base, s.up.URL(), "erin"))));
  ExpectError(full, 503, -32001, "Corvendal Guard: the guard holds 8 upstream sessions, its limit; try again later",
              false);
  EXPECT_EQ(s.Opened(), 19);
  // Idle, every one is ended upstream and let go: its caller hears it is gone, and may open anew.
  for (auto until = std::chrono::steady_clock::now() + 40s; s.Live() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.Live(), 0u);
  ExpectError(Post(read, {{"Mcp-Session-Id", kept.front()}}), 404, -32001, "Session not found");
  EXPECT_EQ(Post(init, from("10.1.0.3")).status, 200);
  EXPECT_EQ(s.Live(), 1u);
  // A guard that stops ends those it holds: nobody could name them again.
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(s.Live(), 0u);
}

}  // namespace
}  // namespace corvd::testing
