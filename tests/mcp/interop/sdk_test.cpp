// The official SDK's client against our server, over each of our server transports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "hosted.hpp"
#include "peers.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Child;

// Selects both how our server is hosted and which mode the SDK script is told to use. Stateful and
// Stateless differ only on our side: the script gets "streamable" for both.
enum class Kind { Stateful, Stateless, SSE, Stdio };

std::string Name(const ::testing::TestParamInfo<Kind>& p) {
  switch (p.param) {
    case Kind::Stateful:
      return "StatefulHTTP";
    case Kind::Stateless:
      return "StatelessHTTP";
    case Kind::SSE:
      return "SSE";
    default:
      return "Stdio";
  }
}

// Our server hosted in this process the way the kind says.
class Hosted : public testing::Hosted {
 public:
  // Every kind other than SSE and Stateless maps to Stateful, Stdio included. Stdio tests
  // therefore build no Hosted and pass the fixture server's path as the target instead.
  explicit Hosted(Kind kind, StreamableHTTPOptions opts = {})
      : testing::Hosted(kind == Kind::SSE         ? testing::HostKind::SSE
                        : kind == Kind::Stateless ? testing::HostKind::Stateless
                                                  : testing::HostKind::Stateful,
                        std::move(opts)) {}
};

// Starts the SDK script with mode, target and scenario in that order. For Stdio and "basic" the
// arguments after the script are: stdio, the fixture server, basic, --, stdio, 2. A failed start
// is recorded here and returned as null, so callers assert on the pointer.
std::unique_ptr<Child> RunSdk(Kind kind, const std::string& target, const std::string& scenario,
                              const std::string& arg = "") {
  std::vector<std::string> argv = {"node", testing::SdkClientScript()};
  argv.push_back(kind == Kind::SSE ? "sse" : kind == Kind::Stdio ? "stdio" : "streamable");
  argv.push_back(target);
  argv.push_back(scenario);
  // An empty argument is left out altogether rather than passed as an empty string.
  if (!arg.empty()) argv.push_back(arg);
  if (kind == Kind::Stdio) {
    argv.push_back("--");
    argv.push_back("stdio");
    argv.push_back("2");  // tools per page
  }
  auto c = Child::Start(argv);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Polls every 10 ms on the calling thread. The last check after the limit catches a condition that
// became true during the final sleep, and makes the predicate run at least once even with a limit
// of zero.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class Sdk : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (auto why = testing::PeersMissing(); !why.empty()) FAIL() << why;
  }
};

TEST_P(Sdk, InitializeListCallAndErrors) {
  // Declared before the SDK child so that it is destroyed after it: the client process ends while
  // the server is still up.
  std::unique_ptr<Hosted> hosted;
  std::string target = testing::FixtureServer();
  if (GetParam() != Kind::Stdio) {
    hosted = std::make_unique<Hosted>(GetParam());
    ASSERT_FALSE(hosted->url.empty());
    target = hosted->url;
  }
  auto sdk = RunSdk(GetParam(), target, "basic");
  ASSERT_TRUE(sdk);
  json::value v = sdk->NextJson();
  // NextJson gives a JSON null on timeout or end of output, so this check catches a script that
  // printed no answer, and shows its standard error.
  ASSERT_TRUE(v.is_object()) << sdk->Stderr();
  ASSERT_FALSE(v.as_object().contains("error")) << v.at("error").as_string();

  EXPECT_EQ(v.at("server").at("name").as_string(), "corvd-fixture");
  EXPECT_EQ(base::json::Marshal(v.at("tools")), R"(["echo","get-sum","fail","block","cancelled_count","progress"])");
  // Six tools at two per page make three pages, which shows that the client followed the cursors
  // to the end.
  EXPECT_EQ(v.at("pages").as_int64(), 3);
  EXPECT_EQ(v.at("echo").as_string(), "hello from the SDK");
  EXPECT_EQ(v.at("sum").as_string(), "42");
  EXPECT_EQ(v.at("missing").at("code").as_int64(), kInvalidParams);
  EXPECT_NE(std::string(v.at("missing").at("message").as_string()).find("tool 'no-such-tool' not found"),
            std::string::npos);
  EXPECT_EQ(v.at("fail").at("code").as_int64(), kInternalError);
  EXPECT_NE(std::string(v.at("fail").at("message").as_string()).find("fixture failure: as asked"), std::string::npos);

  // Only a stateful server hands out a session id, and the one client must have registered exactly
  // one session. The stateless case below expects a null id and no registration.
  if (GetParam() == Kind::Stateful) {
    EXPECT_TRUE(v.at("sessionId").is_string());
    EXPECT_EQ(hosted->registered, 1);
  }
  if (GetParam() == Kind::Stateless) {
    EXPECT_TRUE(v.at("sessionId").is_null());
    EXPECT_EQ(hosted->registered, 0);
  }
}

