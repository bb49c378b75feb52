// JSON forms of the inventory's REST types and the small encoders its rows use.
#include "base/json.hpp"
#include "registry/registry.hpp"

namespace corvd::registry {
namespace {

// Keeps the order of the items. An empty list gives [] and not null, so a caller that wants the
// key left out has to test for emptiness itself, as ToJson does for args.
boost::json::array ToArray(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

// Keys set without a condition are in each reply, even when their text is empty. The others are
// left out when there is nothing to tell and are never written as null, so a reader has to take a
// missing key as "not set".
boost::json::object ToJson(const ServerResponse& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["client"] = s.client;
  o["config_path"] = s.config_path;
  o["transport"] = s.transport;
  o["conn_status"] = s.conn_status;
  o["route_status"] = s.route_status;
  // Here the flag decides, not the text: with hasLastSeenAt set, even an empty time would be
  // written. registry_id, installed_version and probe_at follow the same rule.
  if (s.hasLastSeenAt) o["last_seen_at"] = s.last_seen_at;
  o["tool_count"] = s.tool_count;
  o["access_mode"] = s.access_mode;
  o["auth_status"] = s.auth_status;
  if (!s.activation_status.empty()) o["activation_status"] = s.activation_status;
  if (s.hasRegistryID) o["registry_id"] = s.registry_id;
  if (s.hasInstalledVersion) o["installed_version"] = s.installed_version;
  if (!s.source_url.empty()) o["source_url"] = s.source_url;
  if (!s.command.empty()) o["command"] = s.command;
  if (!s.args.empty()) o["args"] = ToArray(s.args);
  if (!s.url.empty()) o["url"] = s.url;
  if (!s.probe_status.empty()) o["probe_status"] = s.probe_status;
  if (!s.probe_diagnosis.empty()) o["probe_diagnosis"] = s.probe_diagnosis;
  if (!s.probe_missing_secrets.empty()) o["probe_missing_secrets"] = ToArray(s.probe_missing_secrets);
  if (s.hasProbeAt) o["probe_at"] = s.probe_at;
  // A missing key stands for zero pending.
  if (s.integrity_pending_count != 0) o["integrity_pending_count"] = s.integrity_pending_count;
  if (!s.server_type.empty()) o["server_type"] = s.server_type;
  if (!s.guard_endpoint_url.empty()) o["guard_endpoint_url"] = s.guard_endpoint_url;
  if (!s.project_files.empty()) o["project_files"] = ToArray(s.project_files);
  // Written even when there are no places, so a reader can loop over the array without testing for
  // the key.
  boost::json::array places;
  for (const auto& p : s.places)
    places.push_back(boost::json::object{{"client", p.client},
                                         {"config_path", p.config_path},
                                         {"name", p.name},
                                         {"routed", p.routed},
                                         {"moved", p.moved}});
  o["places"] = std::move(places);
  return o;
}

boost::json::object ToJson(const ToolResponse& t) {
  boost::json::object o;
  o["id"] = t.id;
  o["name"] = t.name;
  // A tool without a description loses the key, while one whose description is present but empty
  // keeps it as "".
  if (t.description) o["description"] = *t.description;
  o["classification"] = t.classification;
  o["class_source"] = t.class_source;
  return o;
}

// Checks types only: a body of {} gives a request with its default fields, and unknown keys are
// passed over. Whether a name or a command is needed has to be decided by the caller.
base::Result<RegisterServerRequest> ParseRegisterServerRequest(const boost::json::value& body) {
  if (!body.is_object())
    return base::Fail("registry: request body must be a JSON object", base::ErrorKind::InvalidArgument);
  const auto& o = body.get_object();
  RegisterServerRequest req;
  // A missing key and an explicit null both succeed and leave out as it was, so the field keeps
  // its default.
  auto text = [&](std::string_view key, std::string& out) -> base::Status {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return base::Failf("registry: {} must be a string", key);
    out = std::string(v->get_string());
    return {};
  };
  // Each pair holds a pointer into req, so text fills the field in place. The first key of a wrong
  // type ends the parse.
  for (auto [key, out] : {std::pair{"name", &req.name}, std::pair{"transport", &req.transport},
                          std::pair{"command", &req.command}, std::pair{"url", &req.url}}) {
    if (auto st = text(key, *out); !st) return std::unexpected(st.error());
  }
  if (const auto* a = o.if_contains("args"); a && !a->is_null()) {
    if (!a->is_array()) return base::Fail("registry: args must be a list of strings", base::ErrorKind::InvalidArgument);
    // A null in place of the whole list counts as absent, but a null inside it is refused: ["-y",
    // null] fails.
    for (const auto& e : a->get_array()) {
      if (!e.is_string())
        return base::Fail("registry: args must be a list of strings", base::ErrorKind::InvalidArgument);
      req.args.emplace_back(e.get_string());
    }
  }
  if (const auto* e = o.if_contains("env"); e && !e->is_null()) {
    if (!e->is_object())
      return base::Fail("registry: env must be an object of strings", base::ErrorKind::InvalidArgument);
    for (const auto& kv : e->get_object()) {
      if (!kv.value().is_string())
        return base::Fail("registry: env must be an object of strings", base::ErrorKind::InvalidArgument);
      // The map sorts by key, so the order in which the body listed the variables is not kept.
      req.env[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  return req;
}

// The comparison is exact: "sse" gives "proxied", while "stdio", an empty text or "HTTP" in
// capitals gives "direct".
std::string RouteStatusForTransport(std::string_view transport) {
  if (transport == "http" || transport == "sse" || transport == "streamable_http") return "proxied";
  return "direct";
}

// An empty list gives an empty text and not "[]". SaveDiscoveredServers hands the text to
// NullString::FromNonEmpty, so "no arguments" has one form there.
base::Result<std::string> marshalStringSlice(const std::vector<std::string>& list) {
  if (list.empty()) return std::string();
  return base::json::Marshal(ToArray(list));
}

// The same pairs give the same text whatever order they were read in, which lets
// SaveDiscoveredServers compare the result with a row's stored text to see whether anything
// changed.
base::Result<std::string> marshalStringMap(const std::map<std::string, std::string>& map) {
  if (map.empty()) return std::string();
  boost::json::object o;
  for (const auto& [k, v] : map) o[k] = v;  // std::map: members in key order
  return base::json::Marshal(o);
}

}  // namespace corvd::registry
