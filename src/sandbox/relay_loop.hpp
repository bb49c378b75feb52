#pragma once
// The copying of the door's relay and of the forwarder inside the sandbox: one thread, one epoll
// loop, for every connection. A connection costs two descriptors and two small buffers, not a
// thread (with its stack and, in glibc, a malloc arena of its own), so a new connection through
// the door costs about what one straight to the daemon does.
#include <sys/socket.h>

#include <cstddef>
#include <vector>

namespace corvd::sandbox {

// Where the connections accepted on one listener go.
struct RelayTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct RelayListener {
  int fd = -1;  // listening, its connections copied to target
  RelayTarget target;
};

// Accepts on every listener and copies both ways between each connection and a new one to its
// listener's target, until both directions have ended (an end passed on as a shutdown of the
// other side's writing; an error ends both). A target whose queue is full is tried again until it
// takes the connection, as a blocking connect would wait. At most maxConnections are relayed at
// once; the others wait in the listeners' queues. Returns only when the loop cannot go on.
void RunRelayLoop(const std::vector<RelayListener>& listeners, size_t maxConnections);

// Raises this process's soft limit of open descriptors towards the hard one (to most at the
// highest, never lowering it) and returns the limit now. Each relayed or waiting connection
// holds two descriptors.
size_t RaiseDescriptorLimit(size_t most = 65536);
// The most connections this process can relay with the descriptors it may open (after raising
// its limit).
size_t RelayCapacity();

}  // namespace corvd::sandbox
