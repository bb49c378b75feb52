// `corvd guard` bounded as a whole, as hostile anonymous callers would try it, while a signed-in
// caller keeps calling:
// - at the usual soft open-file limit of 1,024 (the guard raises it to the hard limit) and at a
//   hard limit of 1,024 (the guard keeps its connections, calls and threads within it), 320 calls
//   held by the upstream from 5 addresses: the calls past the anonymous share are refused at once
//   and the signed-in caller is answered;
// - 64 callers of one address that never read their 4 MB results, and one that takes a little
//   now and then: the guard's memory stays within its reply budget and a margin, the signed-in
//   caller is answered, and readers that take nothing are cut off;
// - 2,000 connections (1,000 over TLS) each holding an unfinished 62 KiB head: the guard's
//   memory stays within the budget for requests being read, a few KiB per connection and what
//   its bounded workers hold while they take first bytes;
// - addresses of one IPv6 /64 share one rate.
// The memory bounds are not asked of an AddressSanitizer build, whose allocator holds freed
// memory back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guard/serving.hpp"
#include "guard_forwarder.hpp"
#include "guard_oauth_fixture.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace corvd::testing {
namespace {

using namespace oauth_e2e;

constexpr std::size_t kMiB = 1 << 20;

// Tool calls the upstream holds until released ({"hold":true}), or answers with a text of the
// size asked ({"size":n}), as it answers "resources/read" {"size":n}; everything else as the
// tools upstream answers. With sessions, each initialize opens one ("s<N>").
class HeldUpstream {
 public:
  explicit HeldUpstream(Recorder& up, bool sessions = false) : sessions_(sessions) {
    up.Set([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
  }
  ~HeldUpstream() { Release(); }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Holds again once every held call has gone.
  void Reset() {
    std::unique_lock lk(mu_);
    idle_.wait_for(lk, 30s, [&] { return holding_ == 0; });
    released_ = false;
  }
  int Holding() {
    std::lock_guard lk(mu_);
    return holding_;
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    if (!v.is_object() || !v.as_object().contains("id")) {
      w.WriteHeader(202);
      return;
    }
    json::object o{{"jsonrpc", "2.0"}, {"id", v.at("id")}};
    const auto* method = v.as_object().if_contains("method");
    const std::string m = method && method->is_string() ? std::string(method->as_string()) : "";
    std::string text = "ok";
    if (m == "tools/call") {
      const auto& args = v.at("params").at("arguments").as_object();
      {
        std::unique_lock lk(mu_);
        ++calls_;
        if (args.contains("hold")) {
          ++holding_;
          cv_.wait_for(lk, 60s, [&] { return released_; });
          --holding_;
          idle_.notify_all();
        }
      }
      if (const auto* size = args.if_contains("size")) text.assign(size->to_number<std::size_t>(), 'r');
      o["result"] = json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
    } else if (m == "resources/read") {
      {
        std::lock_guard lk(mu_);
        ++reads_;
      }
      const auto* size = v.at("params").as_object().if_contains("size");
      text.assign(size ? size->to_number<std::size_t>() : 2, 'r');
      o["result"] = json::object{{"contents", json::array{json::object{{"uri", "mem://big"}, {"text", text}}}}};
    } else if (m == "initialize") {
      if (sessions_) {
        std::lock_guard lk(mu_);
        w.Header().Set("Mcp-Session-Id", "s" + std::to_string(++opened_));
      }
      o["result"] = json::object{{"protocolVersion", "2025-03-26"},
                                 {"capabilities", json::object{{"tools", json::object{}}}},
                                 {"serverInfo", json::object{{"name", "up"}, {"version", "1"}}}};
    } else {
      o["result"] = json::object{};
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(o));
  }
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  bool released_ = false;
  const bool sessions_;
  int holding_ = 0, calls_ = 0, reads_ = 0, opened_ = 0;
};

std::string CallRequest(int port, const std::string& body, const std::string& extra = {}) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection from `from` that sends one request and reads nothing yet (its receive buffer
// kept small, as a client that does not read keeps it); -1 on failure.
int Send(int port, const std::string& from, const std::string& request) {
  int fd = ConnectFrom(from, port, true);
  if (fd < 0) return -1;
  int small = 16 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Whether the peer ends the connection, reading what comes until then (no more than a pause
// of `quiet` between pieces); the first 64 KiB of it into got when given.
bool EndsWithin(int fd, std::chrono::milliseconds quiet, std::string* got = nullptr) {
  char buf[64 << 10];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got && got->size() < sizeof buf) got->append(buf, static_cast<std::size_t>(n));
  }
}

// What has come on a connection so far, without waiting; closed when the peer ended it.
std::string Drain(int fd, bool& closed) {
  std::string got;
  char buf[64 << 10];
  closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return got;
  }
}

std::size_t OpenFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) return std::stoul(line.substr(26));
  return 0;
}

std::size_t Descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class GuardBounds : public GuardOAuth {
 protected:
  std::string SignIn() { return std::string(Tokens(Register(), "github", "octo").at("access_token").as_string()); }
  // A signed-in caller's tools/call: its status, in time or -1.
  int SignedInCall(const std::string& token) {
    auto r = Post(ToolCall("echo", R"({"n":1})"), {{"Authorization", "Bearer " + token}});
    return r.status;
  }
  static inline const std::vector<std::string> kOpen = {
      "--min-accountability-tier", "0", "--rate", "1000000/min", "--burst", "1000000"};
};

TEST_F(GuardBounds, HeldCallsAtAnOpenFileLimitOf1024LeaveTheSignedInCallerServed) {
  HeldUpstream held(up_);
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard limit 1024" : "soft limit 1024");
    launcher_ = {"/bin/sh", "-c", std::string(hard ? "ulimit -n 1024" : "ulimit -Sn 1024") + " && exec \"$0\" \"$@\""};
    StartOAuth(kOpen);
    const pid_t pid = guard_->Pid();
    const std::size_t limit = OpenFiles(pid);
    // The guard raised its soft limit to the hard one, as the daemon does.
    EXPECT_EQ(limit, hard ? 1024u : static_cast<std::size_t>(mine.rlim_max));
    const guard::ResourceBounds bounds = guard::BoundsFor(limit);
    const std::string token = SignIn();
    ASSERT_FALSE(token.empty());

    // 5 addresses, 64 calls each (each address's cap), every one held by the upstream.
    std::vector<int> fds;
    for (int a = 1; a <= 5; ++a)
      for (int i = 0; i < 64; ++i)
        fds.push_back(
            Send(port_, "127.0.6." + std::to_string(a), CallRequest(port_, ToolCall("echo", R"({"hold":true})", i))));
    // Every call is held or refused at once: none waits for a place.
    std::size_t refused = 0;
    std::vector<bool> answered(fds.size(), false);
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (answered[i] || fds[i] < 0) continue;
        bool closed = false;
        std::string got = Drain(fds[i], closed);
        if (got.empty() && !closed) continue;
        answered[i] = true;
        refused += FirstStatus(got) == 503;
      }
      if (refused + static_cast<std::size_t>(held.Holding()) >= fds.size()) break;
      std::this_thread::sleep_for(100ms);
    }
    const int holding = held.Holding();
    EXPECT_EQ(refused + static_cast<std::size_t>(holding), fds.size()) << "refused " << refused << ", held " << holding;
    EXPECT_LE(static_cast<std::size_t>(holding), bounds.calls - bounds.reservedCalls);

    // A call that waited for a place would wait until the held calls are released; the bound is
    // loose so that a loaded machine does not read as a wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SignedInCall(token), 200);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 30.0);
    const std::size_t descriptors = Descriptors(pid), threads = StatusNumber(pid, "Threads");
    EXPECT_LT(descriptors, limit);
    EXPECT_LT(threads, static_cast<std::size_t>(bounds.workers) + 32) << "workers " << bounds.workers;
    EXPECT_EQ(guard_->Stderr().find("accept: "), std::string::npos) << guard_->Stderr();
    RecordProperty(hard ? "hard_held" : "soft_held", std::to_string(holding));
    RecordProperty(hard ? "hard_refused" : "soft_refused", std::to_string(refused));
    RecordProperty(hard ? "hard_descriptors" : "soft_descriptors", std::to_string(descriptors));
    RecordProperty(hard ? "hard_threads" : "soft_threads", std::to_string(threads));
    RecordProperty(hard ? "hard_signed_in_s" : "soft_signed_in_s", std::to_string(secs));

    held.Release();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    EXPECT_EQ(Stop(), 0) << guard_->Stderr();
    held.Reset();
  }
}

