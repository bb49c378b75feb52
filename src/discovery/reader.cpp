/*
 * Reads one client's configuration files into DiscoveredServer entries, guided by its descriptor.
 * ParseByDescriptor expands the candidate paths and picks a reader; the probe functions keep the
 * files that parse as the client's JSON and note why others were passed over; parseServersFromData
 * then finds the servers object and entryMapToServers converts its members. Probing keeps the
 * bytes and not the parsed document, so a qualifying file is parsed again, and both steps must use
 * the same commentsAllowed value.
 */
#include "discovery/reader.hpp"

#include <re2/re2.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "discovery/descriptor_registry.hpp"

namespace corvd::discovery {
namespace {

// Decodes v as an object the way the readers need: null is an empty object, anything
// else that is not an object is an error.
base::Result<boost::json::object> AsObject(const boost::json::value& v) {
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return base::Failf("json: cannot unmarshal {} into an object", base::json::KindName(v));
  return v.get_object();
}

// The raw value at the descriptor's servers path, or nothing.
const boost::json::value* navigateToServers(const ClientDescriptor& d, const boost::json::object& top) {
  if (d.serversKeyPath.empty()) return top.if_contains(d.ServersKeyOrDefault());
  const boost::json::object* cur = &top;
  static const boost::json::object kEmpty;
  // For the path ["a", "b"], the first round steps into "a" and the second returns the value of
  // "b", whatever its type. A missing key or a non-object on the way means no servers, while a
  // non-object at the end is left for parseServersFromData to report as an error.
  for (std::size_t i = 0; i < d.serversKeyPath.size(); ++i) {
    const boost::json::value* v = cur->if_contains(d.serversKeyPath[i]);
    if (v == nullptr) return nullptr;
    if (i + 1 == d.serversKeyPath.size()) return v;
    if (v->is_null()) {
      cur = &kEmpty;
    } else if (v->is_object()) {
      cur = &v->get_object();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

// The server's address: the first of the client's address members that the entry holds.
std::string UrlOf(const ClientDescriptor& d, const boost::json::object& entry) {
  // With urlFields set, the mapped "url" name is not consulted; the list alone decides, and empty
  // or non-string members are passed over.
  if (d.urlFields.empty()) return stringField(entry, d.serverEntry.field("url"));
  for (const auto& f : d.urlFields)
    if (auto url = stringField(entry, f); !url.empty()) return url;
  return "";
}

std::string TransportOf(const ClientDescriptor& d, const boost::json::object& entry) {
  // The first rule that holds wins, so a rule of type "always" makes those after it unreachable.
  for (const auto& rule : d.transport) {
    if (evalCondition(entry, rule.condition, d.serverEntry)) return rule.transport;
  }
  return "stdio";
}

// The choice of file is final once one qualifies: if its servers member is not an object, the
// client fails with that path and later candidates are not tried.
ParseOutcome parseSingleConfig(const ClientDescriptor& d, const std::vector<std::string>& candidates) {
  ParseOutcome out;
  auto f = probeConfig(candidates, d.commentsAllowed, &out.skipped);
  if (!f) return out;
  out.path = f->path;
  auto servers = parseServersFromData(d, f->content, f->path);
  if (!servers) {
    out.error = servers.error();
    return out;
  }
  out.servers = std::move(*servers);
  return out;
}

// Every file of the client is read on its own: one that cannot be read never hides the servers
// of the others (it is named in skipped). Only when no file gives servers and one failed is the
// client's outcome that failure.
ParseOutcome parseMultiConfig(const ClientDescriptor& d, const std::vector<std::string>& candidates) {
  ParseOutcome out;
  auto files = probeAllConfigs(candidates, d.commentsAllowed, &out.skipped);
  if (files.empty()) return out;
  std::optional<std::pair<std::string, base::Error>> firstFailure;
  // Set by the first file that parses, even one without servers, which tells a client that was
  // read but is empty from one whose files all failed.
  std::string firstGood;
  for (const auto& f : files) {
    auto servers = parseServersFromData(d, f.content, f.path);
    if (!servers) {
      if (!firstFailure) firstFailure.emplace(f.path, servers.error());
      out.skipped.push_back({f.path, servers.error().Message()});
      continue;
    }
    if (firstGood.empty()) firstGood = f.path;
    for (auto& s : *servers) out.servers.push_back(std::move(s));
  }
  if (firstGood.empty() && firstFailure) {
    out.skipped.pop_back();  // reported as the client's error instead
    out.path = firstFailure->first;
    out.error = firstFailure->second;
    return out;
  }
  out.path = firstGood;
  return out;
}

}  // namespace

// Defined in openclaw.cpp and not declared in the header, so a change to its parameters must be
// made in both places.
ParseOutcome parseOpenClawDual(const ClientDescriptor& d, const std::vector<std::string>& candidates,
                               const Logger& log);

std::string WhyUnreadable(std::string_view data, bool commentsAllowed) {
  if (ParseClientJSON(data, commentsAllowed)) return "";
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) return "it is empty";
  // These two reasons apply only to strict clients. For {"a":1,} the strict parse fails and the
  // lenient one succeeds, so the trailing comma is named instead of a general syntax error.
  if (!commentsAllowed) {
    if (data.starts_with("\xEF\xBB\xBF")) return "it begins with a byte order mark, which this client's files may not";
    if (ParseClientJSON(data, true)) return "it holds comments or trailing commas, which this client's files may not";
  }
  // The first line has returned for text that parses, so this repeat of the same parse holds an
  // error to quote.
  auto err = ParseClientJSON(data, commentsAllowed);
  return "it is not JSON: " + err.error().Message();
}

namespace {

// One candidate: its bytes when it qualifies; else nullopt, and skipped says why (unless the
// file does not exist).
std::optional<std::string> ProbeOne(const std::string& path, bool commentsAllowed, std::vector<SkippedFile>* skipped) {
  auto data = base::ReadFile(path);
  if (!data) {
    // Most clients list places where a file may be, so a missing one is no news; a file that
    // exists but cannot be opened is.
    if (skipped && !data.error().Is(base::ErrorKind::NotFound))
      skipped->push_back({path, "it cannot be read: " + data.error().Message()});
    return std::nullopt;
  }
  if (ParseClientJSON(*data, commentsAllowed)) return std::move(*data);
  // A YAML file is its client's other format, which this reader does not read.
  const bool yaml = path.ends_with(".yaml") || path.ends_with(".yml");
  if (skipped && !yaml) skipped->push_back({path, WhyUnreadable(*data, commentsAllowed)});
  return std::nullopt;
}

}  // namespace

std::optional<QualifiedFile> probeConfig(const std::vector<std::string>& candidates, bool commentsAllowed,
                                         std::vector<SkippedFile>* skipped) {
  // Stops at the first file that qualifies. A broken earlier candidate does not block a good later
  // one, and its reason is kept in skipped.
  for (const auto& c : candidates)
    if (auto data = ProbeOne(c, commentsAllowed, skipped)) return QualifiedFile{c, std::move(*data)};
  return std::nullopt;
}

std::vector<QualifiedFile> probeAllConfigs(const std::vector<std::string>& candidates, bool commentsAllowed,
                                           std::vector<SkippedFile>* skipped) {
  std::vector<QualifiedFile> out;
  for (const auto& c : candidates)
    if (auto data = ProbeOne(c, commentsAllowed, skipped)) out.push_back({c, std::move(*data)});
  return out;
}

ParseOutcome ParseByDescriptor(const ClientDescriptor& d, const Logger& log) {
  auto candidates = expandPaths(platformPaths(d));
  // Tested before multiConfig, so the special reader wins when a descriptor sets both.
  if (d.special == "openclaw_dual") return parseOpenClawDual(d, candidates, log);
  if (d.multiConfig) return parseMultiConfig(d, candidates);
  return parseSingleConfig(d, candidates);
}

base::Result<std::vector<DiscoveredServer>> parseServersFromData(const ClientDescriptor& d, std::string_view content,
                                                                 const std::string& path) {
  auto doc = ParseClientJSON(content, d.commentsAllowed);
  if (!doc) return base::WrapFail(fmt::format("{}: parse {}", d.id, path), doc.error());
  auto top = AsObject(*doc);
  if (!top) return base::WrapFail(fmt::format("{}: parse {}", d.id, path), top.error());
  const boost::json::value* found = navigateToServers(d, *top);
  // A file without the servers member was still read: the empty list is a success, not an error.
  if (found == nullptr) return std::vector<DiscoveredServer>{};
  auto servers = AsObject(*found);
  if (!servers) return base::WrapFail(fmt::format("{}: parse servers map in {}", d.id, path), servers.error());
  return entryMapToServers(d, *servers, path);
}

std::vector<DiscoveredServer> entryMapToServers(const ClientDescriptor& d, const boost::json::object& servers,
                                                const std::string& path) {
  std::vector<DiscoveredServer> out;
  const ServerEntryMap& m = d.serverEntry;
  for (const auto& kv : servers) {
    if (!kv.value().is_object()) continue;
    const auto& entry = kv.value().get_object();
    DiscoveredServer s;
    s.Name = std::string(kv.key());
    s.Client = d.id;
    s.ConfigPath = path;
    s.Command = stringField(entry, m.field("command"));
    s.URL = UrlOf(d, entry);
    s.Transport = TransportOf(d, entry);
    if (const auto* args = entry.if_contains(m.field("args")); args && args->is_array()) {
      std::vector<std::string> list;
      // A non-string argument becomes "" instead of being dropped, so the others keep their
      // positions: ["-p", 8080, "x"] gives "-p", "", "x".
      for (const auto& a : args->get_array()) list.push_back(a.is_string() ? std::string(a.get_string()) : "");
      s.Args = std::move(list);
    }
    // Keeps the name of a non-string member with an empty value, so {"PORT": 8080} still shows
    // that PORT is set.
    auto texts = [](const boost::json::object& o) {
      std::map<std::string, std::string> out;
      for (const auto& e : o)
        out[std::string(e.key())] = e.value().is_string() ? std::string(e.value().get_string()) : "";
      return out;
    };
    if (const auto* env = entry.if_contains(m.field("env")); env && env->is_object()) s.Env = texts(env->get_object());
    // This name is fixed, unlike the others, which go through the descriptor's field mapping.
    if (const auto* headers = entry.if_contains("headers"); headers && headers->is_object())
      s.Headers = texts(headers->get_object());
    out.push_back(std::move(s));
  }
  return out;
}

std::string stringField(const boost::json::object& entry, std::string_view key) {
  const auto* v = entry.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->get_string());
}

// Judges one transport rule against one entry; an unknown condition type does not hold, so
// TransportOf moves on to the next rule.
bool evalCondition(const boost::json::object& entry, const TransportCondition& c, const ServerEntryMap& m) {
  auto member = [&] { return stringField(entry, m.field(c.field)); };
  if (c.type == "always") return true;
  // Holds only for a non-empty string: a member that is "" or a number counts as missing.
  if (c.type == "field_exists") return !member().empty();
  // A missing member reads as "", so a rule with an empty value holds when the member is absent.
  if (c.type == "field_equals") return member() == c.value;
  if (c.type == "field_match") {
    // An empty pattern would match any text, so it is refused before RE2 sees it.
    if (c.pattern.empty()) return false;
    // RE2: a descriptor's pattern runs in linear time on whatever a client's file holds.
    re2::RE2::Options o;
    o.set_log_errors(false);
    re2::RE2 re(c.pattern, o);
    if (!re.ok()) return false;  // a pattern that does not compile never holds
    // The match may lie anywhere in the text: the pattern "sse" holds for "/sse/v1", and one meant
    // for the whole value needs ^ and $.
    return re2::RE2::PartialMatch(member(), re);
  }
  return false;
}

}  // namespace corvd::discovery
