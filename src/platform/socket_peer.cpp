#include "platform/socket_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/fd.hpp"

namespace corvd::platform {

namespace {

// The address as /proc/net/tcp{,6} prints it: each 32-bit word of the raw address in %08X.
std::optional<std::string> ProcHex(const std::string& ip, bool asV6) {
  unsigned char bytes[16] = {};
  std::string out;
  if (!asV6) {
    if (inet_pton(AF_INET, ip.c_str(), bytes) != 1) return std::nullopt;
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    return std::string(buf);
  }
  if (inet_pton(AF_INET6, ip.c_str(), bytes) != 1) {
    // An IPv4 peer as seen by a dual-stack socket: ::ffff:a.b.c.d.
    unsigned char v4[4];
    if (inet_pton(AF_INET, ip.c_str(), v4) != 1) return std::nullopt;
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes + 12, v4, 4);
  }
  for (int i = 0; i < 4; ++i) {
    uint32_t word;
    std::memcpy(&word, bytes + std::ptrdiff_t{4} * i, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  return out;
}

std::string Endpoint(const std::string& hex, uint16_t port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return hex + buf;
}

std::optional<SocketRow> FindRow(const char* file, const std::string& local, const std::string& remote) {
  for (const auto& r : ReadProcNetTCP(file))
    if (r.local == local && r.remote == remote) return SocketRow{r.uid, r.inode};
  return std::nullopt;
}

// An address in the form sock_diag wants it (network order, IPv4 in the first word); an
// IPv4-mapped IPv6 address is taken as the IPv4 address it maps.
std::optional<std::pair<int, std::array<uint32_t, 4>>> DiagAddress(const std::string& ip) {
  std::array<uint32_t, 4> out{};
  in_addr v4{};
  std::string_view text = ip;
  if (text.starts_with("::ffff:") && text.find('.') != std::string_view::npos) text.remove_prefix(7);
  if (inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1) {
    out[0] = v4.s_addr;
    return std::make_pair(AF_INET, out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(out.data(), &v6, sizeof v6);
  return std::make_pair(AF_INET6, out);
}

// The TCP socket whose local end is (local, localPort) and remote end (remote, remotePort),
// asked of the kernel over sock_diag; nullopt when it cannot tell.
std::optional<SocketRow> DiagLookup(const std::string& local, uint16_t localPort, const std::string& remote,
                                    uint16_t remotePort) {
  auto l = DiagAddress(local), r = DiagAddress(remote);
  if (!l || !r || l->first != r->first) return std::nullopt;
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.Valid()) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(l->first);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(localPort);
  msg.req.id.idiag_dport = htons(remotePort);
  std::memcpy(msg.req.id.idiag_src, l->second.data(), sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, r->second.data(), sizeof msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return SocketRow{d->idiag_uid, d->idiag_inode};
}

std::string NamespaceOf(const std::string& procEntry) {
  char buf[64];
  ssize_t n = ::readlink((procEntry + "/ns/pid").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<ProcNetRow> ReadProcNetTCP(const std::string& path) {
  std::vector<ProcNetRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<std::string> f;
    std::string tok;
    // sl, local, remote, state, tx:rx, tr:when, retrnsmt, uid, timeout, inode
    while (f.size() < 10 && ss >> tok) f.push_back(tok);
    if (f.size() < 10) continue;
    rows.push_back({f[1], f[2], f[3], static_cast<uint32_t>(std::strtoul(f[7].c_str(), nullptr, 10)),
                    std::strtoull(f[9].c_str(), nullptr, 10)});
  }
  return rows;
}

std::optional<SocketRow> TCPPeerSocket(const std::string& ip, uint16_t port, const std::string& peerIP,
                                       uint16_t peerPort) {
  // The kernel finds the one socket at once; the tables are read through only where it cannot
  // answer (they hold every socket of the machine, time-wait ones included).
  if (auto row = DiagLookup(peerIP, peerPort, ip, port)) return row;
  // The peer's socket has the peer's endpoint as its local address and ours as its remote one.
  bool v6 = ip.find(':') != std::string::npos || peerIP.find(':') != std::string::npos;
  if (!v6) {
    auto l = ProcHex(peerIP, false), r = ProcHex(ip, false);
    if (l && r) {
      if (auto row = FindRow("/proc/net/tcp", Endpoint(*l, peerPort), Endpoint(*r, port))) return row;
    }
  }
  auto l = ProcHex(peerIP, true), r = ProcHex(ip, true);
  if (!l || !r) return std::nullopt;
  return FindRow("/proc/net/tcp6", Endpoint(*l, peerPort), Endpoint(*r, port));
}

namespace {

// True when the descriptor table open as dir holds the socket.
bool TableHolds(DIR* fds, std::string_view want) {
  while (dirent* f = ::readdir(fds)) {
    char buf[64];
    ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, buf, sizeof buf - 1);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == want) return true;
  }
  return false;
}

bool FolderHolds(const std::string& fdDir, std::string_view want) {
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return false;
  const bool held = TableHolds(fds, want);
  ::closedir(fds);
  return held;
}

// A thread's table is the process's unless it was made without sharing it; kcmp tells, and a
// thread it cannot compare is read all the same.
bool SharesTable(int pid, int tid) {
  return ::syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0) == 0;
}

}  // namespace

bool HoldsSocket(int pid, uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  const std::string proc = "/proc/" + std::to_string(pid);
  if (FolderHolds(proc + "/fd", want)) return true;
  // A thread made without CLONE_FILES has a table of its own that /proc/<pid>/fd does not show.
  DIR* tasks = ::opendir((proc + "/task").c_str());
  if (!tasks) return false;
  bool held = false;
  while (dirent* t = ::readdir(tasks)) {
    const int tid = std::atoi(t->d_name);
    if (tid <= 0 || tid == pid || SharesTable(pid, tid)) continue;
    if (FolderHolds(proc + "/task/" + t->d_name + "/fd", want)) {
      held = true;
      break;
    }
  }
  ::closedir(tasks);
  return held;
}

std::vector<int> ProcessesHoldingSocket(uint64_t inode) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid > 0 && HoldsSocket(pid, inode)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::vector<int> ProcessTree(int root) {
  std::vector<int> out;
  if (root <= 0) return out;
  std::vector<int> todo = {root};
  while (!todo.empty() && out.size() < 65536) {
    const int pid = todo.back();
    todo.pop_back();
    out.push_back(pid);
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(taskDir.c_str());
    if (!tasks) continue;
    while (dirent* t = ::readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      std::ifstream in(taskDir + "/" + t->d_name + "/children");
      int child = 0;
      while (in >> child)
        if (child > 0) todo.push_back(child);
    }
    ::closedir(tasks);
  }
  return out;
}

std::string PIDNamespaceOf(int pid) {
  if (pid <= 0) return {};
  return NamespaceOf("/proc/" + std::to_string(pid));
}

bool IsLoopbackIP(const std::string& ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

}  // namespace corvd::platform
