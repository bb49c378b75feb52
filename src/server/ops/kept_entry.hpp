#pragma once
// The client's own entry as protect keeps it in the store (client_entries.original): the entry,
// with a reference wherever protect moved a credential into the vault, and the list of those
// places, so that giving it back resolves only what protect moved and leaves references the user
// wrote themselves as they were written.
//
// Stored as {"kept_entry": <entry>, "vaulted": ["env/K", "args/N", "headers/K", ...]}. A text
// without that shape is an entry kept by an earlier version, which did not say where it put
// references: every reference in it counts as moved.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "secrets/store.hpp"

namespace corvd::server {

struct KeptEntry {
  boost::json::object entry;
  std::set<std::string> vaulted;  // "env/K", "args/N", "headers/K"
  bool listed = false;            // false: kept by an earlier version, vaulted unknown
  // Whether the reference at spot was put there by protect.
  bool Vaulted(const std::string& spot) const { return !listed || vaulted.contains(spot); }
};

std::string EncodeKeptEntry(const boost::json::object& entry, const std::set<std::string>& vaulted);
std::optional<KeptEntry> DecodeKeptEntry(std::string_view text);

// Each string of the entry's args, env and headers, with its spot name and where a reference
// would stand in it.
void ForEachLaunchString(
    boost::json::object& entry,
    const std::function<void(const std::string& spot, secrets::RefPlace, boost::json::value&)>& fn);

// The kept text with its references to oldName naming newName instead; nullopt when it holds none.
std::optional<std::string> RepointKeptEntry(std::string_view text, const std::string& oldName,
                                            const std::string& newName);
// Whether the kept text references the secret.
bool KeptEntryNames(std::string_view text, const std::string& name);

}  // namespace corvd::server
