#include "gateway/arrival.hpp"

#include <array>

namespace corvd::gateway {

namespace {

const int kArrivalKey = 0;

// Headers a proxy adds: itself, or the client it relays for.
constexpr std::array<std::string_view, 7> kProxyHeaders = {
    "Via", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Real-IP", "True-Client-IP", "CF-Connecting-IP"};

}  // namespace

Arrival ArrivalOf(const http::Request& req) {
  for (auto h : kProxyHeaders)
    if (req.headers.Has(h)) return Arrival::Remote;
  return Arrival::Local;
}

base::Context WithArrival(const base::Context& ctx, Arrival arrival) {
  return ctx.WithValue(&kArrivalKey, arrival);
}

Arrival ArrivalFromContext(const base::Context& ctx) {
  const auto* arrival = ctx.Value<Arrival>(&kArrivalKey);
  return arrival ? *arrival : Arrival::Local;
}

std::string_view ArrivalName(Arrival arrival) {
  return arrival == Arrival::Remote ? "remote" : "local";
}

}  // namespace corvd::gateway
