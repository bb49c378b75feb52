/*
 * Encodes, decodes and edits the kept text of a client entry. ForEachLaunchString is the shared
 * walk: it hands each string to a callback by reference, so RepointKeptEntry rewrites values in
 * place while KeptEntryNames only looks. Both decode first, and text that is not a JSON object
 * gives nullopt or false.
 */
#include "server/ops/kept_entry.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"

namespace corvd::server {

namespace json = boost::json;

void ForEachLaunchString(json::object& entry,
                         const std::function<void(const std::string&, secrets::RefPlace, json::value&)>& fn) {
  if (auto* args = entry.if_contains("args"); args && args->is_array()) {
    auto& list = args->get_array();
    // The index counts every element, string or not: in ["a", 1, "b"] the last one is "args/2".
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].is_string()) fn("args/" + std::to_string(i), secrets::RefPlace::Argument, list[i]);
  }
  const std::pair<const char*, secrets::RefPlace> kinds[] = {{"env", secrets::RefPlace::Value},
                                                             {"headers", secrets::RefPlace::Header}};
  for (const auto& [member, place] : kinds) {
    auto* obj = entry.if_contains(member);
    if (!obj || !obj->is_object()) continue;
    for (auto& m : obj->get_object())
      if (m.value().is_string()) fn(std::string(member) + "/" + std::string(m.key()), place, m.value());
  }
}

std::string EncodeKeptEntry(const json::object& entry, const std::set<std::string>& vaulted) {
  json::array spots;
  for (const auto& s : vaulted) spots.emplace_back(s);
  json::object kept;
  kept["kept_entry"] = entry;
  kept["vaulted"] = std::move(spots);
  return base::json::Marshal(kept);
}

std::optional<KeptEntry> DecodeKeptEntry(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  json::object& o = v->get_object();
  KeptEntry out;
  const auto* inner = o.if_contains("kept_entry");
  const auto* spots = o.if_contains("vaulted");
  // Exactly these two members with these types mark the wrapped form; anything else, such as an
  // object with a third member, is taken whole as the entry, with listed left false.
  if (o.size() == 2 && inner && inner->is_object() && spots && spots->is_array()) {
    out.entry = inner->get_object();
    out.listed = true;
    for (const auto& s : spots->get_array())
      if (s.is_string()) out.vaulted.emplace(s.get_string());
    return out;
  }
  out.entry = std::move(o);
  return out;
}

std::optional<std::string> RepointKeptEntry(std::string_view text, const std::string& oldName,
                                            const std::string& newName) {
  auto kept = DecodeKeptEntry(text);
  if (!kept) return std::nullopt;
  bool changed = false;
  ForEachLaunchString(kept->entry, [&](const std::string&, secrets::RefPlace place, json::value& v) {
    const std::string s(v.get_string());
    auto spot = secrets::FindRef(place, s);
    if (!spot || spot->name != oldName) return;
    v = secrets::WithValue(s, *spot, std::string(secrets::kRefPrefix) + newName);
    changed = true;
  });
  // Unreadable text and text without a reference to oldName give the same nullopt.
  if (!changed) return std::nullopt;
  // An unlisted entry is written back bare. Wrapping it with its empty vaulted set would make
  // listed true on the next decode, and Vaulted would then answer false for every reference in it.
  if (!kept->listed) return base::json::Marshal(kept->entry);
  return EncodeKeptEntry(kept->entry, kept->vaulted);
}

bool KeptEntryNames(std::string_view text, const std::string& name) {
  auto kept = DecodeKeptEntry(text);
  if (!kept) return false;
  bool found = false;
  ForEachLaunchString(kept->entry, [&](const std::string&, secrets::RefPlace place, json::value& v) {
    auto spot = secrets::FindRef(place, std::string(v.get_string()));
    // Once true, found stays true; the walk has no early exit, so later strings must not reset it.
    found = found || (spot && spot->name == name);
  });
  return found;
}

}  // namespace corvd::server
