#pragma once
// The byte form of client and project MCP files that we write: the whole document re-encoded
// with two-space indentation, every object's members in the order the file had them (new ones
// last), numbers as they were read, no final newline. Comments and layout are not kept.
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::configwriter {

std::string EncodeDocument(const boost::json::value& doc);

// Decodes a client file as a JSON object (strict JSON). The literal null reads as an empty
// object; another top level is an error.
base::Result<boost::json::object> DecodeDocument(std::string_view content);

}  // namespace corvd::configwriter
