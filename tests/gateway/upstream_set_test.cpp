// The upstream set as a part of its own: the proxies it builds carry the road its factory makes
// and hand their client sessions and tool calls to the sessions' part it was given; one set-up per server at a time
// however many ask, a failed one answered with its reason and tried again after its back-off, start-up's a bounded
// number at a time; and Stop ends the set-ups under way and drops the proxies.
#include "gateway/upstream_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "db/queries_credential_bindings.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/credentials.hpp"
#include "gateway/proxy_sessions.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/team_lookup.hpp"
#include "gateway/tool_gate.hpp"
#include "gateway_fixture.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "optimizer/optimizer.hpp"
#include "peers.hpp"
#include "policy/engine.hpp"
#include "secrets/store.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// Runs real child programs, shell scripts and the fixture server, through an UpstreamSet and
// checks how their set-ups are shared, retried, bounded and ended. SetUp builds the parts the set
// works with and then the set, under a life that TearDown cancels first. The proof lies in two
// records: notes_, filled by the logger, the road and the sessions fake, and a file under starts_
// to which counted programs add lines. AddServer returns while the set-up is still running, so
// tests use WaitSetUp or Await before they check its outcome.
class UpstreamSetTest : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddServer("fx", "Fixture");
    auto [life, stop] = base::WithCancel(base::Context::Background());
    life_ = life;
    stopLife_ = stop;
    logs_ = std::make_unique<gateway::ServerLogs>(logDir_.Path(), Log());
    teams_ = std::make_unique<gateway::TeamLookup>(team::TeamMemberLookup{}, *db_, &db_->Write(), nullptr, life_);
    tools_ = std::make_unique<gateway::ToolGate>(policy_, *optimizer_, integrity_, settings_, *db_, life_, Log(),
                                                 gateway::HubSink{});
    states_ = std::make_unique<gateway::ConnStates>(*db_, life_, Log());
    secrets::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);
    vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key);
    creds_ = std::make_unique<gateway::ServerCredentials>(
        gateway::ServerCredentials::Uses{.database = *db_, .secrets = vault_.get(), .logger = Log()});
    // Comes last because MakeSet dereferences the parts built above.
    set_ = MakeSet(gateway::kSetupTimeout);
  }
  // Takes the limit as a parameter so that a test can replace the set with one that gives up
  // sooner, over the same parts.
  std::unique_ptr<gateway::UpstreamSet> MakeSet(std::chrono::nanoseconds setupTimeout) {
    return std::make_unique<gateway::UpstreamSet>(gateway::UpstreamSet::Uses{.database = *db_,
                                                                             .dbWrite = &db_->Write(),
                                                                             .version = "1.0.0-test",
                                                                             .logger = Log(),
                                                                             .optimizer = optimizer_,
                                                                             .logs = *logs_,
                                                                             .team = *teams_,
                                                                             .tools = *tools_,
                                                                             .states = *states_,
                                                                             .sessions = sessions_,
                                                                             .credentials = *creds_,
                                                                             .road = Road(),
                                                                             .life = life_,
                                                                             .setupTimeout = setupTimeout,
                                                                             .retryBackoff = kBackoff});
  }
  void TearDown() override {
    // Cancelling the life first tells set-ups under way to end. The set then goes while the store
    // and its other parts still exist. It cannot be left to the destructor: mu_ and notes_ are
    // declared after set_ and would be destroyed before it, while its logger writes to them.
    stopLife_();
    set_.reset();
    StoreTest::TearDown();
  }

  gateway::LineLogger Log() {
    return [this](std::string_view line) { Note(std::string(line)); };
  }
  void Note(std::string what) {
    // Lines come from set-ups running in the background as well as from the test's own thread, so
    // notes_ is touched under this lock.
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> Notes() {
    std::lock_guard lk(mu_);
    // Returns a copy, so Noted can search it without the lock while more lines come in.
    return notes_;
  }
  bool Noted(std::string_view text) {
    for (const auto& n : Notes())
      if (n.find(text) != std::string::npos) return true;
    return false;
  }

  // Fakes that say which hook ran, for which server and session; a forwarded call answers
  // "forwarded <tool>" without any upstream.
  gateway::RoadFactory Road() {
    return [this](const gateway::ServerConfig& served) {
      // The middleware outlives this call and the reference it was given, so it captures its own
      // copy of the id.
      const std::string id = served.ID;
      // Noted once when the road is built for a server. The "road call" note below is made for
      // each call that passes through it.
      Note("road " + id);
      return std::vector<mcp::ToolMiddleware>{[this, id](mcp::ToolHandler next) -> mcp::ToolHandler {
        return [this, id, next](const base::Context& c, const mcp::CallToolRequest& req) {
          Note("road call " + id + " " + std::string(req.Name()));
          return next(c, req);
        };
      }};
    };
  }
  struct NotedSessions final : gateway::ProxySessions {
    explicit NotedSessions(UpstreamSetTest& t) : test(t) {}
    base::Status Open(const base::Context&, const gateway::ServerConfig& cfg,
                      const std::shared_ptr<mcp::ClientSession>& s) override {
      test.Note("register " + cfg.ID + " " + s->SessionId());
      return base::Ok();
    }
    void Close(const gateway::ServerConfig& cfg, const std::shared_ptr<mcp::ClientSession>& s) override {
      test.Note("unregister " + cfg.ID + " " + s->SessionId());
    }
    base::Result<mcp::CallToolResult> Forward(const base::Context&, const mcp::CallToolRequest& req) override {
      test.Note("forward " + std::string(req.Name()));
      return mcp::CallToolResult::Text("forwarded " + std::string(req.Name()));
    }
    UpstreamSetTest& test;
  };

  gateway::ServerConfig Fixture() {
    return {.ID = "fx", .Name = "Fixture", .Command = mcp::testing::FixtureServer(), .Args = {"stdio"}};
  }

  // A program that notes each start in starts_, then runs body.
  gateway::ServerConfig Counted(const std::string& id, const std::string& body) {
    // After the script, sh takes "sh" as $0, the id as $1 and the starts file as $2, so the first
    // argument a test appends is $3, at index 5 of Args. For "slow" the script adds the line "+
    // slow" before it runs the body, so a program that fails at once is counted too.
    return {.ID = id,
            .Name = id,
            .Command = "/bin/sh",
            .Args = {"-c", "echo \"+ $1\" >>\"$2\"; " + body, "sh", id, starts_.Path() + "/starts"}};
  }
  std::vector<std::string> Starts() {
    // If nothing has started there is no file, the stream fails to open and the list is empty,
    // which gives a count of 0.
    std::ifstream f(starts_.Path() + "/starts");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  std::size_t StartsOf(const std::string& id) {
    auto all = Starts();
    // Compares whole lines, so "s1" does not count the starts of "s10".
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), "+ " + id));
  }

  // Short enough for a test to wait out, yet long enough for a burst of calls to fall within it.
  static constexpr auto kBackoff = 400ms;
  corvd::testing::TempDir logDir_{"upstream-logs"};
  corvd::testing::TempDir starts_{"upstream-starts"};
  policy::PolicyEngine policy_;
  std::shared_ptr<optimizer::Optimizer> optimizer_ = std::make_shared<optimizer::Optimizer>();
  gateway::IntegrityStore integrity_;
  gateway::SettingsChanged settings_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc stopLife_;
  std::unique_ptr<gateway::ServerLogs> logs_;
  std::unique_ptr<gateway::TeamLookup> teams_;
  std::unique_ptr<gateway::ToolGate> tools_;
  std::unique_ptr<gateway::ConnStates> states_;
  std::unique_ptr<secrets::SecretStore> vault_;
  std::unique_ptr<gateway::ServerCredentials> creds_;
  NotedSessions sessions_{*this};
  std::unique_ptr<gateway::UpstreamSet> set_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(UpstreamSetTest, ItsProxiesCarryTheRoadAndHandTheirSessionsToTheSessionsPart) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  // setupServer does its work within the call and returns the outcome, so the proxy can be asked
  // for right away.
  ASSERT_TRUE(set_->setupServer(ctx, Fixture()));
  auto proxy = set_->ProxyFor("fx");
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(set_->ConfigFor("fx"));
  EXPECT_EQ(set_->ConfigFor("fx")->Name, "Fixture");
  EXPECT_TRUE(Noted("road fx"));

  auto session = std::make_shared<mcp::InProcessSession>("s1", 16);
  ASSERT_TRUE(proxy->server->RegisterSession(ctx, session));
  EXPECT_TRUE(Noted("register fx s1"));
  auto reply = proxy->server->HandleMessage(
      mcp::WithSession(ctx, session), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  ASSERT_TRUE(reply);
  // The text is the fake's own, so the call was handed to the sessions part and not to the fixture
  // program that the set-up had started.
  EXPECT_NE(mcp::EncodeMessage(*reply).find("forwarded echo"), std::string::npos);
  EXPECT_TRUE(Noted("road call fx echo"));
  EXPECT_TRUE(Noted("forward echo"));
  proxy->server->UnregisterSession(ctx, "s1");
  EXPECT_TRUE(Noted("unregister fx s1"));
}

