#pragma once
// A local stand-in for an outside HTTP service on 127.0.0.1: each path answers a set status,
// body and headers; requests are counted per path and their headers kept.
#include <zlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"
#include "support/log_lines.hpp"

namespace corvd::testing {

struct FakeAnswer {
  int status = 200;
  std::string body;
};

class FakeHTTP {
 public:
  FakeHTTP() {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      FakeAnswer a{404, "not found"};
      {
        std::lock_guard lk(mu_);
        hits_[r.path]++;
        lastHeaders_[r.path] = {{"Accept", std::string(r.headers.Get("Accept"))},
                                {"User-Agent", std::string(r.headers.Get("User-Agent"))},
                                {"X-GitHub-Api-Version", std::string(r.headers.Get("X-GitHub-Api-Version"))}};
        if (auto it = answers_.find(r.path); it != answers_.end()) a = it->second;
      }
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    });
    auto info = server_->ListenTCP("127.0.0.1", 0);
    origin = "http://" + info->address;
  }
  ~FakeHTTP() { (void)server_->Shutdown(std::chrono::seconds(2)); }

  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[path] = {status, std::move(body)};
  }
  int Hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }
  int TotalHits() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [_, c] : hits_) n += c;
    return n;
  }
  std::map<std::string, std::string> Headers(const std::string& path) {
    std::lock_guard lk(mu_);
    return lastHeaders_[path];
  }

  std::string origin;

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::map<std::string, FakeAnswer> answers_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> lastHeaders_;
};

inline std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace corvd::testing
