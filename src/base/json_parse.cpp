// Parsing of outside JSON: bounded in size and nesting, errors as values, invalid
// UTF-8 in strings tolerated (each bad byte becomes U+FFFD).
#include <fmt/format.h>

#include <exception>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace corvd::base::json {

namespace {

void SanitizeStrings(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      auto& s = v.get_string();
      std::string_view sv(s.data(), s.size());
      if (!utf8::Valid(sv)) s = utf8::Sanitize(sv);
      break;
    }
    case boost::json::kind::array:
      for (auto& e : v.get_array()) SanitizeStrings(e);
      break;
    case boost::json::kind::object: {
      auto& o = v.get_object();
      bool badKey = false;
      for (auto& kv : o) {
        SanitizeStrings(kv.value());
        if (!utf8::Valid(kv.key())) badKey = true;
      }
      if (badKey) {
        // Keys cannot change in place; rebuild in the same order.
        boost::json::object fixed(o.storage());
        fixed.reserve(o.size());
        for (auto& kv : o) fixed[utf8::Sanitize(kv.key())] = std::move(kv.value());
        o = std::move(fixed);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text, ParseLimits limits) {
  if (text.size() > limits.maxBytes) {
    return FailKind(ErrorKind::InvalidArgument, "json: input of {} bytes exceeds the limit of {} bytes", text.size(),
                    limits.maxBytes);
  }
  try {
    boost::json::parse_options opts;
    opts.max_depth = limits.maxDepth;
    opts.allow_invalid_utf8 = true;
    boost::json::parser p(boost::json::storage_ptr(), opts);
    boost::system::error_code ec;
    std::size_t used = p.write(text.data(), text.size(), ec);
    if (ec) {
      if (ec == boost::json::error::incomplete) {
        return FailKind(ErrorKind::InvalidArgument, "json: unexpected end of JSON input");
      }
      if (ec == boost::json::error::too_deep) {
        return FailKind(ErrorKind::InvalidArgument, "json: nesting exceeds the maximum depth of {} at offset {}",
                        limits.maxDepth, used);
      }
      return FailKind(ErrorKind::InvalidArgument, "json: {} at offset {}", ec.message(), used);
    }
    boost::json::value v = p.release();
    if (!utf8::Valid(text)) SanitizeStrings(v);
    return v;
  } catch (const std::exception& e) {
    return FailKind(ErrorKind::InvalidArgument, "json: {}", e.what());
  } catch (...) {
    return FailKind(ErrorKind::InvalidArgument, "json: parse failed");
  }
}

}  // namespace corvd::base::json
