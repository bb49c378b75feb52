#pragma once
// Requests an attacker would send to any HTTP server of ours, and a check that each gets an
// answer or a closed connection while the server goes on answering ordinary requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvd::testing {

struct HostileRequest {
  std::string name;
  std::string bytes;
  // Acceptable status codes; a closed connection without an answer is acceptable when
  // mayClose is set (or when no status is listed).
  std::vector<int> statuses;
  bool mayClose = false;
};

// The table. wsPath is a route that accepts WebSockets ("" when the server has none: the
// frame then goes to an ordinary route and is answered as whatever it parses as). host is the
// name every request carries (a server that checks it answers others 403 before anything).
inline std::vector<HostileRequest> HostileRequests(const std::string& path, const std::string& bodyPath,
                                                   const std::string& wsPath, const std::string& host = "x") {
  std::vector<HostileRequest> t;
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  const std::string post = "POST " + bodyPath + " HTTP/1.1\r\nHost: " + host + "\r\n";
  t.push_back({"field value past 64 KiB", get + "X-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", {431}});
  t.push_back({"field name past 64 KiB", get + std::string(70 << 10, 'N') + ": v\r\n\r\n", {431}});
  {
    std::string many = get;
    for (int i = 0; i < 1000; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    t.push_back({"1,000 fields of 1 KB", many + "\r\n", {431}});
  }
  t.push_back({"200 KiB request target",
               "GET /" + std::string(200 << 10, 'a') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
               {414}});
  t.push_back({"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", {400}, true});
  t.push_back({"chunk size overflow",
               post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
               {400, 413},
               true});
  // Chunked framing is bounded: a chunk-size line with its extensions to 4 KiB, trailers to the
  // header limit, the data to the route's body limit.
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  t.push_back({"chunk size line past 4 KiB",
               chunked + "5;e=" + std::string(64 << 10, 'x') + "\r\nhello\r\n0\r\n\r\n",
               {400},
               true});
  t.push_back({"chunk size line without an end", chunked + "5;e=" + std::string(1 << 20, 'x'), {400}, true});
  t.push_back({"chunk trailers past the header limit",
               chunked + "5\r\nhello\r\n0\r\nX-T: " + std::string(100 << 10, 'v') + "\r\n\r\n",
               {400},
               true});
  {
    std::string body = chunked;
    for (int i = 0; i < 5; ++i) body += "100000\r\n" + std::string(1 << 20, 'd') + "\r\n";
    t.push_back({"chunk data past the body limit", body + "0\r\n\r\n", {413}, true});
  }
  t.push_back({"content length past 64 bits", post + "Content-Length: 184467440737095516160\r\n\r\nhello", {400}});
  t.push_back({"NUL in a header", get + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", {400}});
  t.push_back({"bare CR in a header", get + "X-A: a\rb\r\n\r\n", {400}});
  t.push_back({"TLS hello on the plain port",
               std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(160, '\x01'),
               {400},
               true});
  const std::string ws = wsPath.empty() ? path : wsPath;
  const std::string upgrade = "GET " + ws + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\n";
  t.push_back(
      {"WebSocket key of 64 KiB", upgrade + "Sec-WebSocket-Key: " + std::string(64 << 10, 'A') + "\r\n\r\n", {431}});
  // A masked binary frame whose 64-bit length has the top bit set, then one just under it.
  std::string frame("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14);
  std::string frame2("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x01\x02\x03\x04", 14);
  t.push_back({"frame claiming 2^63 bytes",
               upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + frame + frame2,
               {101, 200, 400, 404, 405, 426},
               true});
  return t;
}

// A connection to 127.0.0.1:port that sends bytes and reads what comes back until the peer
// closes or the time is up.
inline std::string SendRaw(uint16_t port, const std::string& bytes, bool& closed,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
  closed = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    closed = true;
    return got;
  }
  // The server may answer and close before it has read everything: a failed send is fine.
  std::size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (off < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// The status of the first answer in got; 0 when there is none.
inline int FirstStatus(const std::string& got) {
  if (got.rfind("HTTP/1.", 0) != 0 || got.size() < 12) return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

// Sends every request of the table; each must be answered with one of its statuses or end in
// a closed connection, and afterwards an ordinary request must be answered with okStatus.
inline void CheckHostileRequests(uint16_t port, const std::vector<HostileRequest>& table, const std::string& ordinary,
                                 int okStatus) {
  for (const auto& h : table) {
    SCOPED_TRACE(h.name);
    bool closed = false;
    std::string got = SendRaw(port, h.bytes, closed);
    int status = FirstStatus(got);
    if (status == 0) {
      EXPECT_TRUE(closed && (h.mayClose || h.statuses.empty())) << "no answer; got " << got.substr(0, 200);
    } else {
      bool listed = false;
      for (int s : h.statuses) listed = listed || s == status;
      EXPECT_TRUE(listed) << "status " << status << ": " << got.substr(0, 200);
      if (status >= 400) {
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << got.substr(0, 300);
      }
    }
    bool okClosed = false;
    std::string ok = SendRaw(port, ordinary, okClosed);
    EXPECT_EQ(FirstStatus(ok), okStatus) << "after " << h.name << ": " << ok.substr(0, 200);
  }
}

}  // namespace corvd::testing
