#pragma once
// Reading a decoded payload the way a typed decoder fills a struct: a missing member (or null)
// leaves the zero value, a member of the wrong type fails the whole payload.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvd::llmproxy::shape {

// The object at key of o (an empty one when missing or null); false when it is another type.
bool Object(const boost::json::object& o, std::string_view key, const boost::json::object*& out);
bool Array(const boost::json::object& o, std::string_view key, const boost::json::array*& out);
bool Text(const boost::json::object& o, std::string_view key, std::string& out);
bool Int(const boost::json::object& o, std::string_view key, int64_t& out);
// The payload as an object: null reads as an empty one; anything else that is not an object fails.
bool Root(std::string_view payload, boost::json::object& out);

}  // namespace corvd::llmproxy::shape
