#pragma once
// A client descriptor: how one AI client keeps its MCP servers — candidate files per
// operating system, the member path of its servers object, transport rules, whether we may
// write the file, and its per-project MCP file. Decoded from a small YAML document.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::discovery {

struct ConfigPath {
  std::string platform;  // "windows", "linux" or "darwin"
  std::string path;      // may hold $HOME, $XDG_CONFIG_HOME, $APPDATA, $USERPROFILE
  int priority = 0;      // 0 counts as 1; lower is tried first
};

// Member names inside one server entry, for clients that do not use the usual ones.
struct ServerEntryMap {
  std::string command;
  std::string args;
  std::string env;
  std::string url;
  std::string transportHint;

  // The client's member name for a logical one ("command", "args", "env", "url", "type");
  // the logical name itself when unmapped or not one of the five.
  std::string field(std::string_view logical) const;
};

struct TransportCondition {
  std::string type;  // "always", "field_exists", "field_equals", "field_match"
  std::string field;
  std::string value;
  std::string pattern;
};

struct TransportRule {
  TransportCondition condition;
  std::string transport;  // "stdio", "http" or "sse"
};

struct ClientDescriptor {
  std::string id;
  std::string name;
  std::vector<ConfigPath> paths;
  bool multiConfig = false;
  std::string serversKey;
  std::vector<std::string> serversKeyPath;
  ServerEntryMap serverEntry;
  std::vector<TransportRule> transport;
  // The members an entry may name its server's address in, in the order the client reads them
  // (Gemini CLI: "httpUrl" for streamable HTTP, "url" for SSE); empty: the "url" member alone.
  // The transport rules say which transport each one is.
  std::vector<std::string> urlFields;
  bool canonicalPath = false;
  std::string domain;
  std::string special;
  bool displayOnly = false;
  std::string projectLocalPath;
  std::string projectServersKey;
  // Names below a project the client reads hooks or MCP servers from, each a command it runs when
  // the user opens the project; a name ending in "/" is a folder whose every file counts.
  std::vector<std::string> projectCommandFiles;
  // The client reads its files (its project file too) as JSON with comments and trailing
  // commas; false: strict JSON, a file with a comment is not one of its files.
  bool commentsAllowed = false;

  bool IsWritable() const { return !displayOnly; }
  // serversKey, else "mcpServers".
  std::string ServersKeyOrDefault() const { return serversKey.empty() ? "mcpServers" : serversKey; }
  // projectServersKey, else serversKey.
  std::string ProjectServersKey() const { return projectServersKey.empty() ? serversKey : projectServersKey; }
};

// Decodes one descriptor file. Unknown keys are ignored; a key present with an empty value
// means the same as its absence; a value of the wrong type fails the whole file.
base::Result<ClientDescriptor> DecodeDescriptor(std::string_view yaml);

}  // namespace corvd::discovery
