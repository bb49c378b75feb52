/*
 * Converts between JSON text and typed JSON-RPC messages. DecodeMessage checks the size and
 * parses, then leaves the checks of the message's shape to DecodeMessageValue; whichever step
 * fails, the error side is a complete reply built by MakeError. EncodeMessage goes the other way
 * through ToJson. Ids travel as the JSON value they arrived as, and Key gives them a text form for
 * comparisons and lookups.
 */
#include "mcp/jsonrpc.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace corvd::mcp {

namespace json = boost::json;

// Null is accepted here because error replies may carry it; DecodeMessageValue refuses it later
// for requests and results. Booleans, objects and arrays give nullopt.
std::optional<RequestId> RequestId::FromJson(const json::value& v) {
  RequestId id;
  switch (v.kind()) {
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
    case json::kind::string:
    case json::kind::null:
      id.value_ = v;
      return id;
    default:
      return std::nullopt;
  }
}

// The prefix keeps types apart: the number 7 gives n:7, the string "7" gives s:7, and the string
// "null" gives s:null, not null. Equality of ids compares these texts.
std::string RequestId::Key() const {
  switch (value_.kind()) {
    case json::kind::string:
      return "s:" + std::string(value_.get_string());
    case json::kind::null:
      return "null";
    default:
      return "n:" + base::json::Marshal(value_);
  }
}

std::string RequestId::ToString() const {
  return base::json::Marshal(value_);
}

ErrorResponse MakeError(RequestId id, int64_t code, std::string message) {
  ErrorResponse e;
  e.id = std::move(id);
  e.error.code = code;
  e.error.message = std::move(message);
  return e;
}

namespace {

std::unexpected<ErrorResponse> Invalid(RequestId id, std::string_view why) {
  return std::unexpected(MakeError(std::move(id), kInvalidRequest, fmt::format("Invalid Request: {}", why)));
}

bool ValidParams(const json::value& v) {
  return v.is_object() || v.is_array();
}

}  // namespace

std::expected<Message, ErrorResponse> DecodeMessageValue(const json::value& v) {
  if (v.is_array()) return Invalid({}, "batch requests are not supported");
  if (!v.is_object()) return Invalid({}, "message must be a JSON object");
  const json::object& o = v.get_object();

  // Read the id first so that later complaints can carry it.
  RequestId id;
  bool hasId = false;
  if (const json::value* idv = o.if_contains("id")) {
    auto parsed = RequestId::FromJson(*idv);
    if (!parsed) return Invalid({}, "id must be a string or a number");
    id = std::move(*parsed);
    hasId = true;
  }

  const json::value* ver = o.if_contains("jsonrpc");
  // Checked after the id, so a message with id 3 and version "1.0" is refused in a reply that
  // carries id 3.
  if (!ver || !ver->is_string() || ver->get_string() != kJsonRpcVersion) {
    return Invalid(id, "jsonrpc must be \"2.0\"");
  }

  const json::value* method = o.if_contains("method");
  // A method member settles the kind first: the message is then a request or a notification, and a
  // result or error beside it is not looked at.
  if (method) {
    if (!method->is_string()) return Invalid(id, "method must be a string");
    std::optional<json::value> params;
    if (const json::value* p = o.if_contains("params")) {
      if (!ValidParams(*p)) return Invalid(id, "params must be an object or an array");
      params = *p;
    }
    // In both of these cases id is null, so hasId has to tell them apart: no id member means a
    // notification, an explicit null id is refused.
    if (!hasId) return Notification{std::string(method->get_string()), std::move(params)};
    if (id.IsNull()) return Invalid({}, "id must not be null");
    return Request{std::move(id), std::string(method->get_string()), std::move(params)};
  }

  const json::value* result = o.if_contains("result");
  const json::value* error = o.if_contains("error");
  if (result && error) return Invalid(id, "a response carries either result or error");
  if (result) {
    if (!hasId || id.IsNull()) return Invalid({}, "a result needs an id");
    return Response{std::move(id), *result};
  }
  // Unlike a result, an error reply may come without an id or with a null one, since its sender
  // may not have been able to read the request's id. A code such as 1.5 is refused, while a
  // missing or non-string message leaves the text empty.
  if (error) {
    if (!error->is_object()) return Invalid(id, "error must be an object");
    const json::object& eo = error->get_object();
    const json::value* code = eo.if_contains("code");
    const json::value* msg = eo.if_contains("message");
    if (!code || !(code->is_int64() || code->is_uint64())) return Invalid(id, "error code must be an integer");
    ErrorResponse er;
    er.id = std::move(id);
    er.error.code = code->is_int64() ? code->get_int64() : static_cast<int64_t>(code->get_uint64());
    if (msg && msg->is_string()) er.error.message = std::string(msg->get_string());
    if (const json::value* d = eo.if_contains("data")) er.error.data = *d;
    return er;
  }
  return Invalid(id, "missing method");
}

