// Our streamable HTTP client against the official SDK's server with an event store, which
// closes a call's event stream before it answers and closes the standalone stream while it
// has something to say: both are resumed from their last event id.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/streamable_client.hpp"
#include "peers.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Child;

base::Context Deadline(std::chrono::milliseconds d = 30s) {
  return base::WithTimeout(base::Context::Background(), d).first;
}

class ResumeAgainstTheSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
    auto c = Child::Start({"node", testing::SourceDir() + "/tests/fixtures/mcp/sdk_resumable_server.mjs"},
                          {{"PORT", "0"}, {"RETRY_MS", "100"}});
    ASSERT_TRUE(c) << c.error().Message();
    server_ = std::move(*c);
    auto port = server_->WaitStderr("CORVD_TEST_PORT=", 60s);
    ASSERT_TRUE(port) << server_->Stderr();
    auto t = StreamableHTTPClientTransport::Create({.url = "http://127.0.0.1:" + *port + "/mcp"});
    ASSERT_TRUE(t);
    client_ = std::make_unique<Client>(std::move(*t));
    client_->OnNotification([this](const Notification& n) {
      if (n.method != "notifications/message") return;
      std::lock_guard lk(mu_);
      messages_.emplace_back(n.params->at("data").as_string());
    });
    auto init = client_->Initialize(Deadline(), {"resume-interop", "1"});
    ASSERT_TRUE(init) << init.error().Message() << "\n" << server_->Stderr();
  }
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

  std::unique_ptr<Child> server_;
  // Before the client, which may still deliver while it closes.
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::unique_ptr<Client> client_;
};

TEST_F(ResumeAgainstTheSdk, ACallWhoseStreamTheServerClosesGetsItsReply) {
  for (const char* text : {"first", "second"}) {
    auto r = client_->CallTool(Deadline(), CallToolRequest::Make("say", {{"text", text}}));
    ASSERT_TRUE(r) << r.error().Message() << "\n" << server_->Stderr();
    EXPECT_EQ(r->Texts(), std::vector<std::string>{text});
  }
  // The notification sent while the stream was closed came on the resumed stream; none twice.
  auto want = std::vector<std::string>{"before the cut", "while away", "before the cut", "while away"};
  EXPECT_EQ(Messages(), want);
}

TEST_F(ResumeAgainstTheSdk, TheStandaloneStreamIsReopenedAndMissesNothing) {
  // Let the GET stream open before the server writes to it.
  std::this_thread::sleep_for(500ms);
  auto r = client_->CallTool(Deadline(), CallToolRequest::Make("nudge"));
  ASSERT_TRUE(r) << r.error().Message();
  auto end = std::chrono::steady_clock::now() + 15s;
  while (Messages().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"get: before the cut", "get: while away"})) << server_->Stderr();
}

}  // namespace
}  // namespace corvd::mcp
