#pragma once
// Runs one middleware in front of a handler that answers 200, or one request through a whole
// router, and tells what came out.
#include <gtest/gtest.h>

#include <string>

#include "http/middleware.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"

namespace corvd::testing {

struct Served {
  int status = 0;
  std::string body;
  bool reached = false;  // the handler behind the middleware ran
};

inline Served Serve(const http::Middleware& mw, http::Request req) {
  Served s;
  http::ResponseRecorder w;
  auto h = mw([&](http::ResponseWriter& rw, http::Request&) {
    s.reached = true;
    rw.WriteHeader(200);
  });
  h(w, req);
  s.status = w.status;
  s.body = w.body;
  return s;
}

// One request through the router as a local caller sends it (Host "localhost", a loopback peer);
// a handler that wrote no status answered 200.
inline Served Serve(http::Router& router, const std::string& method, const std::string& target, std::string body = {}) {
  Served s;
  auto req = http::NewRequest(method, target, std::move(body));
  EXPECT_TRUE(req) << method << " " << target;
  if (!req) return s;
  req->host = "localhost";
  req->peer.remoteAddr = "127.0.0.1:1";
  http::ResponseRecorder w;
  router.ServeHTTP(w, *req);
  s.reached = true;
  s.status = w.status == 0 ? 200 : w.status;
  s.body = w.body;
  return s;
}

}  // namespace corvd::testing