TEST_F(UpstreamSetTest, StopEndsTheSetUpsUnderWayAndDropsTheProxies) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  ASSERT_TRUE(set_->setupServer(ctx, Fixture()));
  // Held weakly, so that the test does not keep the proxy alive itself and expired() below can
  // show that Stop let go of it.
  std::weak_ptr<gateway::Proxy> proxy = set_->ProxyFor("fx");
  // sleep never answers the protocol, so the set-up stays under way. Its argument 53 is what the
  // process search goes by.
  set_->AddServer(ctx, {.ID = "mute", .Name = "Mute", .Command = "sleep", .Args = {"53"}});
  // Waits at most 200 times 10 ms, about 2 seconds, for the program to appear.
  for (int i = 0; i < 200 && corvd::testing::LiveProcessesWith("53", getpid()).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(corvd::testing::LiveProcessesWith("53", getpid()).size(), 1u) << "the set-up did not start its program";

  // The same order as in TearDown: the life ends first, then the set is stopped.
  stopLife_();
  set_->Stop();
  EXPECT_EQ(set_->ProxyFor("fx"), nullptr);
  EXPECT_TRUE(proxy.expired());
  EXPECT_TRUE(corvd::testing::LiveProcessesWith("53", getpid()).empty());
  // A set-up ended by the stop says nothing about the server in the daemon's log.
  EXPECT_FALSE(Noted("gateway: AddServer \"Mute\" (mute): "));
  // The set-up ended by the stop is not kept as skipped, and nothing waits for it any more.
  EXPECT_FALSE(set_->IsSkipped("mute"));
  set_->WaitSetUp(ctx, "mute");
  // The context still has time left, so WaitSetUp returned because there was nothing to wait for
  // and not because its limit ran out.
  EXPECT_FALSE(ctx.Done());
  // Nothing is set up after the stop.
  set_->AddServer(ctx, Fixture());
  EXPECT_EQ(set_->StateOf("fx").phase, gateway::SetupPhase::Unknown);
}

