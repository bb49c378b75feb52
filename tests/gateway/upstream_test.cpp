// ConnectUpstream against local programs and in-process HTTP servers: transport choice, the
// request wrappers, the legacy SSE fallback and the handshake errors.
#include "gateway/upstream.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "fixtures/mcp/fixture_tools.hpp"
#include "http/server.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/streamable_server.hpp"
#include "peers.hpp"
#include "team/request_wrappers.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// An MCP server on 127.0.0.1 that records the headers of every request it gets.
class RecordingHost {
 public:
  // sseOnly picks the one transport that is mounted and the path that ends up in url: /sse or
  // /mcp.
  explicit RecordingHost(bool sseOnly) : server_({"recorded", "1.0"}) {
    mcp::fixture::AddTools(server_, state_);
    router_.Use([this](http::Handler next) -> http::Handler {
      // Runs ahead of the mounted transport for each request and adds one entry to both lists even
      // when a header is absent. The tests rely on this: an empty list means that no request
      // arrived.
      return [this, next](http::ResponseWriter& w, http::Request& r) {
        {
          // The lock ends with this block, before next runs. The handler of an SSE stream lasts as
          // long as the stream, so holding mu_ across it would block every later request and the
          // accessors below.
          std::lock_guard lk(mu_);
          auth_.emplace_back(r.headers.Get("Authorization"));
          apiKey_.emplace_back(r.headers.Get("X-Api-Key"));
          // Walks the stored keys to compare their exact spelling: "x-api-key" would leave
          // canonical_ false.
          for (const auto& [k, v] : r.headers)
            if (k == "X-Api-Key") canonical_ = true;
        }
        next(w, r);
      };
    });
    if (sseOnly) {
      sse_ = std::make_unique<mcp::SSEServer>(server_);
      sse_->Mount(router_);
      path_ = "/sse";
    } else {
      streamable_ = std::make_unique<mcp::StreamableHTTPServer>(server_);
      streamable_->Mount(router_, "/mcp");
      path_ = "/mcp";
    }
    http_ = std::make_unique<http::Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port, and url is built from the port that was bound. If
    // listening fails, url stays empty.
    if (auto l = http_->ListenTCP("127.0.0.1", 0)) url = "http://127.0.0.1:" + std::to_string(l->port) + path_;
  }
  // Stops the server while all members still exist. mu_ and the lists are declared after http_ and
  // so destroyed before it; a handler still running then would touch dead members.
  ~RecordingHost() { (void)http_->Shutdown(5s); }

  // Returns a copy made under the lock, so a test can loop over it while requests still come in.
  std::vector<std::string> Auth() {
    std::lock_guard lk(mu_);
    return auth_;
  }
  std::vector<std::string> ApiKeys() {
    std::lock_guard lk(mu_);
    return apiKey_;
  }
  bool Canonical() {
    std::lock_guard lk(mu_);
    return canonical_;
  }
  std::string url;

 private:
  // Declared ahead of the transports built from it, so it is constructed before them and destroyed
  // after them.
  mcp::Server server_;
  mcp::fixture::State state_;
  http::Router router_;
  std::unique_ptr<mcp::StreamableHTTPServer> streamable_;
  std::unique_ptr<mcp::SSEServer> sse_;
  std::unique_ptr<http::Server> http_;
  std::string path_;
  std::mutex mu_;
  std::vector<std::string> auth_, apiKey_;
  bool canonical_ = false;
};

// Gives the same stored result on every call, a token or an error, so one class serves both the
// bearer test and the failing one.
class FixedToken : public oauth::TokenProvider {
 public:
  explicit FixedToken(base::Result<oauth::Token> t) : t_(std::move(t)) {}
  base::Result<oauth::Token> Token() override { return t_; }

 private:
  base::Result<oauth::Token> t_;
};

// The limit is one deadline for the whole connect, so a silent peer ends in an error and not in a
// hanging test.
base::Result<std::shared_ptr<gateway::UpstreamConn>> Connect(const gateway::ServerConfig& cfg,
                                                             std::chrono::seconds limit = 15s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  return gateway::ConnectUpstream(ctx, "9.9.9", nullptr, nullptr, cfg);
}

