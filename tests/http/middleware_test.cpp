/*
 * Checks two middlewares through a router with no socket: requests come from NewRequest, go
 * through ServeHTTP, and the answers land in a ResponseRecorder. RequestID settles the id that a
 * handler reads with RequestIDOf, and RequestLogger, put in use after it, prints that id in its
 * line.
 */
#include "http/middleware.hpp"

#include <gtest/gtest.h>

#include "http/response_writer.hpp"
#include "http/router.hpp"

using namespace corvd::http;

TEST(Middleware, RequestIDTakesTheHeaderOrMakesOne) {
  Router r;
  r.Use(RequestID());
  r.Get("/x", [](ResponseWriter& w, Request& req) { (void)w.Write(RequestIDOf(req)); });
  auto given = NewRequest("GET", "/x");
  given->headers.Set("X-Request-Id", "abc-1");
  ResponseRecorder rec;
  r.ServeHTTP(rec, *given);
  EXPECT_EQ(rec.body, "abc-1");

  // The request above brought its own id and used up no number, so the first id made here still
  // ends in 000001.
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto req = NewRequest("GET", "/x");
    ResponseRecorder out;
    r.ServeHTTP(out, *req);
    ids.push_back(out.body);
  }
  // "<host>/<random>-<counter>": same prefix, counter moving on.
  ASSERT_NE(ids[0].find('/'), std::string::npos);
  EXPECT_TRUE(ids[0].ends_with("-000001")) << ids[0];
  EXPECT_TRUE(ids[1].ends_with("-000002")) << ids[1];
  // Cutting the six digits leaves the text up to and including the dash, which both ids must
  // share.
  EXPECT_EQ(ids[0].substr(0, ids[0].size() - 6), ids[1].substr(0, ids[1].size() - 6));
}

TEST(Middleware, RequestLoggerWritesOneLinePerRequest) {
  std::vector<std::string> lines;
  Router r;
  r.Use(RequestID());
  r.Use(RequestLogger([&](const std::string& line) { lines.push_back(line); }));
  r.Get("/api/health", [](ResponseWriter& w, Request&) { (void)w.Write("ok\n"); });
  auto req = NewRequest("GET", "/api/health?x=1");
  req->headers.Set("X-Request-Id", "rid");
  req->host = "127.0.0.1:8765";
  req->peer.remoteAddr = "127.0.0.1:5555";
  ResponseRecorder rec;
  r.ServeHTTP(rec, *req);
  // No route matches, yet a line is still logged; its 19B is the length of "404 page not found\n".
  auto missing = NewRequest("POST", "/nope");
  ResponseRecorder rec2;
  r.ServeHTTP(rec2, *missing);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find("[rid] \"GET http://127.0.0.1:8765/api/health?x=1 HTTP/1.1\" from 127.0.0.1:5555 - 200 3B in "),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" - 404 19B in "), std::string::npos) << lines[1];
}