TEST_F(UpstreamSetTest, ManyCallersOfASlowServerShareOneStart) {
  // The pause keeps the set-up running while the callers arrive. exec then puts the fixture server
  // in the shell's place, on the same pipes.
  auto slow = Counted("slow", "sleep 2; exec \"$3\" stdio");
  slow.Args.push_back(mcp::testing::FixtureServer());
  set_->AddServer(base::Context::Background(), slow);
  std::vector<std::future<gateway::Reach>> callers;
  for (int i = 0; i < 20; ++i)
    callers.push_back(std::async(std::launch::async, [&, i] {
      // Callers 0, 5, 10 and 15 ask for the set-up again with the same launch data, which must
      // join the running one and not queue another.
      if (i % 5 == 0) set_->AddServer(base::Context::Background(), slow);  // an install asking again
      return set_->Await(base::Context::Background(), "slow", i % 2 == 0);
    }));
  for (auto& c : callers) {
    auto reach = c.get();
    ASSERT_TRUE(reach.proxy) << reach.Refusal("slow");
    ASSERT_TRUE(reach.cfg);
  }
  EXPECT_EQ(StartsOf("slow"), 1u);
  // Other launch data asked for while it ran is set up once, after it.
  auto changed = slow;
  // Index 1 of Args is the script. This one lacks the pause, and it has to repeat the echo so that
  // its start is still counted.
  changed.Args[1] = "echo \"+ $1\" >>\"$2\"; exec \"$3\" stdio";
  set_->AddServer(base::Context::Background(), slow);
  set_->AddServer(base::Context::Background(), changed);
  set_->AddServer(base::Context::Background(), changed);
  set_->WaitSetUp(base::Context::Background(), "slow");
  // Three starts: the one the callers shared, the repeat with the old data after that one had
  // finished, and a single one for the changed data although it was asked for twice.
  EXPECT_EQ(StartsOf("slow"), 3u);
  ASSERT_TRUE(set_->ConfigFor("slow"));
  EXPECT_EQ(set_->ConfigFor("slow")->Args, changed.Args);
}

