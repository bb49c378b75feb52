#pragma once
// Gate identity assertions: an upstream that announces "_zaza" in its initialize answer and
// is reached over a public address gets, on every request, a fresh short-lived token signed
// with the gate identity key ("X-ZAZA-Identity"), which it can check against the key set the
// daemon publishes.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/request_sender.hpp"
#include "mcp/types.hpp"

namespace corvd::identity {
class CGPKeyStore;
}

namespace corvd::team {

inline constexpr std::string_view kIdentityHeader = "X-ZAZA-Identity";
// The bare initialize the probe sends, byte for byte, in the protocol version that the real
// connection speaks.
inline constexpr std::string_view kProbeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"corvd-probe","version":"0"},"capabilities":{}}})";
static_assert(kProbeBody.find(mcp::kLatestProtocolVersion) != std::string_view::npos);

// The probe's answer (nullopt for every failed exchange); an error only when the request
// cannot be built. The probe never keeps the session its initialize may open: it sends no
// notifications/initialized and ends that session (DELETE with its id) before returning.
base::Result<std::optional<std::string>> rawInitializeProbe(const base::Context& ctx, std::string_view url,
                                                            const std::map<std::string, std::string>& headers);
bool hasZAZACapability(const std::optional<std::string>& answer);
// Loopback, link-local and private ranges of IPv4 and IPv6.
bool isPrivateIP(std::string_view address);
// A URL that does not parse, an empty host, a name that does not resolve within 500 ms, or
// any private address the name resolves to: private.
bool isPrivateHost(std::string_view url);
// The URL's host name without port or IPv6 brackets; empty when it does not parse.
std::string HostOf(std::string_view url);

base::Result<std::string> buildIdentityJWT(const identity::CGPKeyStore& keys, std::string_view audience);

class ZAZAIdentityTransport : public mcp::RequestSender {
 public:
  ZAZAIdentityTransport(std::shared_ptr<mcp::RequestSender> base, const identity::CGPKeyStore* keyStore,
                        std::string aud)
      : base_(std::move(base)), keyStore_(keyStore), aud_(std::move(aud)) {}
  base::Result<mcp::HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) override;

 private:
  std::shared_ptr<mcp::RequestSender> base_;
  const identity::CGPKeyStore* keyStore_;
  std::string aud_;
};

}  // namespace corvd::team
