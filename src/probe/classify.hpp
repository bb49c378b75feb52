#pragma once
// What kind of tool is this: "read", "write", "admin" or "needs_review", from the tool's
// read-only annotation or, without one, from its name's prefix.
#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace corvd::probe {

// (classification, source): source "annotation", "heuristic" or "unclassified".
std::pair<std::string, std::string> ClassifyTool(std::string_view name, const boost::json::object* annotations);

}  // namespace corvd::probe
