/*
 * Converts the catalogue's types to JSON for output and parses the JSON texts stored in rows back
 * into those types. Writing is a set of overloads that nest: a result page calls the list
 * overload, which calls the entry overload, which extends the row's object. Reading goes through
 * small member helpers that share one rule, absent or null keeps the default and a wrong type is
 * an error, and the first error abandons the whole list. The functions hold no shared state.
 */
#include "mcpregistry/types.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace corvd::mcpregistry {

namespace json = boost::json;

namespace {

// Writes a nullable text as an object with two members, so a NULL column comes out as String ""
// with Valid false and stays distinguishable from a stored empty text.
json::value NullableText(const db::NullString& s) {
  json::object o;
  o["String"] = s.Valid ? s.String : std::string();
  o["Valid"] = s.Valid;
  return o;
}

// Reads a text member: absent or null is empty, any other type fails.
base::Status Text(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string())
    return base::Failf("json: cannot unmarshal {} into field {} of type string",
                       it->value().is_number() ? "number" : "value", key);
  out.assign(it->value().get_string().data(), it->value().get_string().size());
  return {};
}

// Keeps "not given" apart from "given but empty": absent or null leaves the optional unset, while
// "" sets it to an empty string. Text does the type check.
base::Status OptTextMember(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  std::string s;
  if (auto st = Text(o, key, s); !st) return st;
  out = std::move(s);
  return {};
}

// Accepts real JSON booleans only; 1 or "true" is an error. An absent or null member keeps the
// value the caller initialised.
base::Status Bool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_bool()) return base::Failf("json: cannot unmarshal value into field {} of type bool", key);
  out = it->value().get_bool();
  return {};
}

// Unlike its members, the element itself may not be null: a null in the list is an error here.
base::Result<EnvVar> DecodeEnvVar(const json::value& v) {
  if (!v.is_object()) return base::Fail("json: cannot unmarshal value into Go value of type EnvVar");
  const auto& o = v.get_object();
  EnvVar e;
  if (auto st = Text(o, "name", e.Name); !st) return std::unexpected(st.error());
  if (auto st = Text(o, "description", e.Description); !st) return std::unexpected(st.error());
  if (auto st = Bool(o, "isSecret", e.IsSecret); !st) return std::unexpected(st.error());
  if (auto st = Bool(o, "isRequired", e.IsRequired); !st) return std::unexpected(st.error());
  return e;
}

// Common entry point of the list decoders. A JSON null is read as an empty list, but empty text
// goes to the parser like any other text and is not special-cased here.
base::Result<json::array> ParseArray(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return json::array();
  if (!v->is_array()) return base::Fail("json: cannot unmarshal non-array into a list");
  return std::move(v->get_array());
}

}  // namespace

// The comparison is exact and case-sensitive, so "Finance" is not accepted.
bool IsCategory(std::string_view c) {
  return std::find(std::begin(kCategories), std::end(kCategories), c) != std::end(kCategories);
}

bool IsSortKey(std::string_view s) {
  return std::find(std::begin(kSortKeys), std::end(kSortKeys), s) != std::end(kSortKeys);
}

std::string Package::PackageName() const {
  return Identifier.empty() ? Name : Identifier;
}

// A known registry type wins over any hint, so an "npm" package with the hint "node" still gives
// "npx". For other types the hint comes before the runtime, and the result is empty when both are.
std::string Package::RuntimeCmd() const {
  if (RegistryType == "npm") return "npx";
  if (RegistryType == "pypi") return "uvx";
  if (RegistryType == "docker") return "docker";
  return RuntimeHint.empty() ? Runtime : RuntimeHint;
}

json::value ToJson(const EnvVar& v) {
  json::object o;
  o["name"] = v.Name;
  o["description"] = v.Description;
  o["isSecret"] = v.IsSecret;
  o["isRequired"] = v.IsRequired;
  return o;
}

// The key spelling, including the mixed style of runtime_hint, is the one DecodePackages reads;
// change them together or stored packages lose members silently.
json::value ToJson(const Package& p) {
  json::object o;
  o["registryName"] = p.RegistryName;
  o["identifier"] = p.Identifier;
  o["name"] = p.Name;
  o["version"] = p.Version;
  o["registryType"] = p.RegistryType;
  o["runtime_hint"] = p.RuntimeHint;
  o["runtime"] = p.Runtime;
  // An unset list is written as null and a set but empty one as [], so readers can tell the two
  // apart.
  if (p.EnvironmentVariables) {
    json::array a;
    for (const auto& e : *p.EnvironmentVariables) a.push_back(ToJson(e));
    o["environmentVariables"] = std::move(a);
  } else {
    o["environmentVariables"] = nullptr;
  }
  return o;
}

// The member names are the JSON contract with the clients. The three nullable columns go through
// NullableText and come out as objects; the others are plain values.
json::value ToJson(const db::RegistryCacheEntry& r) {
  json::object o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["description"] = r.description;
  o["version"] = r.version;
  o["is_latest"] = r.is_latest;
  o["published_at"] = NullableText(r.published_at);
  o["updated_at_reg"] = NullableText(r.updated_at_reg);
  o["packages_json"] = NullableText(r.packages_json);
  o["cached_at"] = r.cached_at;
  o["icon_url"] = r.icon_url;
  o["use_count"] = r.use_count;
  o["source_url"] = r.source_url;
  o["remotes_json"] = r.remotes_json;
  o["env_vars_json"] = r.env_vars_json;
  o["visitors_week"] = r.visitors_week;
  o["visitors_4week"] = r.visitors_4week;
  o["visitors_total"] = r.visitors_total;
  o["is_official"] = r.is_official;
  o["category"] = r.category;
  return o;
}

