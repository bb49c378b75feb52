#pragma once
// Readers of client MCP files: which candidate files qualify (readable, JSON as the client reads it), where
// the servers object lies, and how each entry becomes a DiscoveredServer.
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "discovery/client_json.hpp"
#include "discovery/descriptor.hpp"
#include "discovery/logger.hpp"

namespace corvd::discovery {

struct DiscoveredServer {
  std::string Name;
  std::string Client;      // descriptor id, or "project-local"
  std::string ConfigPath;  // the file it was found in, as expanded
  std::string Transport;   // "stdio", "http" or "sse"
  std::string Command;
  std::optional<std::vector<std::string>> Args;           // absent when the member is missing
  std::optional<std::map<std::string, std::string>> Env;  // absent when the member is missing
  std::string URL;
  // A remote entry's request headers ("headers"); absent when the member is missing.
  std::optional<std::map<std::string, std::string>> Headers;
};

// A file its client would read that corvd cannot: left as it is, and named to the user.
struct SkippedFile {
  std::string path;
  std::string why;  // "it is empty", "it holds comments, which ... does not read", ...
};

// What reading one client gave: its servers and the file's path ("" when no file qualifies);
// on failure the error, with the path of the file that failed. skipped: the candidate files that
// exist and were not read, with why (a client of several files keeps the servers of the others).
struct ParseOutcome {
  std::vector<DiscoveredServer> servers;
  std::string path;
  std::optional<base::Error> error;
  std::vector<SkippedFile> skipped;
};

ParseOutcome ParseByDescriptor(const ClientDescriptor& d, const Logger& log);

struct QualifiedFile {
  std::string path;
  std::string content;
};

// The first candidate that can be read whole and is JSON as its client reads it (strict, or
// with comments where the client allows them); a file that does not qualify counts as absent,
// and goes to skipped (when given) with why, unless it does not exist.
std::optional<QualifiedFile> probeConfig(const std::vector<std::string>& candidates, bool commentsAllowed = false,
                                         std::vector<SkippedFile>* skipped = nullptr);
std::vector<QualifiedFile> probeAllConfigs(const std::vector<std::string>& candidates, bool commentsAllowed = false,
                                           std::vector<SkippedFile>* skipped = nullptr);
// Why a file's bytes are not JSON as its client reads them; "" when they are.
std::string WhyUnreadable(std::string_view data, bool commentsAllowed);

// The servers of one file under d's rules. Errors: "%s: parse %s: %w" (not an object),
// "%s: parse servers map in %s: %w" (servers member not an object).
base::Result<std::vector<DiscoveredServer>> parseServersFromData(const ClientDescriptor& d, std::string_view content,
                                                                 const std::string& path);
std::vector<DiscoveredServer> entryMapToServers(const ClientDescriptor& d, const boost::json::object& servers,
                                                const std::string& path);
bool evalCondition(const boost::json::object& entry, const TransportCondition& c, const ServerEntryMap& m);
// The member's value when it is a JSON string, else "".
std::string stringField(const boost::json::object& entry, std::string_view key);

}  // namespace corvd::discovery
