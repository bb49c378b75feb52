/*
 * Decodes a message's method, compares it with a fixed set of names and writes the whole reply on
 * a match. A false return leaves the writer untouched, so the message can still be handled
 * elsewhere.
 */
#include "guard/session_wide.hpp"

#include "base/json.hpp"

namespace corvd::guard {

namespace {

constexpr int kCodeMethodNotFound = -32601;

void WriteJSON(http::ResponseWriter& w, const std::string& text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(text + "\n");
}

}  // namespace

std::optional<std::string> MethodOf(const MessageShape& shape) {
  if (!shape.method) return std::nullopt;
  // The member is still raw JSON text, quotes included, so it is parsed as a tiny document; a
  // method such as 5 or null counts as none.
  auto v = base::json::Parse(*shape.method, {.maxBytes = 64 << 10, .maxDepth = 2});
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bool AnswerSessionWide(http::ResponseWriter& w, const MessageShape& shape) {
  auto method = MethodOf(shape);
  if (!method) return false;
  const bool setLevel = *method == "logging/setLevel";
  const bool subscription = *method == "resources/subscribe" || *method == "resources/unsubscribe";
  if (!setLevel && !subscription && *method != "notifications/roots/list_changed") return false;
  // Without an id there is nobody to answer, so even a setLevel or subscribe gets a bare 202.
  if (!shape.id) {
    w.WriteHeader(202);
    return true;
  }
  // Spliced in below as JSON text, so 7 and "7" stay distinct.
  const std::string id(*shape.id);
  if (setLevel) {
    WriteJSON(w, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    return true;
  }
  // notifications/roots/list_changed with an id is no notification: it goes the same way.
  std::string message = subscription ? std::string(kSubscriptionNeedsSession) : "Method not found";
  WriteJSON(w, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(kCodeMethodNotFound) +
                   R"(,"message":)" + base::json::Marshal(boost::json::value(message)) + "}}");
  return true;
}

}  // namespace corvd::guard