TEST_F(UpstreamSetTest, AFailedServerAnswersWhyAndIsTriedAgainOnceAfterItsBackoff) {
  // Goes through Start and not AddServer, which is why the first failure is logged as a skip.
  set_->Start(base::Context::Background(), {Counted("broken", "echo 'npm error 404 no such package' >&2; exit 3")});
  set_->WaitSetUp(base::Context::Background(), "broken");
  ASSERT_TRUE(set_->IsSkipped("broken"));
  auto callMany = [&] {
    // The ten calls run on threads of their own and are all launched before the first result is
    // collected, so they overlap.
    std::vector<std::future<gateway::Reach>> calls;
    for (int i = 0; i < 10; ++i)
      calls.push_back(
          std::async(std::launch::async, [&] { return set_->Await(base::Context::Background(), "broken"); }));
    std::vector<gateway::Reach> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  };
  // Within the back-off every caller hears the reason and nothing starts.
  for (const auto& r : callMany()) {
    EXPECT_FALSE(r.proxy);
    // Checks the two ends of the message and leaves out the middle, where the connection's own
    // error stands.
    EXPECT_TRUE(
        r.Refusal("broken").starts_with("server \"broken\" did not start: connect upstream: upstream \"broken\": "))
        << r.Refusal("broken");
    EXPECT_TRUE(r.Refusal("broken").ends_with("; see corvd logs broken")) << r.Refusal("broken");
  }
  EXPECT_EQ(StartsOf("broken"), 1u);
  // Outlasts the back-off by 100 ms, so the next callers may cause a new try.
  std::this_thread::sleep_for(kBackoff + 100ms);
  for (const auto& r : callMany()) EXPECT_EQ(r.state.phase, gateway::SetupPhase::Failed);
  // Ten callers after the back-off added one start between them: the first began the try and the
  // others shared it.
  EXPECT_EQ(StartsOf("broken"), 2u);
  EXPECT_TRUE(Noted("gateway: skip \"broken\" (broken): connect upstream: "));
  EXPECT_TRUE(Noted("gateway: retry \"broken\" (broken): connect upstream: "));
  // What the program said while it started is in its own log, from the first try.
  std::ifstream log(logDir_ / "broken.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("] STDERR npm error 404 no such package\n"), std::string::npos) << all;
  EXPECT_NE(all.find("] SETUP failed: connect upstream: "), std::string::npos) << all;
}

TEST_F(UpstreamSetTest, TheStartSetsABoundedNumberUpAtOnceAndACallerJumpsTheQueue) {
  std::vector<gateway::ServerConfig> configs;
  // Each program writes "+" when it starts and "-" just before it exits, and the pause makes the
  // runs overlap. It never speaks the protocol, so its set-up fails, which does not matter to the
  // count.
  for (int i = 0; i < 24; ++i) configs.push_back(Counted("s" + std::to_string(i), "sleep 0.3; echo \"- $1\" >>\"$2\""));
  set_->Start(base::Context::Background(), configs);
  // The last of the queue, asked for by a caller, does not wait for its turn.
  auto last = set_->Await(base::Context::Background(), "s23");
  EXPECT_EQ(last.state.phase, gateway::SetupPhase::Failed);
  for (const auto& c : configs) set_->WaitSetUp(base::Context::Background(), c.ID);
  std::size_t running = 0, most = 0;
  for (const auto& line : Starts()) {
    // Replays the file in order: the lines + + - + give 1, 2, 1, 2 running, so the peak is 2.
    running = line.starts_with("+") ? running + 1 : running - 1;
    most = std::max(most, running);
  }
  // Two lines for each of the 24 programs, so the one that was asked for early did not run a
  // second time.
  EXPECT_EQ(Starts().size(), 48u);
  EXPECT_LE(most, gateway::kStartupSetupParallel + 1);  // the caller's own start beside the start's
  // Guards against the opposite fault, a start that works through its list one by one and would
  // meet the upper bound trivially.
  EXPECT_GE(most, 2u);
}

