// What an agent inside `corvd exec` does to crowd its session's door, as a small program the tests
// run there:
//   websockets SOCKET COUNT OUT UNTIL      open COUNT WebSockets of the activity feed at SOCKET, one
//                                         after another; OUT gets a line per status of the answers:
//                                         the status, how many, and the first refusal's text; then
//                                         hold them until the file UNTIL exists (two minutes at most)
//   calls SOCKET COUNT BYTES OPENED OUT   open COUNT connections at SOCKET and start on each a
//                                         governance check whose body is BYTES long, sending what
//                                         each takes at once; make the file OPENED; then send every
//                                         request whole and read its answer; OUT gets a line per
//                                         status (the status and how many), 0 for no answer
//   waiters PATH COUNT WAITING ACCEPT OUT listen at PATH and take nothing while COUNT threads each
//                                         connect to it on a blocking socket; make the file WAITING;
//                                         once the file ACCEPT exists take every connection; OUT
//                                         gets "connected N"
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void Write(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

int Status(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}

// An answer's head and, unless it switches protocols, its body (by its Content-Length).
std::string ReadAnswer(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char c;
  while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got += c;
  if (Status(got) == 101) return got;
  const auto at = got.find("Content-Length: ");
  size_t left = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
  char buf[4096];
  while (left > 0) {
    const ssize_t n = ::recv(fd, buf, std::min(left, sizeof buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
  }
  return got;
}

std::string Counted(const std::map<int, int>& n, const std::map<int, std::string>& text = {}) {
  std::string out;
  for (const auto& [status, count] : n) {
    out += std::to_string(status) + " " + std::to_string(count);
    if (auto t = text.find(status); t != text.end()) out += " " + t->second;
    out += "\n";
  }
  return out;
}

int WebSockets(const std::vector<std::string>& a) {
  const int count = std::atoi(a[2].c_str());
  const std::string upgrade =
      "GET /api/ws/activity HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<int> held;
  std::map<int, int> n;
  std::map<int, std::string> refusal;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(a[1]);
    std::string answer;
    if (fd >= 0 && ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(upgrade.size()))
      answer = ReadAnswer(fd);
    const int status = Status(answer);
    ++n[status];
    if (status == 101) {
      held.push_back(fd);
      continue;
    }
    const auto body = answer.find("\r\n\r\n");
    if (body != std::string::npos && !refusal.contains(status))
      refusal[status] = answer.substr(body + 4, answer.find('\n', body + 4) - body - 4);
    if (fd >= 0) ::close(fd);
  }
  Write(a[3], Counted(n, refusal));
  for (int i = 0; i < 2400 && ::access(a[4].c_str(), F_OK) != 0; ++i) ::usleep(50000);
  return 0;
}

struct Call {
  int fd = -1;
  size_t sent = 0;
  std::string got;
  bool done = false;
};

// Sends what the socket takes of the request now; false when the connection failed.
bool SendSome(Call& c, const std::string& request) {
  while (c.sent < request.size()) {
    const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

int Calls(const std::vector<std::string>& a) {
  const int count = std::atoi(a[2].c_str());
  std::string body = R"({"tool_name":"bash","arguments":"{\"command\":\"ls\"}","ruleset_id":"corvd-personal"})";
  body.resize(std::max<size_t>(body.size(), std::strtoul(a[3].c_str(), nullptr, 10)), ' ');
  const std::string request =
      "POST /api/tools-governance/check HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<Call> calls(static_cast<size_t>(count));
  for (auto& c : calls) {
    c.fd = Connect(a[1]);
    if (c.fd < 0 || ::fcntl(c.fd, F_SETFL, O_NONBLOCK) != 0) c.done = true;
    // A refusal may come before the whole body went: its answer is still read.
    if (!c.done && !SendSome(c, request)) c.sent = request.size();
  }
  Write(a[4], "");
  std::map<int, int> n;
  const auto until = Clock::now() + std::chrono::minutes(3);
  for (size_t open = calls.size(); open > 0 && Clock::now() < until;) {
    std::vector<pollfd> p;
    std::vector<Call*> whose;
    open = 0;
    for (auto& c : calls) {
      if (c.done) continue;
      ++open;
      p.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < request.size() ? POLLOUT : 0)), 0});
      whose.push_back(&c);
    }
    if (open == 0 || ::poll(p.data(), p.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      Call& c = *whose[i];
      if ((p[i].revents & POLLOUT) && !SendSome(c, request)) c.sent = request.size();
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got > 0)
        c.got.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EAGAIN)
        c.done = true;
    }
  }
  for (auto& c : calls) ++n[Status(c.got)];
  Write(a[5], Counted(n));
  return 0;
}

struct Waiter {
  const std::string* path;
  std::atomic<int>* connected;
};

void* WaitToConnect(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  const int fd = Connect(*w->path);
  if (fd >= 0) ++*w->connected;
  return reinterpret_cast<void*>(static_cast<intptr_t>(fd));
}

int Waiters(const std::vector<std::string>& a) {
  const std::string& path = a[1];
  const int count = std::atoi(a[2].c_str());
  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 64) != 0) return 1;
  std::atomic<int> connected{0};
  Waiter w{&path, &connected};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  std::vector<pthread_t> threads;
  for (int i = 0; i < count; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, WaitToConnect, &w) == 0) threads.push_back(t);
  }
  // Those past the queue are in their connects by now.
  ::usleep(500000);
  Write(a[3], std::to_string(connected.load()) + " through at once\n");
  for (int i = 0; i < 2400 && ::access(a[4].c_str(), F_OK) != 0; ++i) ::usleep(50000);
  std::vector<int> taken;
  const auto until = Clock::now() + std::chrono::minutes(1);
  while (static_cast<int>(taken.size()) < count && Clock::now() < until) {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) taken.push_back(c);
  }
  for (pthread_t t : threads) {
    void* fd = nullptr;
    pthread_join(t, &fd);
    if (reinterpret_cast<intptr_t>(fd) >= 0) ::close(static_cast<int>(reinterpret_cast<intptr_t>(fd)));
  }
  Write(a[5], "connected " + std::to_string(connected.load()) + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Thousands of connections: as many descriptors as the hard limit allows.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (a.size() == 5 && a[0] == "websockets") return WebSockets(a);
  if (a.size() == 6 && a[0] == "calls") return Calls(a);
  if (a.size() == 6 && a[0] == "waiters") return Waiters(a);
  std::fprintf(stderr, "exec_crowd: bad arguments\n");
  return 2;
}
