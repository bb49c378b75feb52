#pragma once
// General middlewares.
#include <functional>
#include <string>

#include "http/request.hpp"

namespace corvd::http {

// The request value key under which RequestID stores the id (a std::string).
inline constexpr const char* kRequestIDKey = "http.request_id";

// Gives each request an id: its "X-Request-Id" header when sent, else "<host>/<random>-<counter>".
// Read it with RequestIDOf(req).
Middleware RequestID();
std::string RequestIDOf(const Request& req);

// One line per request after it is served: date and time, request id, method, URL, protocol,
// remote address, status, bytes written and duration. sink receives the line (no newline).
Middleware RequestLogger(std::function<void(const std::string&)> sink);

}  // namespace corvd::http
