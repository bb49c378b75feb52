#pragma once
// The client configuration writer: puts one named server entry into an AI client's JSON file
// or takes it out, keeping the rest of the file, writing a ".bak" copy of the previous bytes
// first and replacing the file in one step; restores a file from that copy.
//
// Writers of one file are serialised (a lock on its folder), so two changes made at once
// both survive; the file is always whole.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvd::configwriter {

struct InjectTarget {
  std::string Client;      // "client"
  std::string ConfigPath;  // "config_path"
};

struct InjectServerResult {
  std::string Client;      // "client"
  std::string ConfigPath;  // "config_path"
  bool Success = false;    // "success"
  std::string Error;       // "error", left out when empty
  std::string Fallback;    // "fallback", left out when empty: {name: entry} to paste by hand
};
boost::json::object ToJson(const InjectServerResult& r);

// Sets servers[name] = entry in the client's file (created with its folder when missing),
// changing nothing else: every other member keeps its value and place (MergeEntry).
// A display-only client is left alone and the call succeeds.
base::Status InjectServer(const std::string& configPath, const std::string& name, const std::string& clientID,
                          const boost::json::object& entry);
// Deletes the named entry; no file, no servers object or no such name: success, nothing written.
base::Status RemoveServer(const std::string& configPath, const std::string& name, const std::string& clientID);
// The named entry of the client's servers object in the file; nullopt when the file, the
// servers object or the entry is missing, or the entry is not an object. Errors: the file
// cannot be read, or is not a JSON object ("configwriter: unmarshal config: …").
base::Result<std::optional<boost::json::object>> ReadServerEntry(const std::string& configPath, const std::string& name,
                                                                 const std::string& clientID);
// Puts the ".bak" copy back in place of the file and deletes the copy.
base::Status RestoreDirect(const std::string& configPath);
// One entry into several clients' files; results in target order. An "env" object in the
// entry gets each target's "CORVD_CLIENT".
std::vector<InjectServerResult> InjectServerMulti(const std::vector<InjectTarget>& targets, const std::string& name,
                                                  const boost::json::object& entry);

// The object of the client's servers in a decoded file (its servers key path, else its servers
// key); null when the file has none.
const boost::json::object* ServersObject(const boost::json::object& doc, const std::string& clientID);
// The descriptor's serversKeyPath (empty when none or unknown client).
std::vector<std::string> WriteServersKeyPath(const std::string& clientID);
// The descriptor's serversKey, else "mcpServers".
std::string serversKeyForClient(const std::string& clientID);
// The client reads its files as JSON with comments and trailing commas (its descriptor says so).
bool CommentsAllowed(const std::string& clientID);
// The entry that replaces old: entry's members decide how the server is launched or reached
// (command, args, env, url, headers, type, ...); old's other members (a user's "disabled",
// "autoApprove", "timeout", ...) stay in their places, and a "type" of "stdio" stays while
// the entry still launches a program. No old object: entry as given.
boost::json::object MergeEntry(const boost::json::value* old, const boost::json::object& entry);
// Sets doc[path...][name] = MergeEntry(old, entry), making (or replacing with) objects along the way.
void writeAtNestedPath(boost::json::object& doc, const std::vector<std::string>& path, const std::string& name,
                       const boost::json::object& entry);

}  // namespace corvd::configwriter
