#pragma once
// Descriptors handed between the launcher and the sandbox's processes over a Unix socket: one
// message of one byte carrying them.
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::sandbox {

// Sends fds in one message on channel; an error naming errno when it did not go.
base::Status SendDescriptors(int channel, const std::vector<int>& fds);

// Takes one message from channel (flags as recvmsg's, MSG_DONTWAIT say) and returns up to max of
// the descriptors it carried, close-on-exec; the others are closed. None when no message came.
std::vector<base::UniqueFd> ReceiveDescriptors(int channel, size_t max, int flags = 0);

}  // namespace corvd::sandbox