// Folds a failed call into the returned text, so a plain EXPECT_EQ on the answer also prints the
// reason. Only the first text is returned, or an empty string if there is none. The call has its
// own 15s, apart from the limit used to connect.
std::string CallText(gateway::UpstreamConn& c, std::string_view tool, boost::json::object args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  auto r = c.CallTool(ctx, mcp::CallToolRequest::Make(tool, std::move(args)));
  if (!r) return "error: " + r.error().Message();
  auto t = r->Texts();
  return t.empty() ? "" : t[0];
}

std::vector<std::string> Names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> n;
  for (const auto& t : tools) n.emplace_back(t.Name());
  return n;
}

// An explicit transport decides alone: "sse" with a command and a URL is still Remote. With no
// transport, a command wins over a URL, and with neither the kind is Unknown.
TEST(ChooseTransport, Table) {
  using K = gateway::UpstreamKind;
  struct Case {
    const char* transport;
    const char* command;
    const char* url;
    K kind;
  } cases[] = {
      {"", "node", "http://x", K::Local},
      {"stdio", "", "", K::Local},
      {"", "", "http://x", K::Remote},
      {"http", "", "", K::Remote},
      {"sse", "", "", K::Remote},
      {"", "", "", K::Unknown},
      {"sse", "node", "http://x", K::Remote},
  };
  for (const auto& c : cases) {
    gateway::ServerConfig cfg{.Transport = c.transport, .Command = c.command, .URL = c.url};
    EXPECT_EQ(gateway::ChooseTransport(cfg), c.kind) << c.transport << "/" << c.command << "/" << c.url;
  }
}