TEST_F(UpstreamSetTest, AFirstStartCutOffByTheLimitIsAskedToEndNotKilled) {
  // The limit falls long before the script's 60 seconds are over. The script sleeps in the
  // background and waits, because a shell runs a trap at once during wait but puts it off until a
  // foreground command has ended.
  set_ = MakeSet(500ms);
  // A runner half way through its download: asked to end, it removes its partial cache.
  set_->AddServer(base::Context::Background(),
                  Counted("cut",
                          "mkdir -p \"$2.partial\"; trap 'rm -rf \"$2.partial\"; echo \"ended $1\" >>\"$2\"; "
                          "exit 0' TERM; sleep 60 & wait"));
  set_->WaitSetUp(base::Context::Background(), "cut");
  EXPECT_TRUE(set_->IsSkipped("cut"));
  auto starts = Starts();
  // The trap writes this line, and a program that is killed outright gets no chance to run a trap.
  EXPECT_NE(std::find(starts.begin(), starts.end(), "ended cut"), starts.end());
  EXPECT_FALSE(std::filesystem::exists(starts_.Path() + "/starts.partial"));
}

TEST_F(UpstreamSetTest, TheSetUpStartsTheServerWithTheValuesItsSessionsGet) {
  ASSERT_TRUE(vault_->Set(ctx_, "tok", "real-token"));
  ASSERT_TRUE(vault_->Set(ctx_, "key", "real-key"));
  ASSERT_TRUE(vault_->Set(ctx_, "bound", "bound-value"));
  ASSERT_TRUE(W<db::CredentialBindingQueries>().InsertCredentialBinding(ctx_, "b1", "fx", db::NullString::Null(),
                                                                        "BOUND", "$CORVD_SECRET:bound"));
  // The program exits at once unless every credential is the real one.
  auto keyed = Counted("fx",
                       "[ \"$TOKEN\" = real-token ] && [ \"$3\" = --key=real-key ] && [ \"$4\" = real-key ] && "
                       "[ \"$BOUND\" = bound-value ] || { echo 'bad credentials' >&2; exit 1; }; exec \"$5\" stdio");
  // These become $3, $4 and $5 of the script: a reference inside a flag, a reference that is a
  // whole argument, and the program to run.
  keyed.Args.insert(keyed.Args.end(), {"--key=$CORVD_SECRET:key", "$CORVD_SECRET:key", mcp::testing::FixtureServer()});
  // BOUND is also given here with another secret, while the script accepts only bound-value, so
  // the stored binding has to win over the configuration.
  keyed.Env = {{"TOKEN", "$CORVD_SECRET:tok"}, {"BOUND", "$CORVD_SECRET:tok"}};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  // Success is itself the proof that the values were right, since the script exits before the
  // fixture server starts if one of them differs.
  auto st = set_->setupServer(ctx, keyed);
  ASSERT_TRUE(st) << st.error().Message();
  // What is published keeps the references: each session resolves them anew.
  ASSERT_TRUE(set_->ConfigFor("fx"));
  EXPECT_EQ(set_->ConfigFor("fx")->Env.at("TOKEN"), "$CORVD_SECRET:tok");
  auto launch = creds_->ForClientSession(ctx, *set_->ConfigFor("fx"), "");
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->Env.at("TOKEN"), "real-token");
  // Index 5 is the script's $3, the flag whose reference was replaced in the middle of the text.
  EXPECT_EQ(launch->Args[5], "--key=real-key");
}

