// The export bundle: every registered server with its launch data, modes and tools, as one
// JSON or YAML file to download. Environment, headers and credentials stay home (see
// export_redact.hpp for the arguments and URLs).
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "db/queries_servers.hpp"
#include "server/api/export_redact.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// The stored argument list when it is one of texts; empty otherwise.
std::vector<std::string> ArgsOf(const db::NullString& column) {
  std::vector<std::string> out;
  if (!column.Valid || column.String.empty()) return out;
  auto v = base::json::Parse(column.String);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.as_string());
  }
  return out;
}

boost::json::object ExportedServer(const Ctx& c, db::DB& database, const db::Server& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["client"] = s.client;
  o["transport"] = s.transport;
  if (s.command.Valid && !s.command.String.empty()) o["command"] = s.command.String;
  if (auto args = RedactArgs(ArgsOf(s.args)); !args.empty()) {
    boost::json::array a;
    for (auto& x : args) a.emplace_back(x);
    o["args"] = std::move(a);
  }
  if (s.url.Valid && !s.url.String.empty()) o["url"] = RedactURL(s.url.String);
  o["access_mode"] = s.access_mode;
  o["route_status"] = s.route_status;
  // A server whose tools cannot be read goes out without them.
  if (auto tools = db::ServerQueries(database.Read()).ListToolsByServer(c.Context(), s.id); tools && !tools->empty()) {
    boost::json::array a;
    for (const auto& t : *tools)
      a.push_back(boost::json::object{
          {"name", t.name}, {"classification", t.classification}, {"class_source", t.class_source}});
    o["tools"] = std::move(a);
  }
  return o;
}

// A plain scalar that a YAML reader with type resolution would take for a number, a switch or
// null; such texts go out quoted so the file reads back to texts.
bool ReadsAsOtherType(const std::string& text) {
  if (text.empty()) return false;
  const char first = text.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') return true;
  std::string lower;
  for (char ch : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  for (std::string_view word : {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~"})
    if (lower == word) return true;
  return false;
}

void EmitYAML(YAML::Emitter& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      out << YAML::BeginMap;
      for (const auto& m : v.get_object()) {
        out << YAML::Key << std::string(m.key());
        out << YAML::Value;
        EmitYAML(out, m.value());
      }
      out << YAML::EndMap;
      break;
    case boost::json::kind::array:
      out << YAML::BeginSeq;
      for (const auto& e : v.get_array()) EmitYAML(out, e);
      out << YAML::EndSeq;
      break;
    case boost::json::kind::string: {
      std::string text(v.get_string());
      if (ReadsAsOtherType(text)) out << YAML::DoubleQuoted;
      out << text;
      break;
    }
    default:
      out << base::json::Marshal(v);
  }
}

void handleExport(const Ctx& c, http::ResponseWriter& w) {
  const std::string format = c.Query("format");
  if (!format.empty() && format != "json" && format != "yaml") {
    WriteFailure(w, JSONText(base::ErrorKind::InvalidArgument, "invalid format; use json or yaml"));
    return;
  }
  const bool yaml = format == "yaml";
  db::DB* database = c.server.Database();
  auto servers = database ? db::ServerQueries(database->Read()).ListServers(c.Context())
                          : base::Result<std::vector<db::Server>>(base::Fail("no database"));
  if (!servers)
    return AnswerFailure(c, w, JSONText(base::ErrorKind::Internal, "failed to list servers").Because(servers.error()));
  const auto now = std::chrono::system_clock::now();
  boost::json::object bundle;
  bundle["exported_at"] = base::FormatRFC3339(now, true);
  bundle["version"] = c.server.cfg().Version;
  boost::json::array list;
  for (const auto& s : *servers) list.push_back(ExportedServer(c, *database, s));
  bundle["servers"] = std::move(list);

  std::string body;
  try {
    if (yaml) {
      YAML::Emitter out;
      EmitYAML(out, bundle);
      if (!out.good()) throw std::runtime_error(out.GetLastError());
      body = std::string(out.c_str()) + "\n";
    } else {
      body = base::json::MarshalIndent(bundle, "", "  ");
    }
  } catch (const std::exception& e) {
    return AnswerFailure(
        c, w, JSONText(base::ErrorKind::Internal, "failed to serialize export").Because(base::Error(e.what())));
  }
  // The day in the file name is the user's own, the time inside is UTC.
  const std::string name =
      "quillmere-export-" + base::FormatRFC3339(now, false).substr(0, 10) + (yaml ? ".yaml" : ".json");
  w.Header().Set("Content-Type", yaml ? "application/yaml" : "application/json");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

std::vector<Row> ExportRows() {
  return {
      {"GET", "/api/export", "handleExport", Raw(handleExport)},
  };
}

}  // namespace corvd::server
