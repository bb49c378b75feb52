/*
 * Makes and checks the short references that name a held call, and words what a call's result says
 * after the decision. GenerateRef and IsRef share the alphabet and prefix below, and both ways of
 * drawing a reference yield text that IsRef accepts.
 */
#include "intercept/texts.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <chrono>

#include "intercept/approval.hpp"

namespace corvd::intercept {
namespace {

constexpr std::string_view kRefAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kRefPrefix = "CORVD-";

}  // namespace

std::string GenerateRef() {
  unsigned char bytes[4];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Padding to four digits keeps the total length at the ten that IsRef demands: clock bits
    // 0xA3F give CORVD-0A3F.
    return fmt::format("CORVD-{:04X}", static_cast<unsigned>(ns & 0xFFFF));
  }
  std::string ref(kRefPrefix);
  // The remainder modulo 36 picks the character: byte 200 gives 20, the letter U.
  for (unsigned char b : bytes) ref += kRefAlphabet[b % kRefAlphabet.size()];
  return ref;
}

bool IsRef(std::string_view ref) {
  if (ref.size() != 10 || !ref.starts_with(kRefPrefix)) return false;
  for (char c : ref.substr(kRefPrefix.size()))
    if (kRefAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

mcp::CallToolResult* PrependApprovalPrefix(mcp::CallToolResult* result, std::string_view ref) {
  if (!result) return nullptr;
  boost::json::object item;
  item["type"] = "text";
  item["text"] = fmt::format("[Approved by user \u2014 {}]", ref);
  auto& content = result->MutableContent();
  content.insert(content.begin(), std::move(item));
  return result;
}

std::string DenialMessage(std::string_view kind, std::string_view ref) {
  if (kind == kDecisionTimeout) return fmt::format("Authorization timeout \u2014 request declined ({})", ref);
  return fmt::format("Request denied by user ({})", ref);
}

}  // namespace corvd::intercept