TEST_F(UpstreamSetTest, AReferenceToAMissingSecretFailsTheSetUpWithItsNameAndStartsNothing) {
  // References are found in the environment and in arguments, as a whole value or inside one, and
  // under either of two prefixes. In each case the message has to name the secret that is missing.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string name;
  } cases[] = {
      {{{"TOKEN", "$CORVD_SECRET:absent_env"}}, {}, "absent_env"},
      {{{"OLD", "$QUILLMERE_SECRET:absent_old"}}, {}, "absent_old"},
      {{}, {"--token=$CORVD_SECRET:absent_flag"}, "absent_flag"},
      {{}, {"$CORVD_SECRET:absent_arg"}, "absent_arg"},
  };
  for (const auto& c : cases) {
    auto cfg = Counted("miss", "exec \"$3\" stdio");
    // Differs from the id, which shows that the refusal and its log hint use the name while the
    // set is asked by id.
    cfg.Name = "Missing";
    cfg.Args.push_back(mcp::testing::FixtureServer());
    cfg.Args.insert(cfg.Args.end(), c.args.begin(), c.args.end());
    cfg.Env = c.env;
    set_->AddServer(base::Context::Background(), cfg);
    set_->WaitSetUp(base::Context::Background(), "miss");
    // The same id serves all the cases, so the name in the reason also shows that a new try
    // replaced the failure of the case before.
    auto reach = set_->Await(base::Context::Background(), "miss");
    EXPECT_FALSE(reach.proxy);
    EXPECT_EQ(reach.Refusal("miss"), "server \"Missing\" did not start: " +
                                         secrets::MissingSecretMessage("Missing", c.name) + "; see corvd logs Missing");
  }
  // The script notes its start before anything else, so zero means that the references are
  // resolved before a program is launched.
  EXPECT_EQ(StartsOf("miss"), 0u);
}

TEST_F(UpstreamSetTest, AProbeJoinsTheSetUpOrStartsAloneButNeverBesideOne) {
  auto slow = Counted("p", "sleep 1; exec \"$3\" stdio");
  slow.Args.push_back(mcp::testing::FixtureServer());
  bool ownStart = false;
  // Probe calls this hook when the caller is to start the server itself, so the flag stays false
  // when a set-up answers instead.
  auto noteOwn = [&](const base::Result<gateway::ServerConfig>&) { ownStart = true; };

  // A set-up under way answers the probe: nothing else starts.
  set_->AddServer(base::Context::Background(), slow);
  auto joined = set_->Probe(base::Context::Background(), slow, 30s, noteOwn);
  EXPECT_EQ(joined.phase, gateway::SetupPhase::Ready);
  EXPECT_FALSE(ownStart);
  EXPECT_EQ(StartsOf("p"), 1u);

  // Set up: the probe starts it itself, and a set-up asked for meanwhile waits for it to end.
  auto changed = slow;
  changed.Args[1] = "echo \"+ $1\" >>\"$2\"; exec \"$3\" stdio";
  auto alone =
      set_->Probe(base::Context::Background(), slow, 30s, [&](const base::Result<gateway::ServerConfig>& launch) {
        ownStart = true;
        EXPECT_TRUE(launch);
        // Asked for from inside the hook, while the probe has the server to itself. The pause
        // after it gives a set-up that did not wait the time to show in the state or in the count.
        set_->AddServer(base::Context::Background(), changed);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(set_->StateOf("p").phase, gateway::SetupPhase::Ready);
        EXPECT_EQ(StartsOf("p"), 1u);
      });
  EXPECT_TRUE(alone.ownStart);
  EXPECT_TRUE(ownStart);
  set_->WaitSetUp(base::Context::Background(), "p");
  // One start from the first set-up and one for the changed data. The probe's own turn adds none,
  // because the hook given here launches nothing.
  EXPECT_EQ(StartsOf("p"), 2u);
  ASSERT_TRUE(set_->ConfigFor("p"));
  EXPECT_EQ(set_->ConfigFor("p")->Args, changed.Args);

  // Failed, within its back-off: the probe's try is the set-up itself, and it says why.
  auto broken = Counted("bad", "echo 'npm error 404 no such package' >&2; exit 3");
  set_->AddServer(base::Context::Background(), broken);
  set_->WaitSetUp(base::Context::Background(), "bad");
  ASSERT_TRUE(set_->IsSkipped("bad"));
  // The hook set this a moment ago, so it is cleared before it is used to show that the next
  // probes do not call it.
  ownStart = false;
  auto failed = set_->Probe(base::Context::Background(), broken, 30s, noteOwn);
  EXPECT_FALSE(ownStart);
  EXPECT_EQ(failed.phase, gateway::SetupPhase::Failed);
  EXPECT_TRUE(failed.error.starts_with("connect upstream: upstream \"bad\": ")) << failed.error;
  EXPECT_NE(failed.stderrText.find("npm error 404 no such package"), std::string::npos) << failed.stderrText;
  // The second start is the probe's try. It ran as a set-up in spite of the back-off, so its
  // failure is kept and logged like another set-up's.
  EXPECT_EQ(StartsOf("bad"), 2u);
  EXPECT_TRUE(Noted("gateway: probe \"bad\" (bad): connect upstream: "));

  // A set-up still under way when the probe stops waiting goes on; the probe starts nothing.
  auto slower = Counted("q", "sleep 60; exec \"$3\" stdio");
  slower.Args.push_back(mcp::testing::FixtureServer());
  set_->AddServer(base::Context::Background(), slower);
  // The probe's own limit of 200 ms ends its wait but not the set-up, which is reported as still
  // starting.
  auto waited = set_->Probe(base::Context::Background(), slower, 200ms, noteOwn);
  EXPECT_EQ(waited.phase, gateway::SetupPhase::Starting);
  EXPECT_FALSE(ownStart);
  // Removed, it is ended (asked to, as a closing does: its bounded wait, then SIGTERM) and
  // forgotten, long before its own bound.
  set_->RemoveServer("q");
  // 30 seconds is half of what the script would sleep, so a removal that merely let the program
  // finish would run into this limit.
  auto [removing, doneRemoving] = base::WithTimeout(base::Context::Background(), 30s);
  set_->WaitSetUp(removing, "q");
  EXPECT_FALSE(removing.Done());  // its own "sleep 60" would have outlasted the wait
  doneRemoving();
  EXPECT_EQ(set_->StateOf("q").phase, gateway::SetupPhase::Unknown);
  EXPECT_FALSE(set_->ProxyFor("q"));
  EXPECT_EQ(StartsOf("q"), 1u);
}

