#pragma once
// OpenSSL's queue of errors of the calling thread, read for messages. Each call empties the
// queue, so a later failure never reports an earlier one's cause.
#include <string>
#include <string_view>

namespace corvd::base {

// Every queued error, joined with "; "; fallback when none is queued.
std::string TakeOpenSslErrors(std::string_view fallback);
// The first queued error (the rest are dropped); empty when none is queued.
std::string TakeOpenSslError();

}  // namespace corvd::base
