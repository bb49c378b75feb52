/*
 * Carries open descriptors over a Unix socket as SCM_RIGHTS control data riding on a single byte
 * of ordinary data. The sender puts its whole list into one message; the receiver gives each
 * descriptor an owner as it unpacks them. Both sides start again when a signal interrupts the
 * call, and both take one byte moved as the sign of success.
 */
#include "sandbox/pass_descriptors.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvd::sandbox {

namespace {

// What one message may carry (the kernel's own limit).
constexpr size_t kMaxPassed = 253;

}  // namespace

base::Status SendDescriptors(int channel, const std::vector<int>& fds) {
  if (fds.empty() || fds.size() > kMaxPassed) return std::unexpected(base::Error("send descriptors: bad count"));
  char byte = 'd';
  iovec iov{&byte, 1};
  // CMSG_SPACE counts the padding after the data and CMSG_LEN below does not: three descriptors on
  // 64-bit Linux need 32 bytes of buffer but a stated length of 28.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  while ((n = ::sendmsg(channel, &mh, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n != 1) return std::unexpected(base::Error(std::string("send descriptors: ") + std::strerror(errno)));
  return base::Ok();
}

std::vector<base::UniqueFd> ReceiveDescriptors(int channel, size_t max, int flags) {
  char byte = 0;
  iovec iov{&byte, 1};
  // Sized for the fullest message whatever max is, so the kernel does not cut the list short.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(channel, &mh, flags | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  std::vector<base::UniqueFd> out;
  if (n != 1) return out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      // Owned before max is looked at, so a surplus descriptor is closed when this turn ends.
      base::UniqueFd owned(fd);
      if (out.size() < max) out.push_back(std::move(owned));
    }
  }
  return out;
}

}  // namespace corvd::sandbox