RequestId RecoverRequestId(std::string_view text) {
  auto v = base::json::RecoverTopLevelMember(text, "id");
  if (!v) return {};
  auto id = RequestId::FromJson(*v);
  return id ? *id : RequestId();
}

std::expected<Message, ErrorResponse> DecodeMessage(std::string_view text, const DecodeLimits& limits) {
  // Comes first so that neither the parser nor the id scan runs over text beyond the limit.
  if (text.size() > limits.maxBytes) {
    return Invalid({}, fmt::format("message of {} bytes exceeds the limit of {} bytes", text.size(), limits.maxBytes));
  }
  auto parsed = base::json::Parse(text, {.maxBytes = limits.maxBytes, .maxDepth = limits.maxDepth});
  if (!parsed) {
    return std::unexpected(
        MakeError(RecoverRequestId(text), kParseError, fmt::format("Parse error: {}", parsed.error().Message())));
  }
  return DecodeMessageValue(*parsed);
}

json::value ToJson(const Message& m) {
  json::object o;
  // Four is the largest number of members, reached by a request with jsonrpc, id, method and
  // params.
  o.reserve(4);
  o["jsonrpc"] = kJsonRpcVersion;
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, Request>) {
          o["id"] = msg.id.Json();
          o["method"] = msg.method;
          // Absent params are left out, not written as null, which DecodeMessageValue would
          // refuse.
          if (msg.params) o["params"] = *msg.params;
        } else if constexpr (std::is_same_v<T, Notification>) {
          o["method"] = msg.method;
          if (msg.params) o["params"] = *msg.params;
        } else if constexpr (std::is_same_v<T, Response>) {
          o["id"] = msg.id.Json();
          o["result"] = msg.result;
        } else {
          // A null id is still written, as "id": null, so the member is present in every error
          // reply.
          o["id"] = msg.id.Json();
          json::object e;
          e["code"] = msg.error.code;
          e["message"] = msg.error.message;
          if (msg.error.data) e["data"] = *msg.error.data;
          o["error"] = std::move(e);
        }
      },
      m);
  return o;
}

std::string EncodeMessage(const Message& m) {
  return base::json::Marshal(ToJson(m));
}

const RequestId& MessageId(const Message& m) {
  // Static because the function returns a reference; for the other kinds the reference points into
  // m and lives only as long as m does.
  static const RequestId kNull;
  return std::visit(
      [](const auto& msg) -> const RequestId& {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, Notification>) {
          return kNull;
        } else {
          return msg.id;
        }
      },
      m);
}

base::ErrorKind KindForCode(int64_t code) {
  switch (code) {
    case kMethodNotFound:
      return base::ErrorKind::Unimplemented;
    case kInvalidParams:
    case kInvalidRequest:
    case kParseError:
      return base::ErrorKind::InvalidArgument;
    case kInternalError:
      return base::ErrorKind::Internal;
    default:
      // Codes outside the standard five, such as -32000, end up here.
      return base::ErrorKind::Unknown;
  }
}

}  // namespace corvd::mcp
