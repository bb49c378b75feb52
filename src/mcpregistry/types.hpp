#pragma once
// The catalogue's types and their JSON form: search entries and pages, the detail of one
// entry, its packages, variables and remote endpoints.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/rows_registry.hpp"

namespace corvd::mcpregistry {

// The sort keys and the categories the paged search accepts, in their fixed order.
inline constexpr std::string_view kSortKeys[] = {"popular", "trending", "recent", "alpha", "relevance"};
inline constexpr std::string_view kCategories[] = {"dev-tools",     "data-analytics", "ai-ml",    "communication",
                                                   "productivity",  "cloud-infra",    "design",   "search-web",
                                                   "files-storage", "finance",        "security", "other"};
bool IsCategory(std::string_view c);
bool IsSortKey(std::string_view s);

// Entries below this weekly popularity are not listed by the plain and paged searches.
inline constexpr int64_t kListingThreshold = 1000;

struct EnvVar {
  std::string Name;
  std::string Description;
  bool IsSecret = false;
  bool IsRequired = false;
};

struct Package {
  std::string RegistryName;
  std::string Identifier;
  std::string Name;
  std::string Version;
  std::string RegistryType;
  std::string RuntimeHint;
  std::string Runtime;
  std::optional<std::vector<EnvVar>> EnvironmentVariables;  // null when absent

  // Identifier, else Name.
  std::string PackageName() const;
  // The command that launches the package: npx, uvx, docker, else the hint or runtime.
  std::string RuntimeCmd() const;
};

struct Remote {
  std::string TransportType;
  std::string URL;
};

struct RegistryIcon {
  std::string Src;
  std::string MimeType;
};

// One remote endpoint of a row's remotes_json; absent texts are nullopt.
struct PulseMCPRemote {
  std::optional<std::string> URLDirect;
  std::optional<std::string> URLSetup;
  std::string Transport;
  std::optional<std::string> AuthenticationMethod;
  std::optional<std::string> Cost;
};

// A row as the search lists it, with the number of rows of the same slug merged into it.
struct SearchEntry {
  db::RegistryCacheEntry row;
  int64_t Alternatives = 0;
};

struct SearchResult {
  std::vector<SearchEntry> Entries;
  std::string NextCursor;
  int64_t TotalCount = 0;
};

// The detail of one entry.
struct RegistryServer {
  std::string Name;
  std::string Description;
  std::optional<std::vector<Package>> Packages;  // null when none
  std::optional<std::vector<Remote>> Remotes;    // the detail fills none
  std::vector<RegistryIcon> Icons;               // left out of the JSON when empty
  std::optional<boost::json::object> Meta;       // "_meta"
  std::string CreatedAt;
  std::string UpdatedAt;
};

boost::json::value ToJson(const EnvVar& v);
boost::json::value ToJson(const Package& p);
boost::json::value ToJson(const db::RegistryCacheEntry& row);
boost::json::value ToJson(const SearchEntry& e);
boost::json::value ToJson(const std::vector<SearchEntry>& list);
boost::json::value ToJson(const SearchResult& r);
boost::json::value ToJson(const RegistryServer& s);

// A stored packages text that names packages: set, and neither "", "[]" nor "null".
bool HasPackagesText(const db::NullString& text);
// The packages of a stored text; an error when it is not a JSON array of package objects.
// Members that are absent or null read as empty; other members are ignored.
base::Result<std::vector<Package>> DecodePackages(std::string_view text);
// The variables of a row's env_vars_json.
base::Result<std::vector<EnvVar>> DecodeEnvVars(std::string_view text);
// The endpoints of a row's remotes_json.
base::Result<std::vector<PulseMCPRemote>> DecodeRemotes(std::string_view text);

// The text after the last "/" of a catalogue id, in lower case (the whole id without one).
std::string slugFromQualifiedName(std::string_view id);

}  // namespace corvd::mcpregistry
