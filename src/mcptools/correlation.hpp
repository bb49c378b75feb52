#pragma once
// The tie between a tool call and the LLM call that asked for it: the correlation member the
// gateway adds to the arguments, and the hash of the arguments without it, which the daemon
// compares with the digest recorded for that LLM call.
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace corvd::mcptools {

inline constexpr std::string_view kCorrelationMember = "_corvd_correlation_id";

struct Correlation {
  std::string toolUseId;  // empty when the arguments carry no text member
  std::string argsHash;   // "sha256:" and 64 hex digits
};

// The arguments as compact JSON with every object's members sorted and every number written
// as a double in its shortest form, the text the hash covers.
std::string CleanArgumentsText(const boost::json::value& args);

// args is the call's "arguments" value (nullptr when absent).
Correlation Correlate(const boost::json::value* args);

// "sha256:" followed by the lower-case hex SHA-256 of text.
std::string ArgsHash(std::string_view text);

}  // namespace corvd::mcptools
