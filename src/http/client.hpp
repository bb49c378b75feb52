#pragma once
// Client: HTTP requests over libcurl, with time-outs, Context cancellation, a body limit,
// streaming reads and Unix-domain socket targets. Redirects are not followed unless asked.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"
#include "http/response.hpp"

namespace corvd::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // The URL's path goes out exactly as written: libcurl resolves no "." or ".." in it. For a
  // caller that decided the path itself and must not have it changed on the way.
  bool pathAsIs = false;
};

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // Total time for a request, body included; 0 for none. Exceeding it fails with DeadlineExceeded.
  std::chrono::milliseconds timeout{0};
  // Fails a transfer during which no byte arrives for this long; 0 for none.
  std::chrono::seconds stallTimeout{0};
  // Do() fails when a response body is larger ("http: response body too large").
  std::size_t maxBodyBytes = 64 << 20;
  // When set, every request goes over this Unix-domain socket (the URL's host only fills Host).
  std::string unixSocketPath;
  bool followRedirects = false;
  int maxRedirects = 10;
  std::string userAgent;  // "" sends none
  // A PEM file of certificate authorities trusted beside the system's own ("" for none).
  std::string extraCAFile;
  // Header lines every request carries after its own (a proxy's "Via").
  Headers headers;
};

// An open response whose body is read as it arrives.
class ResponseStream {
 public:
  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ~ResponseStream();
  int StatusCode() const;
  const Headers& Header() const;
  // The next piece of the body; "" once it has all been read.
  base::Result<std::string> Next();
  // The rest of the body, failing past limit bytes.
  base::Result<std::string> ReadAll(std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

struct ConnectionCache;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  const ClientOptions& Options() const { return options_; }

  // Sends the request and reads the whole response. Transport failures are errors; any HTTP
  // status is a response. Cancelling ctx aborts the request (Canceled / DeadlineExceeded).
  base::Result<Response> Do(const base::Context& ctx, const ClientRequest& req) const;
  // Sends the request and returns once the status and headers have arrived.
  base::Result<std::unique_ptr<ResponseStream>> Open(const base::Context& ctx, const ClientRequest& req) const;
  // Open, then onHead with status and headers (body empty) and onChunk per body piece as it
  // arrives; either returning false stops reading (not an error).
  base::Status Stream(const base::Context& ctx, const ClientRequest& req,
                      const std::function<bool(const Response&)>& onHead,
                      const std::function<bool(std::string_view)>& onChunk) const;

 private:
  ClientOptions options_;
  std::shared_ptr<ConnectionCache> cache_;  // shared by copies of the client
};

}  // namespace corvd::http
