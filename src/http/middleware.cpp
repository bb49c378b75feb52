/*
 * Builds middleware that wraps a handler in another: RequestID stores an id on the request before
 * calling next, and RequestLogger calls next first, then hands one line to its sink. The id
 * travels in the request's value under kRequestIDKey. The logger reads it only after next returns,
 * so it finds the id whichever of the two wraps the other.
 */
#include "http/middleware.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <random>

#include "http/response_writer.hpp"

namespace corvd::http {

namespace {

std::string RequestIDPrefix() {
  // Zero-filled and passed one byte short, so the name stays terminated even when cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string random;
  for (int i = 0; i < 10; ++i) random += alphabet[rd() % 62];
  return fmt::format("{}/{}", host, random);
}

}  // namespace

Middleware RequestID() {
  auto prefix = std::make_shared<const std::string>(RequestIDPrefix());
  // Shared by every handler this middleware wraps, so their numbers never collide; atomic because
  // requests may run at once.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  return [prefix, counter](Handler next) -> Handler {
    return [prefix, counter, next = std::move(next)](ResponseWriter& w, Request& req) {
      std::string id(req.headers.Get("X-Request-Id"));
      // An id sent by the client is kept. Otherwise the first number gives "-000001" after the
      // prefix, and numbers past 999999 simply grow wider.
      if (id.empty()) id = fmt::format("{}-{:06d}", *prefix, ++*counter);
      req.SetValue(kRequestIDKey, std::move(id));
      next(w, req);
    };
  };
}

std::string RequestIDOf(const Request& req) {
  const auto* id = req.Value<std::string>(kRequestIDKey);
  return id ? *id : std::string();
}

Middleware RequestLogger(std::function<void(const std::string&)> sink) {
  return [sink = std::move(sink)](Handler next) -> Handler {
    return [sink, next = std::move(next)](ResponseWriter& w, Request& req) {
      // The steady clock measures the duration, unaffected by clock changes; the wall clock gives
      // the line its start time.
      auto start = std::chrono::steady_clock::now();
      std::time_t now = std::time(nullptr);
      next(w, req);
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
      std::string id = RequestIDOf(req);
      std::string host = req.host.empty() ? std::string("localhost") : req.host;
      // A status still 0 once the handler returns is logged as 200.
      int status = w.StatusCode() == 0 ? 200 : w.StatusCode();
      sink(fmt::format("{} {}\"{} http://{}{} {}\" from {} - {} {}B in {}µs", stamp,
                       id.empty() ? std::string() : "[" + id + "] ", req.method, host, req.target, req.proto,
                       req.RemoteAddr(), status, w.BytesWritten(), took.count()));
    };
  };
}

}  // namespace corvd::http
