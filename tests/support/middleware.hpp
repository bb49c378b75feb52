#pragma once
// Runs one middleware in front of a handler that answers 200, and tells what came out.
#include <string>

#include "http/middleware.hpp"
#include "http/response_writer.hpp"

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

}  // namespace corvd::testing
