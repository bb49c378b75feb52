#include "configwriter/owned.hpp"

#include "base/strings.hpp"

namespace corvd::configwriter {

bool IsOwnedServer(std::string_view url, std::string_view command, const std::vector<std::string>& args) {
  if (base::Contains(url, "127.0.0.1") && base::Contains(url, "/mcp/")) return true;
  if (base::HasSuffix(command, "corvd-shim")) return true;
  return base::HasSuffix(command, "corvd") && !args.empty() && args.front() == "tools-serve";
}

bool IsOwnedEntry(const boost::json::object& entry) {
  auto text = [&](std::string_view key) -> std::string_view {
    const auto* v = entry.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  std::vector<std::string> first;
  if (const auto* args = entry.if_contains("args"); args && args->is_array() && !args->get_array().empty()) {
    const auto& a0 = args->get_array().front();
    // A first argument that is not a string cannot be "tools-serve".
    first.push_back(a0.is_string() ? std::string(a0.get_string()) : std::string("\x01"));
  }
  return IsOwnedServer(text("url"), text("command"), first);
}

}  // namespace corvd::configwriter
