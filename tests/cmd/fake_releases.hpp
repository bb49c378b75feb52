#pragma once
// A local stand-in for the release API: answers the latest-release path with a set status and
// body, optionally after a delay (cut short when the client goes away).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/reply.hpp"
#include "http/server.hpp"

namespace corvd::testing {

struct FakeReleases {
  std::atomic<int> requests{0};
  int status = 200;
  std::string body = R"({"tag_name":"v1.2.0","name":"x"})";
  std::chrono::milliseconds delay{0};
  std::unique_ptr<http::Server> server;
  std::string endpoint;

  FakeReleases() {
    server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      ++requests;
      EXPECT_EQ(r.path, "/repos/marrowind/quillmere/releases/latest");
      if (delay.count() > 0) r.Context().WaitFor(delay);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
    auto info = server->ListenTCP("127.0.0.1", 0);
    endpoint = "http://" + info->address + "/repos/marrowind/quillmere/releases/latest";
  }
  ~FakeReleases() { (void)server->Shutdown(std::chrono::seconds(2)); }
};

}  // namespace corvd::testing
