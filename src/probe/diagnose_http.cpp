// The diagnosis of an HTTP server: one POST of the initialize request; only the status counts.
#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "http/client.hpp"
#include "probe/diagnosis.hpp"

namespace corvd::probe {
namespace {

// Transport failures that mean the service cannot be reached at all. The first five are the
// words of the resolver and socket errors; the others are how the HTTP library says the same.
constexpr std::string_view kUnreachable[] = {
    "connection refused",   "no route to host",           "no such host",           "dial tcp",
    "i/o timeout",          "Couldn't connect to server", "Could not resolve host", "Failed to connect to",
    "Connection timed out", "Connection refused",         "No route to host"};

}  // namespace

DiagnosisResult DiagnoseHTTP(const base::Context& ctx, const std::string& url,
                             const std::map<std::string, std::string>& headers) {
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return {
        "unknown", "Failed to build HTTP request.", "parse " + base::Quote(url) + ": " + parsed.error().message(), {}};
  }
  http::ClientOptions opts;
  opts.connectTimeout = std::chrono::milliseconds(0);  // the caller's deadline is the only limit
  opts.timeout = std::chrono::milliseconds(0);
  opts.followRedirects = true;
  opts.maxBodyBytes = 1 << 20;
  http::Client client(opts);

  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = ProbeRequest();
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  for (const auto& [name, value] : headers) req.headers.Set(name, value);

  // The body is never read beyond its head.
  int status = 0;
  auto st = client.Stream(
      ctx, req,
      [&](const http::Response& head) {
        status = head.status;
        return false;
      },
      [](std::string_view) { return false; });
  if (!st && status == 0) {
    const std::string& msg = st.error().Message();
    for (auto phrase : kUnreachable) {
      if (base::Contains(msg, phrase)) {
        return {"http_unreachable",
                "Cannot reach " + url + ". Check that the service is running and the URL is correct.",
                msg,
                {}};
      }
    }
    return {"unknown", "HTTP request failed.", msg, {}};
  }
  std::string code = "HTTP " + std::to_string(status);
  if (status == 401 || status == 403) {
    return {"http_auth_error",
            "Authentication rejected (HTTP " + std::to_string(status) + "). Update your API key or token in the Vault.",
            code,
            {}};
  }
  if (status < 400) return {"healthy", "Connected successfully.", "", {}};
  return {"unknown", "Server returned HTTP " + std::to_string(status) + ".", code, {}};
}

}  // namespace corvd::probe