// Adds the count to the row's own object, so an entry is flat and not a row nested in a wrapper.
// This relies on the row overload returning an object.
json::value ToJson(const SearchEntry& e) {
  json::value v = ToJson(e.row);
  v.as_object()["alternatives"] = e.Alternatives;
  return v;
}

json::value ToJson(const std::vector<SearchEntry>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& e : list) a.push_back(ToJson(e));
  return a;
}

json::value ToJson(const SearchResult& r) {
  json::object o;
  o["entries"] = ToJson(r.Entries);
  o["next_cursor"] = r.NextCursor;
  o["total_count"] = r.TotalCount;
  return o;
}

// Absence takes two forms here: packages, remotes and _meta are always present and may be null,
// while icons is left out when there are none.
json::value ToJson(const RegistryServer& s) {
  json::object o;
  o["name"] = s.Name;
  o["description"] = s.Description;
  if (s.Packages) {
    json::array a;
    for (const auto& p : *s.Packages) a.push_back(ToJson(p));
    o["packages"] = std::move(a);
  } else {
    o["packages"] = nullptr;
  }
  if (s.Remotes) {
    json::array a;
    for (const auto& r : *s.Remotes) a.push_back(json::object{{"transportType", r.TransportType}, {"url", r.URL}});
    o["remotes"] = std::move(a);
  } else {
    o["remotes"] = nullptr;
  }
  if (!s.Icons.empty()) {
    json::array a;
    for (const auto& i : s.Icons) {
      json::object io{{"src", i.Src}};
      // An empty MIME type is dropped, so an icon may consist of src alone.
      if (!i.MimeType.empty()) io["mimeType"] = i.MimeType;
      a.push_back(std::move(io));
    }
    o["icons"] = std::move(a);
  }
  o["_meta"] = s.Meta ? json::value(*s.Meta) : json::value(nullptr);
  o["createdAt"] = s.CreatedAt;
  o["updatedAt"] = s.UpdatedAt;
  return o;
}

// Compares the exact text without parsing it. A spelling such as "[ ]" passes and then decodes to
// an empty list, which is why GetDetail also checks that the decoded list is not empty.
bool HasPackagesText(const db::NullString& text) {
  return text.Valid && !text.String.empty() && text.String != "[]" && text.String != "null";
}

// One bad element fails the whole text, so callers never see half of a row's packages. Element
// order is kept.
base::Result<std::vector<Package>> DecodePackages(std::string_view text) {
  auto arr = ParseArray(text);
  if (!arr) return std::unexpected(arr.error());
  std::vector<Package> out;
  for (const auto& v : *arr) {
    if (!v.is_object()) return base::Fail("json: cannot unmarshal value into Go value of type Package");
    const auto& o = v.get_object();
    Package p;
    // Pairs each JSON key with the field it fills; the first pair is typed out so that the
    // remaining braces can convert to it.
    for (auto [key, field] : {std::pair{"registryName", &p.RegistryName},
                              {"identifier", &p.Identifier},
                              {"name", &p.Name},
                              {"version", &p.Version},
                              {"registryType", &p.RegistryType},
                              {"runtime_hint", &p.RuntimeHint},
                              {"runtime", &p.Runtime}}) {
      if (auto st = Text(o, key, *field); !st) return std::unexpected(st.error());
    }
    // The optional is set only for an actual array, even an empty one, so null and [] survive a
    // decode followed by ToJson.
    if (auto it = o.find("environmentVariables"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_array()) return base::Fail("json: cannot unmarshal value into field environmentVariables");
      std::vector<EnvVar> vars;
      for (const auto& e : it->value().get_array()) {
        auto ev = DecodeEnvVar(e);
        if (!ev) return std::unexpected(ev.error());
        vars.push_back(std::move(*ev));
      }
      p.EnvironmentVariables = std::move(vars);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Each element must be an object, as in a package's own variable list, since both use
// DecodeEnvVar.
base::Result<std::vector<EnvVar>> DecodeEnvVars(std::string_view text) {
  auto arr = ParseArray(text);
  if (!arr) return std::unexpected(arr.error());
  std::vector<EnvVar> out;
  for (const auto& v : *arr) {
    auto e = DecodeEnvVar(v);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Transport is a plain text, so a missing one reads as empty; the other members are optionals and
// stay unset when missing.
base::Result<std::vector<PulseMCPRemote>> DecodeRemotes(std::string_view text) {
  auto arr = ParseArray(text);
  if (!arr) return std::unexpected(arr.error());
  std::vector<PulseMCPRemote> out;
  for (const auto& v : *arr) {
    if (!v.is_object()) return base::Fail("json: cannot unmarshal value into Go value of type PulseMCPRemote");
    const auto& o = v.get_object();
    PulseMCPRemote r;
    if (auto st = OptTextMember(o, "url_direct", r.URLDirect); !st) return std::unexpected(st.error());
    if (auto st = OptTextMember(o, "url_setup", r.URLSetup); !st) return std::unexpected(st.error());
    if (auto st = Text(o, "transport", r.Transport); !st) return std::unexpected(st.error());
    if (auto st = OptTextMember(o, "authentication_method", r.AuthenticationMethod); !st)
      return std::unexpected(st.error());
    if (auto st = OptTextMember(o, "cost", r.Cost); !st) return std::unexpected(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

// "tools/My-Server" gives "my-server" and "My-Server" gives the same, so ids that differ only in
// prefix or case share a slug. An id ending in "/" gives an empty slug.
std::string slugFromQualifiedName(std::string_view id) {
  auto slash = id.rfind('/');
  return base::ToLower(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

}  // namespace corvd::mcpregistry