TEST_F(UpstreamSetTest, RefusalsSayWhatTheCallerFound) {
  // An unknown server is named by the id passed to Refusal, the others by their own name. The log
  // hint quotes a name for the shell where needed: a space calls for single quotes, and an
  // apostrophe closes the quotes, is escaped and opens them again.
  struct Case {
    gateway::SetupPhase phase;
    std::string name, error, want;
  } cases[] = {
      {gateway::SetupPhase::Unknown, "", "", "unknown server \"x1\""},
      {gateway::SetupPhase::Failed, "My Server", "connect upstream: boom",
       "server \"My Server\" did not start: connect upstream: boom; see corvd logs 'My Server'"},
      {gateway::SetupPhase::Failed, "it's", "e", "server \"it's\" did not start: e; see corvd logs 'it'\\''s'"},
      {gateway::SetupPhase::Starting, "slow", "",
       "server \"slow\" is still starting; try again in a moment (see corvd logs slow)"},
  };
  for (const auto& c : cases) {
    gateway::Reach r;
    r.state = {c.phase, c.name, c.error, {}};
    EXPECT_EQ(r.Refusal("x1"), c.want);
  }
}

TEST_F(UpstreamSetTest, FinishedSetUpsLeaveNoThreadBehind) {
  // On Linux this directory has one entry for each thread of the process.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // One set-up runs before the baseline is taken, so that threads started once and kept are not
  // counted as left behind.
  set_->AddServer(base::Context::Background(), Counted("warm", "exit 1"));
  set_->WaitSetUp(base::Context::Background(), "warm");
  const std::size_t before = threads();
  for (int i = 0; i < 40; ++i) {
    set_->AddServer(base::Context::Background(), Counted("f" + std::to_string(i), "exit 1"));
    set_->WaitSetUp(base::Context::Background(), "f" + std::to_string(i));
  }
  // Leaves room for a thread or two that happen to be there, while one thread left by each of the
  // 40 set-ups would go far beyond it.
  EXPECT_LE(threads(), before + 2);
}

}  // namespace