TEST(CanonicalHeaderKey, Table) {
  EXPECT_EQ(team::CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(team::CanonicalHeaderKey("AUTHORIZATION"), "Authorization");
  // A space is not allowed in a header name, so the text comes back unchanged.
  EXPECT_EQ(team::CanonicalHeaderKey("bad key"), "bad key");
}

TEST(ConnectUpstream, NoCommandOrURL) {
  auto r = Connect({.Name = "Empty"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "upstream \"Empty\": cannot determine transport (no command or URL)");
}

TEST(ConnectUpstream, ProgramThatCannotStart) {
  auto r = Connect({.Name = "Ghost", .Command = "/nonexistent/program"});
  ASSERT_FALSE(r);
  // Only the prefix is compared, since what follows is the reason for the failed start. It also
  // shows that the error comes before any handshake.
  EXPECT_TRUE(r.error().Message().starts_with("upstream \"Ghost\": create stdio client: ")) << r.error().Message();
}

TEST(ConnectUpstream, ProgramThatNeverAnswersIsBoundedByTheContext) {
  auto start = std::chrono::steady_clock::now();
  // sleep starts normally but writes nothing, so only the 1s limit can end the handshake; waiting
  // for the program itself would take ten minutes.
  auto r = Connect({.Name = "Mute", .Command = "sleep", .Args = {"600"}}, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("upstream \"Mute\": initialize handshake: ")) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // the handshake bound plus the bounded close
}

TEST(ConnectUpstream, LocalProgramWithPagedTools) {
  auto r = Connect(
      {.Name = "Fixture", .Command = mcp::testing::FixtureServer(), .Args = {"stdio", "2"}, .Env = {{"HOME", "/tmp"}}});
  ASSERT_TRUE(r) << r.error().Message();
  auto& conn = **r;
  // Tools is already filled when Connect returns. The comparison covers order and count, so a list
  // cut off after its first page would fail.
  EXPECT_EQ(Names(conn.Tools),
            (std::vector<std::string>{"echo", "get-sum", "fail", "block", "cancelled_count", "progress"}));
  EXPECT_EQ(CallText(conn, "echo", {{"message", "hi"}}), "hi");
  EXPECT_EQ(conn.Config.Name, "Fixture");
  EXPECT_TRUE(conn.Close());
}

TEST(ConnectUpstream, StaticHeadersReachTheServerInCanonicalForm) {
  RecordingHost host(false);
  auto r = Connect({.Name = "Remote", .Headers = {{"x-api-key", "k-123"}}, .URL = host.url});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(CallText(**r, "echo", {{"message", "over http"}}), "over http");
  (void)(*r)->Close();
  // Read after Close, so any request sent while closing is checked too.
  auto keys = host.ApiKeys();
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(keys.empty());
  for (const auto& k : keys) EXPECT_EQ(k, "k-123");
  EXPECT_TRUE(host.Canonical());
}

TEST(ConnectUpstream, ABearerReplacesTheStaticHeaders) {
  RecordingHost host(false);
  auto r = Connect({.Name = "Remote",
                    .Headers = {{"X-Api-Key", "k-123"}},
                    .URL = host.url,
                    .OAuthTokenProvider = std::make_shared<FixedToken>(oauth::Token{.AccessToken = "tok-1"})});
  ASSERT_TRUE(r) << r.error().Message();
  (void)(*r)->Close();
  for (const auto& a : host.Auth()) EXPECT_EQ(a, "Bearer tok-1");
  // An absent header is recorded as empty text: the static key is dropped, not sent beside the
  // bearer.
  for (const auto& k : host.ApiKeys()) EXPECT_EQ(k, "");
}

TEST(ConnectUpstream, ATokenThatCannotBeHadFailsTheHandshake) {
  RecordingHost host(false);
  auto r = Connect({.Name = "Remote",
                    .URL = host.url,
                    .OAuthTokenProvider = std::make_shared<FixedToken>(base::Fail("needs_reauth"))});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("upstream \"Remote\": initialize handshake: "), std::string::npos);
  // The provider's own error text must survive inside the handshake error.
  EXPECT_NE(r.error().Message().find("oauth: get token: needs_reauth"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(host.Auth().empty());  // nothing was sent
}

TEST(ConnectUpstream, ALegacySSEServerIsReachedOnItsStream) {
  RecordingHost host(true);
  auto r = Connect({.Name = "Legacy", .Transport = "sse", .Headers = {{"X-Api-Key", "k-9"}}, .URL = host.url});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(CallText(**r, "echo", {{"message", "over sse"}}), "over sse");
  (void)(*r)->Close();
  // Covers the request that opens the stream as well as the posted messages.
  for (const auto& k : host.ApiKeys()) EXPECT_EQ(k, "k-9");
}

TEST(ConnectUpstream, AnUnreachableServerFailsTheHandshake) {
  // Nothing is expected to listen on port 1. The refusal shows up as a handshake error, not as a
  // failure to create the client.
  auto r = Connect({.Name = "Down", .URL = "http://127.0.0.1:1/mcp"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("upstream \"Down\": initialize handshake: ")) << r.error().Message();
}

TEST(ConnectUpstream, ReferenceServerOverItsThreeTransports) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  {
    auto r = Connect({.Name = "everything", .Command = "node", .Args = {mcp::testing::EverythingMain(), "stdio"}}, 30s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(CallText(**r, "echo", {{"message", "hi"}}), "Echo: hi");
    (void)(*r)->Close();
  }
  for (const char* mode : {"streamableHttp", "sse"}) {
    // PORT 0 asks for a free port, so the real one has to be read from the child's stderr before a
    // URL can be built.
    auto child = mcp::testing::Child::Start(
        {"node", "-r", mcp::testing::LoopbackPreload(), mcp::testing::EverythingMain(), mode}, {{"PORT", "0"}});
    ASSERT_TRUE(child);
    auto port = (*child)->WaitStderr("CORVD_TEST_PORT=");
    ASSERT_TRUE(port) << (*child)->Stderr();
    // mode is a char pointer; without the std::string, == would compare addresses and not text.
    std::string path = std::string(mode) == "sse" ? "/sse" : "/mcp";
    // Transport is left empty in both rounds, so only the URL tells ConnectUpstream what it is
    // facing, and the sse round must still reach the legacy server.
    auto r = Connect({.Name = mode, .URL = "http://127.0.0.1:" + *port + path}, 30s);
    ASSERT_TRUE(r) << mode << ": " << r.error().Message();
    EXPECT_EQ(CallText(**r, "echo", {{"message", mode}}), std::string("Echo: ") + mode);
    (void)(*r)->Close();
  }
}

}  // namespace
