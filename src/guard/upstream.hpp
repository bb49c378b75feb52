#pragma once
// The guard's one upstream MCP server, reached two ways: Call for the requests the guard reads
// the answer of (tools/list, tools/call), and Proxy for everything else, relayed both ways as
// it arrives.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

struct UpstreamURL {
  std::string scheme;
  std::string host;  // host[:port], as written
  std::string path;
  std::string rawQuery;
};
// Scheme "http" or "https" and a host; nullopt otherwise.
std::optional<UpstreamURL> ParseUpstreamURL(std::string_view text);
// The upstream path joined to the request's with one "/" between them.
std::string JoinPaths(std::string_view a, std::string_view b);

// The reply to the request with this id out of an event stream: the data of the first event
// that is a JSON-RPC object with that id; nullopt while none has come.
class EventStreamReply {
 public:
  explicit EventStreamReply(boost::json::value id) : id_(std::move(id)) {}
  // Feeds bytes of the stream; true once the reply was found.
  bool Feed(std::string_view bytes);
  const std::optional<std::string>& Reply() const { return reply_; }

 private:
  void endEvent();
  boost::json::value id_;
  std::string pending_;
  std::string data_;
  bool hasData_ = false;
  std::optional<std::string> reply_;
};

inline constexpr std::size_t kMaxUpstreamReply = 4 << 20;

class Upstream {
 public:
  // url is the upstream URL exactly as configured.
  explicit Upstream(std::string url);

  // POSTs body to the upstream URL as it is, with the client's MCP session and protocol
  // headers (never its credentials), 30 s at most, and returns the reply to request `id`:
  // the JSON body (cut at 4 MiB), or that reply taken out of an event stream.
  base::Result<std::string> Call(const base::Context& ctx, const std::string& body, const http::Headers& client,
                                 const boost::json::value& id) const;

  // Relays the request (its body already read) and streams the answer back; 502 with an empty
  // body when the upstream cannot be reached, 500 with -32001 when the URL does not parse.
  void Proxy(http::ResponseWriter& w, http::Request& req, const std::string& body) const;

 private:
  std::string url_;
  std::optional<UpstreamURL> parsed_;
  http::Client callClient_;
  http::Client proxyClient_;
};

}  // namespace corvd::guard
