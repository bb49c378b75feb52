/*
 * Reduces a tool call to one canonical text, hashes it with SHA-256 and has the key store sign the
 * hash among the approval claims. BuildGateApprovalToken calls canonicalToolCallHash, which calls
 * canonicalArguments, and nothing is kept between calls. Arguments that cannot be canonicalised
 * are hashed as they came, so a malformed call still gets a hash.
 */
#include "identity/approval_token.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "identity/cgp_keys.hpp"

namespace corvd::identity {

namespace {

namespace json = boost::json;

bool HexDigits(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return false;
  for (std::size_t i = at; i < at + 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The caller must have checked the same position with HexDigits: std::stoul throws on text that
// does not start with a number.
unsigned HexValue(std::string_view s, std::size_t at) {
  return static_cast<unsigned>(std::stoul(std::string(s.substr(at, 4)), nullptr, 16));
}

// The parser refuses an escaped surrogate without its partner; the hash treats it as U+FFFD,
// so each such escape is rewritten to \ufffd before parsing.
std::string FixLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    if (text[i + 1] != 'u' || !HexDigits(text, i + 2)) {
      out += c;
      out += text[i + 1];
      ++i;
      continue;
    }
    unsigned code = HexValue(text, i + 2);
    bool high = code >= 0xD800 && code <= 0xDBFF;
    bool low = code >= 0xDC00 && code <= 0xDFFF;
    if (high && i + 12 <= text.size() && text.substr(i + 6, 2) == "\\u" && HexDigits(text, i + 8)) {
      unsigned next = HexValue(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (high || low) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 5;
  }
  return out;
}

// Recurses once per nesting level, so its depth is bounded by the maxDepth given to the parser in
// canonicalArguments.
bool AllFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(), [](const json::value& e) { return AllFinite(e); });
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!AllFinite(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace

std::string canonicalArguments(std::string_view args) {
  if (args.empty()) return std::string(args);
  auto parsed = base::json::Parse(FixLoneSurrogates(args), {.maxBytes = std::size_t(1) << 30, .maxDepth = 10000});
  // Falls back to the caller's text, not to the copy with rewritten surrogates.
  if (!parsed) return std::string(args);
  // The same text as an empty object gives, so null and {} hash alike.
  if (parsed->is_null()) return "[]";
  if (!parsed->is_object() || !AllFinite(*parsed)) return std::string(args);
  const auto& obj = parsed->get_object();
  // The pointers lead into parsed, which must outlive them; sorting moves no values. For example,
  // {"b":1,"a":{"d":2,"c":3}} becomes [{"K":"a","V":{"c":3,"d":2}},{"K":"b","V":1}].
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  std::string out = "[";
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out += ',';
    first = false;
    out += "{\"K\":";
    base::json::AppendQuoted(out, kv->key(), base::json::ControlEscapes::Short);
    out += ",\"V\":";
    base::json::AppendSorted(out, kv->value(), base::json::ControlEscapes::Short);
    out += '}';
  }
  out += ']';
  return out;
}

std::string canonicalToolCallHash(std::string_view toolName, std::string_view args) {
  std::string input(toolName);
  input += '|';
  input += canonicalArguments(args);
  return "sha256:" + base::Sha256Hex(input);
}

base::Result<std::string> BuildGateApprovalToken(const CGPKeyStore* keys, std::string_view toolName,
                                                 std::string_view args, std::string_view approvalMethod) {
  if (!keys) return std::string();
  // One clock reading serves both times, so exp minus iat is exactly the lifetime.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  json::object claims;
  claims["exp"] = now.count() + kApprovalTokenLifetimeSeconds;
  claims["iat"] = now.count();
  // A fresh id makes two approvals of the same call yield different tokens.
  claims["jti"] = base::NewUUIDv4();
  claims["tool_call_hash"] = canonicalToolCallHash(toolName, args);
  claims["approval_method"] = approvalMethod;
  claims["approved_tool"] = toolName;
  return keys->Sign(claims);
}

}  // namespace corvd::identity
