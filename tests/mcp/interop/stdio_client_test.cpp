// The stdio client against small programs that misbehave.
#include "mcp/stdio_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "mcp/client.hpp"
#include "peers.hpp"

namespace corvd::mcp {
namespace {

using namespace std::chrono_literals;

base::Context Deadline(std::chrono::milliseconds d = 20s) {
  return base::WithTimeout(base::Context::Background(), d).first;
}

TEST(StdioClient, DrainsStandardErrorAndSkipsBanners) {
  // The program fills far more than a pipe's worth of standard error before it answers, and
  // prints a line that is no message first.
  const char* script =
      "yes 'a line of diagnostics on standard error' | head -c 2000000 >&2; echo 'Server starting...'; "
      "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},"
      "\"serverInfo\":{\"name\":\"noisy\",\"version\":\"1\"}}}'; "
      "read l; read l; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}'; read l";
  std::atomic<std::size_t> errBytes{0};
  Client c(std::make_unique<StdioClientTransport>(StdioClientOptions{
      .command = "sh", .args = {"-c", script}, .onStderr = [&](std::string_view l) { errBytes += l.size(); }}));
  auto init = c.Initialize(Deadline(), {"t", "1"}, "2025-06-18");
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->ServerInfo().name, "noisy");
  EXPECT_TRUE(c.Ping(Deadline()));
  // The answer came after all of it was written, so it was all read (the line feeds aside);
  // the reading thread may still be handing the last lines over.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (errBytes < 1900000u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(errBytes.load(), 1900000u);
}

TEST(StdioClient, CloseIsBoundedForAProgramThatWillNotEnd) {
  auto t = std::make_unique<StdioClientTransport>(StdioClientOptions{
      .command = "sh", .args = {"-c", "trap '' TERM HUP INT; while :; do sleep 1; done"}, .closeTimeout = 300ms});
  auto* raw = t.get();
  Client c(std::move(t));
  ASSERT_TRUE(c.Start(Deadline()));
  pid_t pid = raw->Pid();
  ASSERT_GT(pid, 0);
  auto start = std::chrono::steady_clock::now();
  (void)c.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The program and what it started are gone (orphans may take a moment to be reaped).
  EXPECT_NE(::kill(pid, 0), 0);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(-pid, 0), 0);
}

TEST(StdioClient, AProgramThatCannotStartFails) {
  Client c(std::make_unique<StdioClientTransport>(StdioClientOptions{.command = "/nonexistent/mcp-server"}));
  auto init = c.Initialize(Deadline(), {"t", "1"});
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().Message().find("/nonexistent/mcp-server"), std::string::npos) << init.error().Message();
}

TEST(StdioClient, EnvironmentAndArgumentsReachTheProgram) {
  Client c(std::make_unique<StdioClientTransport>(StdioClientOptions{
      .command = "sh",
      .args = {"-c",
               "read l; printf "
               "'{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{},"
               "\"serverInfo\":{\"name\":\"%s\",\"version\":\"%s\"}}}\\n' \"$MCP_TEST_NAME\" \"$0\"; read l; read l",
               "arg-zero"},
      .env = {{"MCP_TEST_NAME", "from-env"}}}));
  auto init = c.Initialize(Deadline(), {"t", "1"}, "2024-11-05");
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->ServerInfo().name, "from-env");
  EXPECT_EQ(init->ServerInfo().version, "arg-zero");
}

}  // namespace
}  // namespace corvd::mcp
