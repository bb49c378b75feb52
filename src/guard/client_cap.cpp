#include "guard/client_cap.hpp"

#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

ForwardedClientCap::ForwardedClientCap(std::size_t cap) : st_(std::make_shared<State>()) {
  st_->cap = cap;
}

http::Middleware ForwardedClientCap::Middleware() const {
  return [st = st_](http::Handler next) -> http::Handler {
    return [st, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      // A peer's own address keeps its port ("ip:port"); only a forwarded one is a bare IP.
      const std::string client = req.RemoteAddr();
      if (st->cap == 0) return next(w, req);
      if (!ParseIP(client)) {
        if (!req.HoldPeerPlace()) {
          w.Header().Set("Connection", "close");
          w.Header().Set("Retry-After", "10");
          WriteJSONRPCError(w, 429, nullptr, kCodeRateLimited, "Corvendal Guard: too many open connections");
          return;
        }
        return next(w, req);
      }
      req.LeavePeerPlace();
      bool admitted = false;
      {
        std::lock_guard lk(st->mu);
        auto& n = st->inFlight[client];
        if (n < st->cap) {
          ++n;
          admitted = true;
        }
      }
      if (!admitted) {
        w.Header().Set("Retry-After", "10");
        WriteJSONRPCError(w, 429, nullptr, kCodeRateLimited, "Corvendal Guard: too many open connections");
        return;
      }
      struct Release {
        State& st;
        const std::string& client;
        ~Release() {
          std::lock_guard lk(st.mu);
          if (auto it = st.inFlight.find(client); it != st.inFlight.end() && --it->second == 0) st.inFlight.erase(it);
        }
      } release{*st, client};
      next(w, req);
    };
  };
}

}  // namespace corvd::guard
