#pragma once
// The copying of the door's relay and of the forwarder inside the sandbox: one thread, one epoll
// loop, for every connection. A connection costs two descriptors and a small record, not a
// thread (with its stack and, in glibc, a malloc arena of its own), so a new connection through
// the door costs about what one straight to the daemon does.
//
// What the loop holds is bounded whatever its connections carry: it copies a step only as far as
// the other side takes it at once (the step is peeked, written, then taken off as far as it was
// written), so what one side does not drain stays unread in the kernel's queue of the other, and
// that side's writer is held back there as it would be on a direct connection. The relay's memory
// is one buffer of kRelayStep bytes and a record of about 150 bytes per connection; a session's
// relay takes at most RelayCapacity() connections at once.
#include <sys/socket.h>

#include <cstddef>
#include <vector>

namespace corvd::sandbox {

// The most bytes one copy step moves.
inline constexpr size_t kRelayStep = size_t{64} * 1024;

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
// other side's writing; an error ends both). When the target's queue is full, the connections
// wait their turn in order: only the first tries again, at a pace that slows to one attempt every
// 20 ms, and the others cost nothing until it is through, as blocking connects would sleep. At
// most maxConnections are relayed at once; the others wait in the listeners' queues. Returns only
// when the loop cannot go on.
void RunRelayLoop(const std::vector<RelayListener>& listeners, size_t maxConnections);

// Raises this process's soft limit of open descriptors towards the hard one (to most at the
// highest, never lowering it) and returns the limit now. Each relayed or waiting connection
// holds two descriptors.
size_t RaiseDescriptorLimit(size_t most = 65536);
// The most connections this process can relay with the descriptors it may open (after raising
// its limit).
size_t RelayCapacity();

}  // namespace corvd::sandbox
