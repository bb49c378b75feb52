#pragma once
// Forwarding of the team administration and member routes to the organisation's team API.
#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "server/handler.hpp"

namespace corvd::server::team {

// A reply writer that remembers the status it passed on (200 when the body went out without one).
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (!wrote_) status_ = status;
    wrote_ = true;
    inner_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    wrote_ = true;
    return inner_.Write(data);
  }
  base::Status Flush() override { return inner_.Flush(); }
  int StatusCode() const override { return inner_.StatusCode(); }
  std::size_t BytesWritten() const override { return inner_.BytesWritten(); }
  int Status() const { return status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
  bool wrote_ = false;
};

enum class Role { Admin, Member };

// Forwards the request to "/api/" + path of the organisation's team API with the stored JWT:
// 401 {"error":"not_connected"} without one, 403 {"error":"forbidden"} for an administrative
// route whose member is not an administrator, else the team service's reply (502
// {"error":"worker_unreachable"} when it cannot be reached). body is what is forwarded.
void ProxyRequest(const Ctx& c, http::ResponseWriter& w, std::string_view org, const std::string& path, Role role,
                  const std::string& body);

}  // namespace corvd::server::team