// Over stdio the client cancels by notification instead: see AbortOverStdioCancelsTheHandler.
using SdkHTTP = Sdk;

TEST_P(SdkHTTP, ClientGoingAwayCancelsTheBlockedCall) {
  Hosted hosted(GetParam());
  ASSERT_FALSE(hosted.url.empty());
  auto sdk = RunSdk(GetParam(), hosted.url, "block");
  ASSERT_TRUE(sdk);
  auto v = sdk->NextJson();
  ASSERT_TRUE(v.is_object()) << sdk->Stderr();
  // The handler must have been entered before the client is killed, or there would be no running
  // call to cancel. The counters change on the server's side, hence the polling.
  ASSERT_TRUE(WaitUntil([&] { return hosted.state.blockEntered == 1; })) << sdk->Stderr();
  EXPECT_EQ(hosted.state.blockCancelled, 0);
  sdk->Kill();
  EXPECT_TRUE(WaitUntil([&] { return hosted.state.blockCancelled == 1; }, 10s));
  if (GetParam() == Kind::SSE) {
    // The stream closed with the client: its session is gone.
    EXPECT_TRUE(WaitUntil([&] { return hosted.unregistered == 1; }, 10s));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Sdk, ::testing::Values(Kind::Stateful, Kind::Stateless, Kind::SSE, Kind::Stdio),
                         Name);
// The alias names the same fixture but forms a suite of its own, which lets it run without Stdio;
// its test always hosts the server in this process.
INSTANTIATE_TEST_SUITE_P(Transports, SdkHTTP, ::testing::Values(Kind::Stateful, Kind::Stateless, Kind::SSE), Name);

TEST(SdkSessions, IdleSessionsAreSweptAndTheClientMustInitializeAgain) {
  if (auto why = testing::PeersMissing(); !why.empty()) FAIL() << why;
  // A session becomes eligible for removal after 300 ms without use, and the sweep looks every 50
  // ms, so one can expire within a single run of the script.
  Hosted hosted(Kind::Stateful, {.sessionIdleTimeout = 300ms, .sweepInterval = 50ms});
  ASSERT_FALSE(hosted.url.empty());
  auto sdk = RunSdk(Kind::Stateful, hosted.url, "expire", "1500");
  ASSERT_TRUE(sdk);
  auto v = sdk->NextJson();
  ASSERT_TRUE(v.is_object()) << sdk->Stderr();
  ASSERT_FALSE(v.as_object().contains("error")) << v.at("error").as_string();
  EXPECT_EQ(v.at("first").as_string(), "one");
  ASSERT_TRUE(v.at("second").is_object()) << base::json::Marshal(v);
  EXPECT_NE(std::string(v.at("second").at("message").as_string()).find("Session not found"), std::string::npos)
      << v.at("second").at("message").as_string();
  EXPECT_EQ(v.at("third").as_string(), "three");
  // At least one, because the second session may also have been swept by now. Registrations are
  // exact: the first handshake and the one after the expiry.
  EXPECT_GE(hosted.unregistered, 1);
  EXPECT_EQ(hosted.registered, 2);
}

// The server is not hosted in this process, so there are no counters to read here. The number of
// cancelled handlers comes back in the script's answer, as the text "1".
TEST(SdkSessions, AbortOverStdioCancelsTheHandler) {
  if (auto why = testing::PeersMissing(); !why.empty()) FAIL() << why;
  auto sdk = RunSdk(Kind::Stdio, testing::FixtureServer(), "abort");
  ASSERT_TRUE(sdk);
  auto v = sdk->NextJson();
  ASSERT_TRUE(v.is_object()) << sdk->Stderr();
  ASSERT_FALSE(v.as_object().contains("error")) << v.at("error").as_string();
  EXPECT_TRUE(v.at("aborted").is_object());
  EXPECT_EQ(v.at("cancelled").as_string(), "1");
}

}  // namespace
}  // namespace corvd::mcp
