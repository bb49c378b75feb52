/*
 * Tells from a request's headers whether it came through a proxy, and carries the answer along in
 * a context. RemoteHeaderOf makes the test that ArrivalOf and WithArrivalOf build on, and the two
 * FromContext readers fall back to Local and an empty name.
 */
#include "gateway/arrival.hpp"

#include <array>

namespace corvd::gateway {

namespace {

// The keys are told apart by address, so each needs its own object and their equal values do not
// matter.
const int kArrivalKey = 0;
const int kRemoteHeaderKey = 0;

// Headers a proxy adds: itself, or the client it relays for.
constexpr std::array<std::string_view, 7> kProxyHeaders = {
    "Via", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Real-IP", "True-Client-IP", "CF-Connecting-IP"};

}  // namespace

std::string_view RemoteHeaderOf(const http::Request& req) {
  // List order decides, not request order: with both X-Real-IP and Via present, "Via" is reported.
  for (auto h : kProxyHeaders)
    if (req.headers.Has(h)) return h;
  return {};
}

Arrival ArrivalOf(const http::Request& req) {
  return RemoteHeaderOf(req).empty() ? Arrival::Local : Arrival::Remote;
}

base::Context WithArrival(const base::Context& ctx, Arrival arrival) {
  return ctx.WithValue(&kArrivalKey, arrival);
}

Arrival ArrivalFromContext(const base::Context& ctx) {
  const auto* arrival = ctx.Value<Arrival>(&kArrivalKey);
  return arrival ? *arrival : Arrival::Local;
}

base::Context WithArrivalOf(const base::Context& ctx, const http::Request& req) {
  // The view is of the list above, which outlives every context.
  const std::string_view header = RemoteHeaderOf(req);
  return WithArrival(ctx, header.empty() ? Arrival::Local : Arrival::Remote).WithValue(&kRemoteHeaderKey, header);
}

std::string_view RemoteHeaderFromContext(const base::Context& ctx) {
  const auto* header = ctx.Value<std::string_view>(&kRemoteHeaderKey);
  return header ? *header : std::string_view();
}

std::string_view ArrivalName(Arrival arrival) {
  return arrival == Arrival::Remote ? "remote" : "local";
}

}  // namespace corvd::gateway
