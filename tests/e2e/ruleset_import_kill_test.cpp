// `corvd ruleset import` killed between its requests: the ruleset under the exported name is
// never looser than the export (it is either absent or complete), and the same import run again
// completes it. A small proxy on the command's fixed port forwards each request to the real
// daemon and kills the command at a chosen request. Takes the fixed port 8765, so it runs only
// in a network namespace of its own (the suite name ends in "Daemon" for its ctest entry).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "cli_run.hpp"
#include "daemon.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace json = boost::json;

namespace corvd::testing {
namespace {

// Forwards each request (one per connection) to the daemon at port; at request number killAt it
// kills the process killPid, before forwarding it or, with killAfter, after the daemon answered.
class KillingProxy {
 public:
  explicit KillingProxy(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8765);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { Loop(); });
  }
  ~KillingProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool Ok() const { return ok_; }
  void Arm(pid_t pid, int killAt, bool killAfter) {
    count_ = 0;
    pid_ = pid;
    killAt_ = killAt;
    killAfter_ = killAfter;
  }
  int Count() const { return count_; }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::string lower = base::ToLower(in.substr(0, end));
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    while (in.size() < end + 4 + length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    auto words = base::Fields(in.substr(0, in.find("\r\n")));
    if (words.size() < 2) return;
    const int n = ++count_;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(words[0] + " " + words[1]);
    }
    if (n == killAt_ && !killAfter_) {
      ::kill(pid_, SIGKILL);
      return;
    }
    Reply r = Call(port_, words[0], words[1], {{"Content-Type", "application/json"}}, in.substr(end + 4, length));
    if (n == killAt_) {
      ::kill(pid_, SIGKILL);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + r.body;
    (void)::write(c, out.data(), out.size());
  }

  int port_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::atomic<pid_t> pid_{0};
  std::atomic<int> killAt_{0};
  std::atomic<bool> killAfter_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// A ruleset's modes as sorted "server=access" and "server:tool=mode" lines.
std::string Modes(const json::value& rs) {
  std::vector<std::string> lines;
  for (const auto& m : rs.at("server_modes").as_array())
    lines.push_back(std::string(m.at("server_id").as_string()) + "=" + std::string(m.at("access_mode").as_string()));
  for (const auto& o : rs.at("tool_overrides").as_array())
    lines.push_back(std::string(o.at("server_id").as_string()) + ":" + std::string(o.at("tool_name").as_string()) +
                    "=" + std::string(o.at("mode").as_string()));
  std::sort(lines.begin(), lines.end());
  return base::Join(lines, ",");
}

TEST(InterruptedImportDaemon, NeverLooserThanTheExportAndARetryCompletesIt) {
  if (std::getenv("CORVD_PRIVATE_NETNS") == nullptr) GTEST_SKIP() << "needs a network namespace of its own";
  TempHome home;
  Daemon daemon(home.Path());
  const int port = daemon.WaitListening();
  ASSERT_GT(port, 0) << daemon.Stderr();
  auto rulesets = [&] { return json::parse(Call(port, "GET", "/api/rulesets").body).as_array(); };
  auto find = [&](const std::string& name) -> json::value {
    for (const auto& r : rulesets())
      if (r.at("name").as_string() == name) return r;
    return nullptr;
  };

  // The export: a bulk mode, a read-only server mode and a disabled tool.
  auto created = Call(port, "POST", "/api/rulesets", {}, R"({"name":"Strict"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(json::parse(created.body).at("id").as_string());
  const std::string base = "/api/rulesets/" + id + "/servers/corvendal";
  ASSERT_EQ(Call(port, "PUT", base + "/bulk-mode", {}, R"({"mode":"approval"})").status, 200);
  ASSERT_EQ(Call(port, "PUT", base + "/mode", {}, R"({"access_mode":"read-only"})").status, 200);
  ASSERT_EQ(Call(port, "PUT", base + "/tools/add_server/mode", {}, R"({"mode":"disabled"})").status, 200);
  const json::value exported = find("Strict");
  const std::string want = Modes(exported);
  EXPECT_EQ(want, "corvendal:=approval,corvendal:add_server=disabled,corvendal=read-only");
  ASSERT_EQ(Call(port, "DELETE", "/api/rulesets/" + id).status / 100, 2);

  KillingProxy proxy(port);
  ASSERT_TRUE(proxy.Ok());
  // The command finds the daemon through its port file: point that at the proxy on 8765.
  WriteText(home.DataDir() + "/corvd.port", "8765");
  auto import = [&](int killAt, bool killAfter) {
    base::ProcessOptions opts;
    opts.argv = {CorvdPath(), "ruleset", "import"};
    opts.env = {{"HOME", home.Path()}, {"XDG_RUNTIME_DIR", ""}, {"PATH", getenv("PATH")}};
    opts.stdinMode = base::Stdio::Pipe;
    opts.stdoutMode = base::Stdio::Pipe;
    opts.stderrMode = base::Stdio::Pipe;
    auto p = base::Process::Start(opts);
    EXPECT_TRUE(p);
    CliResult r;
    if (!p) return r;
    proxy.Arm((*p)->Pid(), killAt, killAfter);
    auto out = (*p)->Communicate(json::serialize(exported));
    auto st = (*p)->Wait();
    if (out) r.err = out->err;
    if (st) r.status = st->signal == SIGKILL ? -9 : st->code;
    return r;
  };

  // A whole import, to count its requests.
  auto full = import(0, false);
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err, "Profile imported successfully.\n");
  const int requests = proxy.Count();
  const auto seen = proxy.Seen();
  ASSERT_GE(requests, 5) << base::Join(seen, "; ");
  EXPECT_EQ(Modes(find("Strict")), want);
  EXPECT_TRUE(find("Strict (import unfinished)").is_null());
  ASSERT_EQ(Call(port, "DELETE", "/api/rulesets/" + std::string(find("Strict").at("id").as_string())).status / 100, 2);

  for (int killAt = 1; killAt <= requests; ++killAt) {
    for (bool killAfter : {false, true}) {
      SCOPED_TRACE("killed at request " + std::to_string(killAt) + (killAfter ? " after the daemon answered" : ""));
      auto killed = import(killAt, killAfter);
      ASSERT_EQ(killed.status, -9) << killed.err;
      // Absent or complete: never a ruleset of that name with fewer modes than the export.
      json::value now = find("Strict");
      if (!now.is_null()) {
        EXPECT_EQ(Modes(now), want);
      }
      const bool renamed = !now.is_null();
      EXPECT_EQ(renamed, killAt == requests && killAfter);

      auto retry = import(0, false);
      if (renamed) {
        // It was complete already: the name is taken, and nothing is left behind.
        EXPECT_EQ(retry.status, 1);
        EXPECT_EQ(retry.err, "profile import: HTTP 409: a profile with that name already exists\n");
      } else {
        EXPECT_EQ(retry.status, 0) << retry.err;
        EXPECT_EQ(retry.err, "Profile imported successfully.\n");
      }
      now = find("Strict");
      ASSERT_FALSE(now.is_null());
      EXPECT_EQ(Modes(now), want);
      EXPECT_TRUE(find("Strict (import unfinished)").is_null());
      ASSERT_EQ(Call(port, "DELETE", "/api/rulesets/" + std::string(now.at("id").as_string())).status / 100, 2);
    }
  }
}

}  // namespace
}  // namespace corvd::testing