TEST_F(GuardBounds, UnreadRepliesHoldNoMoreThanTheReplyBudget) {
  HeldUpstream held(up_);
  [[maybe_unused]] constexpr std::size_t kBudgetMiB = 64, kMarginMiB = 64;
  std::vector<std::string> flags = kOpen;
  flags.insert(flags.end(), {"--reply-budget-mib", std::to_string(kBudgetMiB)});
  StartOAuth(flags);
  const std::string token = SignIn();
  ASSERT_EQ(SignedInCall(token), 200);
  const pid_t pid = guard_->Pid();
  const std::size_t before = StatusNumber(pid, "VmRSS");

  // A caller takes a KiB of its 4 MB every two seconds, its reply on its way first.
  int trickle = Send(port_, "127.0.7.2", CallRequest(port_, ToolCall("echo", R"({"size":4000000})")));
  ASSERT_TRUE(Eventually([&] { return held.Calls() >= 1; }, 30s)) << held.Calls();
  std::this_thread::sleep_for(1s);
  // 64 callers of one address ask for 4 MB each and read none of it.
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i)
    fds.push_back(Send(port_, "127.0.7.1", CallRequest(port_, ToolCall("echo", R"({"size":4000000})", i))));
  ASSERT_TRUE(Eventually([&] { return held.Calls() >= 65; }, 30s)) << held.Calls();
  std::size_t answered = 0, calls = 0;
  const auto start = std::chrono::steady_clock::now();
  bool trickleEnded = false;
  double trickleSecs = 0;
  while (std::chrono::steady_clock::now() - start < 30s) {
    ++calls;
    answered += SignedInCall(token) == 200;
    char buf[1024];
    ssize_t n = ::recv(trickle, buf, sizeof buf, MSG_DONTWAIT);
    if (!trickleEnded && (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
      trickleEnded = true;
      trickleSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (trickleEnded && calls >= 5) break;
    std::this_thread::sleep_for(2s);
  }
  while (std::chrono::steady_clock::now() - start < 15s) std::this_thread::sleep_for(200ms);
  const std::size_t peak = StatusNumber(pid, "VmHWM");
  // The callers that read nothing have been cut off (what the sockets still held comes first),
  // or were told at once that their reply found no room.
  std::size_t cut = 0, refused = 0;
  for (int fd : fds) {
    std::string got;
    const bool ended = EndsWithin(fd, 2s, &got);
    cut += ended;
    refused += !ended && FirstStatus(got) == 502 && got.find("fill the server's budget") != std::string::npos;
    ::close(fd);
  }
  ::close(trickle);
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("peak_kib", std::to_string(peak));
  RecordProperty("trickle_ended_s", trickleEnded ? std::to_string(trickleSecs) : std::string("no"));
  RecordProperty("cut_off", std::to_string(cut));
  RecordProperty("refused", std::to_string(refused));
  EXPECT_EQ(answered, calls);
  // Some of them at least: the budget and the pace cut off what the crowd would hold. Which ones,
  // and whether the slow reader's turn comes within the time measured, depends on the order the
  // replies come in.
  EXPECT_GT(cut, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - std::min(peak, before), (kBudgetMiB + kMarginMiB) << 10) << "before " << before << " KiB";
#endif
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

// The same within the upstream session the guard keeps for a signed-in person: 64 of her
// requests relayed there from one address, each answered with 4 MB that its client never reads,
// count against the reply budget as they are read, and the guard's memory stays within it and a
// margin; another person is served meanwhile.
TEST_F(GuardBounds, UnreadRelayedRepliesInAKeptSessionHoldNoMoreThanTheReplyBudget) {
  HeldUpstream held(up_, true);
  [[maybe_unused]] constexpr std::size_t kBudgetMiB = 64, kMarginMiB = 64;
  std::vector<std::string> flags = kOpen;
  flags.insert(flags.end(), {"--reply-budget-mib", std::to_string(kBudgetMiB)});
  StartOAuth(flags);
  const std::string client = Register();
  const std::string octo(Tokens(client, "github", "octo").at("access_token").as_string());
  const std::string quiet(Tokens(client, "github", "quiet").at("access_token").as_string());
  ASSERT_EQ(SignedInCall(quiet), 200);
  const pid_t pid = guard_->Pid();
  const std::size_t before = StatusNumber(pid, "VmRSS");

  const std::string bearer = "Authorization: Bearer " + octo + "\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i)
    fds.push_back(Send(port_, "127.0.7.3",
                       CallRequest(port_,
                                   R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                       R"(,"method":"resources/read","params":{"uri":"mem://big","size":4000000}})",
                                   bearer)));
  ASSERT_TRUE(Eventually([&] { return held.Reads() >= 64; }, 30s)) << held.Reads();
  // Every one of them was let through to the upstream, within the one session kept for her.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(SignedInCall(quiet), 200);
  const std::size_t peak = StatusNumber(pid, "VmHWM");
  std::size_t cut = 0, refused = 0;
  for (int fd : fds) {
    std::string got;
    const bool ended = EndsWithin(fd, 2s, &got);
    cut += ended;
    refused += !ended && FirstStatus(got) == 502 && got.find("fill the server's budget") != std::string::npos;
    ::close(fd);
  }
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("peak_kib", std::to_string(peak));
  RecordProperty("cut_off", std::to_string(cut));
  RecordProperty("refused", std::to_string(refused));
  // 64 replies of 4 MB would be 256 MB: the budget cut some of them off or refused them.
  EXPECT_GT(cut + refused, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - std::min(peak, before), (kBudgetMiB + kMarginMiB) << 10) << "before " << before << " KiB";
#endif
  EXPECT_EQ(Stop(), 0) << guard_->Stderr();
}

// n connections from 40 loopback addresses, each sending `size` bytes of a head that never ends
// (over TLS when ctx is given: the handshake, then the bytes as TLS records).
class UnfinishedHeads {
 public:
  UnfinishedHeads(int port, int n, std::size_t size, SSL_CTX* ctx = nullptr) {
    const std::string head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: " + std::string(size - 60, 'p');
    for (int i = 0; i < n; ++i) {
      int fd = ConnectFrom("127.0.8." + std::to_string(i % 40 + 1), port, true);
      if (fd < 0) continue;
      fds_.push_back(fd);
      if (!ctx) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        sent_ += ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        continue;
      }
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      timeval limit{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (SSL_connect(ssl) == 1) {
        std::size_t wrote = 0;
        sent_ += SSL_write_ex(ssl, head.data(), head.size(), &wrote) == 1 && wrote == head.size();
      }
      ssls_.push_back(ssl);
    }
  }
  ~UnfinishedHeads() {
    for (SSL* s : ssls_) SSL_free(s);
    for (int fd : fds_) ::close(fd);
  }
  int Sent() const { return sent_; }

 private:
  std::vector<int> fds_;
  std::vector<SSL*> ssls_;
  int sent_ = 0;
};

TEST_F(GuardBounds, UnfinishedHeadsHoldNoMoreThanTheBudget) {
  HeldUpstream held(up_);
  constexpr std::size_t kBudgetMiB = 8;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    const int n = tls ? 1000 : 2000;
    // What each connection may hold besides the budget: its allowance of 4 KiB and what serving
    // it takes; over TLS the record its library holds too. And what each worker that takes a
    // connection's first bytes holds meanwhile (its stack, its allocator's cache): the crowd
    // arrives faster than they hand over, so at the peak every worker is at it.
    [[maybe_unused]] const std::size_t perConnKiB = tls ? 40 : 12, perWorkerKiB = 64;
    std::vector<std::string> flags = kOpen;
    flags.insert(flags.end(), {"--body-budget-mib", std::to_string(kBudgetMiB)});
    ca_.clear();
    if (tls) {
      auto cert = CertificateFlags();
      flags.insert(flags.end(), cert.begin(), cert.end());
    }
    StartOAuth(flags);
    const std::string token = SignIn();
    ASSERT_EQ(SignedInCall(token), 200);
    const pid_t pid = guard_->Pid();
    const std::size_t before = StatusNumber(pid, "VmRSS");
    [[maybe_unused]] const std::size_t workers = static_cast<std::size_t>(guard::BoundsFor(OpenFiles(pid)).workers);
    SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    {
      UnfinishedHeads heads(port_, n, 62 << 10, ctx);
      EXPECT_GE(heads.Sent(), n * 9 / 10);
      std::this_thread::sleep_for(2s);
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(SignedInCall(token), 200);
      RecordProperty(tls ? "tls_signed_in_s" : "plain_signed_in_s",
                     std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
    }
    if (ctx) SSL_CTX_free(ctx);
    const std::size_t peak = StatusNumber(pid, "VmHWM");
    RecordProperty(tls ? "tls_growth_kib" : "plain_growth_kib", std::to_string(peak - std::min(peak, before)));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - std::min(peak, before), (kBudgetMiB << 10) + n * perConnKiB + workers * perWorkerKiB)
        << "before " << before << " KiB, " << workers << " workers";
    // Cut off, the crowd gives back what it held: at least half of what the guard grew by.
    const std::size_t growth = peak - std::min(peak, before);
    std::size_t now = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          now = StatusNumber(pid, "VmRSS");
          return now - std::min(now, before) <= growth / 2;
        },
        15s))
        << "before " << before << " KiB, peak " << peak << " KiB, now " << now << " KiB";
    RecordProperty(tls ? "tls_after_kib" : "plain_after_kib", std::to_string(now - std::min(now, before)));
#endif
    EXPECT_EQ(Stop(), 0) << guard_->Stderr();
  }
}

// Behind a trusted proxy, the clients it names from one IPv6 /64 share their rate; another /64
// has its own.
TEST_F(Guard, OneIPv6Slash64IsOneRateBucket) {
  Recorder up;
  Start(up.URL(), {"--rate", "60/min", "--burst", "2"});
  auto from = [&](const std::string& client) {
    return Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"X-Forwarded-For", client}}).status;
  };
  EXPECT_EQ(from("2001:db8:1:2::1"), 200);
  EXPECT_EQ(from("2001:db8:1:2::2"), 200);
  EXPECT_EQ(from("2001:db8:1:2:ffff::3"), 429);
  EXPECT_EQ(from("2001:db8:1:3::1"), 200);
  EXPECT_EQ(from("203.0.113.5"), 200);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
