/*
 * Converts between the JSON text of list and map columns and C++ containers. The decoders report
 * unusable text as nullopt; ListOf and MapOf flatten that to an empty container, and the Server
 * accessors build on these two. Code that must tell bad text from an empty list has to call the
 * decoders directly.
 */
#include "db/rows_servers.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"

namespace corvd::db {

std::optional<std::vector<std::string>> DecodeTextList(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = base::json::Parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    // One wrong element rejects the whole text: ["a",1] gives nullopt, not a list holding "a".
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  // "[]" arrives here and gives an engaged, empty list, whereas "" gave nullopt above.
  return out;
}

std::optional<std::map<std::string, std::string>> DecodeTextMap(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) return std::nullopt;
    out.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

std::string EncodeTextList(const std::vector<std::string>& list) {
  boost::json::array a;
  // An empty list encodes as "[]", which decodes back to an empty list.
  for (const auto& s : list) a.emplace_back(s);
  return base::json::Marshal(a);
}

std::string EncodeTextMap(const std::map<std::string, std::string>& map) {
  boost::json::object o;
  for (const auto& [k, v] : map) o[k] = v;
  return base::json::Marshal(o);
}

namespace {

std::vector<std::string> ListOf(const NullString& column) {
  if (!column.Valid) return {};
  return DecodeTextList(column.String).value_or(std::vector<std::string>{});
}

std::map<std::string, std::string> MapOf(std::string_view text) {
  return DecodeTextMap(text).value_or(std::map<std::string, std::string>{});
}

}  // namespace

std::vector<std::string> Server::ArgList() const {
  return ListOf(args);
}
std::map<std::string, std::string> Server::EnvMap() const {
  // MapOf takes bare text and cannot see NULL, so Valid is tested here.
  return env.Valid ? MapOf(env.String) : std::map<std::string, std::string>{};
}
std::vector<std::string> Server::OrigArgList() const {
  return ListOf(orig_args);
}
std::map<std::string, std::string> Server::OrigEnvMap() const {
  return orig_env.Valid ? MapOf(orig_env.String) : std::map<std::string, std::string>{};
}
std::map<std::string, std::string> Server::HeaderMap() const {
  return MapOf(headers);
}

}  // namespace corvd::db
