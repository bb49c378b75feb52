#pragma once
// The approval reference and the texts with which a call's result reports the decision.
#include <string>
#include <string_view>

#include "mcp/types.hpp"

namespace corvd::intercept {

// "CORVD-" and four characters of A-Z0-9 from the system's random source; when that fails,
// "CORVD-" and the low 16 bits of the clock in four upper-case hexadecimal digits.
std::string GenerateRef();
// The reference form: ten characters, "CORVD-" and four of A-Z0-9.
bool IsRef(std::string_view ref);

// Puts the text item "[Approved by user — <ref>]" before the result's content. No result, none.
mcp::CallToolResult* PrependApprovalPrefix(mcp::CallToolResult* result, std::string_view ref);

// "Authorization timeout — request declined (<ref>)" for "timeout", else
// "Request denied by user (<ref>)".
std::string DenialMessage(std::string_view kind, std::string_view ref);

}  // namespace corvd::intercept
