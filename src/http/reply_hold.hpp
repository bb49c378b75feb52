#pragma once
// What a handler holds for its reply before it writes it (a reply read whole from another
// server, to be looked at or changed first) counts against the server's reply budget
// (ServerOptions::replyBudget) with the replies that wait for slow clients.
#include <cstddef>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::http {

// Counts bytes more for the reply of the request whose context this is (one derived from it
// alike), until the request ends. Past the budget the stalest waiting replies are cut off and
// their room waited for a few seconds at most; fails (Unavailable) when it does not come. Does
// nothing without a budget, or for a context of no served request.
base::Status HoldReplyBytes(const base::Context& ctx, std::size_t bytes);

}  // namespace corvd::http
