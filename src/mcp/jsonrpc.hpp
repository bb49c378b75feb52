#pragma once
// JSON-RPC 2.0 messages as MCP speaks them: requests, notifications, results and errors.
// Ids keep their JSON type: the number 7 and the string "7" are different ids, and a reply
// carries the id back exactly as it came.
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace corvd::mcp {

inline constexpr std::string_view kJsonRpcVersion = "2.0";

// Standard JSON-RPC error codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// A request id: a JSON number or string, or null where the protocol allows it (error replies
// to messages whose id could not be read).
class RequestId {
 public:
  RequestId() = default;  // null
  explicit RequestId(int64_t n) : value_(n) {}
  explicit RequestId(std::string_view s) : value_(boost::json::string(s)) {}

  // The id in a decoded message; nullopt when the value is of a type ids may not have.
  static std::optional<RequestId> FromJson(const boost::json::value& v);

  bool IsNull() const { return value_.is_null(); }
  bool IsString() const { return value_.is_string(); }
  bool IsNumber() const { return value_.is_number(); }
  const boost::json::value& Json() const { return value_; }
  // A text that differs for ids of different type or value ("n:7" vs "s:7"); for maps.
  std::string Key() const;
  // The id as JSON text, for messages and logs.
  std::string ToString() const;

  friend bool operator==(const RequestId& a, const RequestId& b) { return a.Key() == b.Key(); }

 private:
  boost::json::value value_;
};

struct ErrorObject {
  int64_t code = kInternalError;
  std::string message;
  std::optional<boost::json::value> data;
};

struct Request {
  RequestId id;
  std::string method;
  std::optional<boost::json::value> params;  // absent when the message had none
};

struct Notification {
  std::string method;
  std::optional<boost::json::value> params;
};

struct Response {
  RequestId id;
  boost::json::value result;
};

struct ErrorResponse {
  RequestId id;  // null when the failing message's id is unknown
  ErrorObject error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

struct DecodeLimits {
  std::size_t maxBytes = 4u << 20;
  std::size_t maxDepth = 64;
};

// Decodes one message. On failure the error side is the reply to send back: -32700 for text
// that is not JSON (or too large or too deep), -32600 for JSON that is no valid message
// (a batch, a missing method, an id of a type ids may not have, a wrong "jsonrpc").
std::expected<Message, ErrorResponse> DecodeMessage(std::string_view text, const DecodeLimits& limits = {});
// The id of a text that could not be decoded: the top-level "id" member, found by a tolerant
// scan, when it holds a number or a string; null otherwise. A parse-error reply carries it, so
// the sender can still match the reply to its request instead of waiting out its time-out.
RequestId RecoverRequestId(std::string_view text);
// The same checks on an already parsed value.
std::expected<Message, ErrorResponse> DecodeMessageValue(const boost::json::value& v);

boost::json::value ToJson(const Message& m);
// Compact JSON text of the message, without a line feed.
std::string EncodeMessage(const Message& m);

ErrorResponse MakeError(RequestId id, int64_t code, std::string message);

// Short helpers for the kind of message.
inline bool IsRequest(const Message& m) {
  return std::holds_alternative<Request>(m);
}
inline bool IsNotification(const Message& m) {
  return std::holds_alternative<Notification>(m);
}
// Responses of either kind.
inline bool IsReply(const Message& m) {
  return std::holds_alternative<Response>(m) || std::holds_alternative<ErrorResponse>(m);
}
// The id of a request or reply; null for notifications.
const RequestId& MessageId(const Message& m);

// The base error kind that best matches a JSON-RPC error code (the message stays the peer's text).
base::ErrorKind KindForCode(int64_t code);

}  // namespace corvd::mcp
