/*
 * Bounds how many requests one client may have in progress, answering 429 past the cap. The form
 * of the address picks the path: one with a port relies on the request's peer place, while a bare
 * IP is counted in the shared state as long as the next handler runs. Whatever puts a forwarded
 * address in place must therefore run before this middleware.
 */
#include "guard/client_cap.hpp"

#include "base/log.hpp"
#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

ForwardedClientCap::ForwardedClientCap(std::size_t cap) : st_(std::make_shared<State>()) {
  st_->cap = cap;
}

void ForwardedClientCap::LogRefusal(State& st, const std::string& who) {
  constexpr auto kEvery = std::chrono::minutes(1);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(st.mu);
    auto [it, fresh] = st.logged.try_emplace(who, now);
    if (!fresh && now - it->second < kEvery) return;
    it->second = now;
    // Past 4096 names, those last logged a minute or more ago go. Newer ones stay, so the map can
    // still grow beyond that size.
    if (st.logged.size() > 4096) std::erase_if(st.logged, [&](const auto& e) { return now - e.second >= kEvery; });
  }
  base::log::Printf("corvd guard: {} is over its connection cap of {}; answering 429 (logged once a minute)", who,
                    st.cap);
}

http::Middleware ForwardedClientCap::Middleware() const {
  return [st = st_](http::Handler next) -> http::Handler {
    return [st, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      // A peer's own address keeps its port ("ip:port"); only a forwarded one is a bare IP.
      const std::string client = req.RemoteAddr();
      if (st->cap == 0) return next(w, req);
      if (!ParseIP(client)) {
        if (!req.HoldPeerPlace()) {
          LogRefusal(*st, req.peer.remoteIP);
          w.Header().Set("Connection", "close");
          w.Header().Set("Retry-After", "10");
          WriteJSONRPCError(w, 429, nullptr, kCodeRateLimited, "Corvendal Guard: too many open connections");
          return;
        }
        return next(w, req);
      }
      req.LeavePeerPlace();
      // An IPv6 client counts with the rest of its /64.
      const std::string key = RateKeyOf(client);
      bool admitted = false;
      {
        std::lock_guard lk(st->mu);
        auto& n = st->inFlight[key];
        // The cap isn't 0 here, so a new entry is admitted at once and a refusal leaves no entry
        // at zero behind.
        if (n < st->cap) {
          ++n;
          admitted = true;
        }
      }
      if (!admitted) {
        LogRefusal(*st, client);
        w.Header().Set("Retry-After", "10");
        WriteJSONRPCError(w, 429, nullptr, kCodeRateLimited, "Corvendal Guard: too many open connections");
        return;
      }
      // Gives the count back whether next returns or throws, and drops an entry that reaches zero.
      // It refers to key, which is declared earlier and so outlives it.
      struct Release {
        State& st;
        const std::string& key;
        ~Release() {
          std::lock_guard lk(st.mu);
          if (auto it = st.inFlight.find(key); it != st.inFlight.end() && --it->second == 0) st.inFlight.erase(it);
        }
      } release{*st, key};
      next(w, req);
    };
  };
}

}  // namespace corvd::guard
