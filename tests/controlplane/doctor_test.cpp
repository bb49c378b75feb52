// run_doctor against the fixed diagnostics address. The test runs in a network namespace of its
// own (see CMakeLists.txt), so the port is free for the fakes here and nothing else answers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "controlplane/server.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "mcp/jsonrpc.hpp"

namespace corvd::controlplane {
namespace {

using namespace std::chrono_literals;

struct Answer {
  std::string text;
  bool isError = false;
};

// Sends a raw tools/call and flattens the reply into text plus the error flag. A missing or
// non-result reply, or a text count other than one, becomes the text itself, so a failed
// comparison prints what came back.
Answer RunDoctor(Server& s) {
  auto reply = s.MCP().HandleMessage(
      base::Context::Background(), R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_doctor"}})");
  if (!reply) return {"no reply"};
  const auto* r = std::get_if<mcp::Response>(&*reply);
  if (!r) return {mcp::EncodeMessage(*reply)};
  auto result = mcp::CallToolResult::FromJson(r->result);
  auto texts = result->Texts();
  return {texts.size() == 1 ? texts[0] : "texts: " + std::to_string(texts.size()), result->IsError()};
}

// A fake daemon on the fixed port answering every request with one body.
class FakeDiagnostics {
 public:
  explicit FakeDiagnostics(std::string body, std::string contentType = "application/json")
      : server_([this, body, contentType](http::ResponseWriter& w, http::Request& req) {
          lastPath_ = req.path;
          w.Header().Set("Content-Type", contentType);
          w.WriteHeader(200);
          (void)w.Write(body);
        }) {
    auto l = server_.ListenTCP("127.0.0.1", 8765);
    EXPECT_TRUE(l) << l.error().Message();
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so the outcome is
    // kept for the test to assert on.
    listening_ = l.has_value();
  }
  // The handler writes lastPath_, which is declared after server_ and so destroyed before it; the
  // shutdown has to come first.
  ~FakeDiagnostics() { (void)server_.Shutdown(2s); }
  bool Listening() const { return listening_; }
  std::string LastPath() const { return lastPath_; }

 private:
  http::Server server_;
  bool listening_ = false;
  std::string lastPath_;
};

class DoctorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> server_ = Server::New(nullptr, nullptr, nullptr, "1.0.0");
};

// An unreachable daemon is an ordinary answer: an empty list with an error member, and isError
// stays false.
TEST_F(DoctorTest, NothingListening) {
  Answer a = RunDoctor(*server_);
  EXPECT_EQ(a.text, R"({"checks":[],"error":"diagnostics temporarily unavailable"})");
  EXPECT_FALSE(a.isError);
}

TEST_F(DoctorTest, AnswersThatAreNotAListOfChecks) {
  // In order: not JSON, an object instead of an array, a numeric name, an element that is no
  // object, and server_ids as a string.
  for (std::string_view body :
       {"<html>Not here</html>", R"({"checks":[]})", R"([{"name":3}])", "[1]", R"([{"name":"a","server_ids":"s1"}])"}) {
    // Rebuilt on each pass; its destructor gives up the port before the next body needs it.
    FakeDiagnostics fake(std::string(body), "text/html");
    ASSERT_TRUE(fake.Listening());
    Answer a = RunDoctor(*server_);
    EXPECT_EQ(a.text, R"({"checks":[],"error":"unexpected diagnostics response format"})") << body;
    EXPECT_FALSE(a.isError);
  }
}

TEST_F(DoctorTest, ChecksAreReEncodedWithTheirKnownMembers) {
  FakeDiagnostics fake(
      R"([{"name":"gateway_running","status":"pass","message":"ok <fine>","category":"core","fix":""},)"
      R"({"name":"servers","status":"warn","message":"2 down","fix":"Run: corvd doctor & wait","server_ids":["a","b"],"extra":{"x":1}}])");
  ASSERT_TRUE(fake.Listening());
  Answer a = RunDoctor(*server_);
  EXPECT_EQ(
      a.text,
      R"({"checks":[{"name":"gateway_running","status":"pass","message":"ok \u003cfine\u003e"},)"
      R"({"name":"servers","status":"warn","message":"2 down","fix":"Run: corvd doctor \u0026 wait","server_ids":["a","b"]}]})");
  EXPECT_FALSE(a.isError);
  EXPECT_EQ(fake.LastPath(), "/api/diagnostics");
}

// An empty array is a valid answer, so no error member appears.
TEST_F(DoctorTest, AnEmptyListIsNoChecks) {
  FakeDiagnostics fake("[]");
  ASSERT_TRUE(fake.Listening());
  EXPECT_EQ(RunDoctor(*server_).text, R"({"checks":[]})");
}

}  // namespace
}  // namespace corvd::controlplane
