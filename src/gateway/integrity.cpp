/*
 * Turns a tool definition into a stable text and hash, and keeps the review status of each tool in
 * memory. InputSchemaJSON brings the schema into one fixed form, so that two servers' replies
 * differing only in member order give the same text for computeToolHash. IntegrityStore is
 * independent of the hashing: it holds statuses by server and tool, with readers sharing its lock
 * and writers taking it alone.
 */
#include "gateway/integrity.hpp"

#include <algorithm>
#include <mutex>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace corvd::gateway {

namespace json = boost::json;

namespace {

// A copy with the members of every object, at every depth, in byte order of their names.
json::value Sorted(const json::value& v) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    std::vector<std::string_view> keys;
    keys.reserve(o.size());
    for (const auto& kv : o) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    json::object out;
    out.reserve(keys.size());
    // A JSON object keeps its members in order of insertion, so adding them by sorted key fixes
    // the output: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
    for (auto k : keys) out[k] = Sorted(o.at(k));
    return out;
  }
  if (v.is_array()) {
    json::array out;
    // Elements keep their places, since order carries meaning in an array; only objects inside
    // them are sorted.
    for (const auto& e : v.get_array()) out.push_back(Sorted(e));
    return out;
  }
  return v;
}

}  // namespace

std::string computeToolHash(std::string_view name, std::string_view description, std::string_view schemaJSON) {
  std::string data;
  data.reserve(name.size() + description.size() + schemaJSON.size());
  data.append(name).append(description).append(schemaJSON);
  return base::Sha256Hex(data);
}

// The outer members are not sorted but added in byte order by hand ("$" comes before the letters),
// so a new one must go in at its place. A tool without a schema gives
// {"properties":{},"required":[],"type":""}.
std::string InputSchemaJSON(const mcp::Tool& tool) {
  const json::object* in = tool.InputSchema();
  json::object schema;
  if (in) {
    // A null (or, for "$defs", empty) member counts as absent.
    const auto* defs = in->if_contains("$defs");
    if (defs && !defs->is_null() && !(defs->is_object() && defs->get_object().empty())) schema["$defs"] = Sorted(*defs);
    const auto* ap = in->if_contains("additionalProperties");
    // Only null counts as absent here: a plain false is kept.
    if (ap && !ap->is_null()) schema["additionalProperties"] = Sorted(*ap);
  }
  const json::value* props = in ? in->if_contains("properties") : nullptr;
  schema["properties"] = props && props->is_object() ? Sorted(*props) : json::value(json::object());
  json::array required;
  if (const json::value* req = in ? in->if_contains("required") : nullptr; req && req->is_array()) {
    for (const auto& r : req->get_array())
      if (r.is_string()) required.push_back(r);
  }
  schema["required"] = std::move(required);
  const json::value* type = in ? in->if_contains("type") : nullptr;
  schema["type"] = type && type->is_string() ? type->get_string() : json::string();
  return base::json::Marshal(schema);
}

std::string IntegrityStore::GetStatus(std::string_view serverId, std::string_view toolName) const {
  std::shared_lock lk(mu_);
  auto s = statuses_.find(serverId);
  if (s == statuses_.end()) return {};
  auto t = s->second.find(toolName);
  return t == s->second.end() ? std::string() : t->second;
}

bool IntegrityBlocks(std::string_view status) {
  return status == kIntegrityPending || status == kIntegrityChanged || status == kIntegrityRejected;
}

// Takes no lock itself: GetStatus does, and a thread must not lock a shared_mutex it already
// holds.
bool IntegrityStore::IsBlocked(std::string_view serverId, std::string_view toolName) const {
  return IntegrityBlocks(GetStatus(serverId, toolName));
}

void IntegrityStore::SetStatus(std::string_view serverId, std::string_view toolName, std::string_view status) {
  std::unique_lock lk(mu_);
  auto s = statuses_.find(serverId);
  if (s == statuses_.end()) s = statuses_.emplace(std::string(serverId), ToolStatuses{}).first;
  s->second.insert_or_assign(std::string(toolName), std::string(status));
}

// The new map is built before the lock is taken, so readers wait only for the swap. The old
// entries end up in fresh, which is destroyed after the lock is released. If a pair occurs twice,
// the later row wins.
void IntegrityStore::LoadAll(const std::vector<db::LoadAllIntegrityStatusRow>& rows) {
  std::map<std::string, ToolStatuses, std::less<>> fresh;
  for (const auto& r : rows) fresh[r.server_id].insert_or_assign(r.tool_name, r.status);
  std::unique_lock lk(mu_);
  statuses_.swap(fresh);
}

}  // namespace corvd::gateway
