#include "platform/socket_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"

using namespace corvd;

namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// The peer of an accepted loopback connection is found with our uid and the inode of the
// client's own socket, as the kernel reports it.
TEST(SocketPeer, FindsThePeerSocketOfALoopbackConnection) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  const uint16_t port = LocalPort(listener.Get());
  a.sin_port = htons(port);
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::UniqueFd accepted(::accept(listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.Valid());

  struct stat st {};
  ASSERT_EQ(::fstat(client.Get(), &st), 0);
  const uint16_t clientPort = LocalPort(client.Get());
  for (const char* peerIP : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    auto row = platform::TCPPeerSocket("127.0.0.1", port, peerIP, clientPort);
    ASSERT_TRUE(row) << peerIP;
    EXPECT_EQ(row->uid, ::getuid()) << peerIP;
    EXPECT_EQ(row->inode, st.st_ino) << peerIP;
  }
  EXPECT_FALSE(platform::TCPPeerSocket("127.0.0.1", port, "127.0.0.1", static_cast<uint16_t>(clientPort + 1)));
}
