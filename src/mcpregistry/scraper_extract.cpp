// The README rules of the scraper: configuration blocks, shell blocks, variable tables and
// export lines. Every pattern is RE2 (linear time over outside text) and built once.
#include <re2/re2.h>

#include <set>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcpregistry/scraper.hpp"

namespace corvd::mcpregistry {

namespace json = boost::json;

namespace {

struct Patterns {
  // The lazy body stops at the next fence, and (?s:) lets it span lines. A fence marked with
  // another language does not match, as the newline must follow directly.
  RE2 jsonBlock{"```(?:json)?\\n((?s:.*?))```"};
  RE2 shellBlock{"```(?:bash|sh)\\n((?s:.*?))```"};
  RE2 npx{"(?m)(?:^|\\s)npx\\s+(?:-y\\s+)?(@[\\w-]+/[\\w@.-]+|\\w[\\w.-]*)"};
  RE2 npmGlobal{"npm\\s+(?:install|i)\\s+(?:--global|-g)\\s+(@[\\w-]+/[\\w@.-]+|\\w[\\w.-]*)"};
  // The "=" has its own group so that a bare NAME can be told from NAME= with nothing after it.
  RE2 exportLine{"(?m)^(?:export\\s+)?([A-Z][A-Z0-9_]{2,})(?:(=)(.*))?$"};
  RE2 upperName{"[A-Z][A-Z0-9_]{2,}"};
  RE2 tickedName{"`?([A-Z][A-Z0-9_]{2,})`?"};
  RE2 angle{"<(?s:.+)>"};
  RE2 yourPrefix{"(?i)your[-_](?s:.*)"};
  RE2 dollarBrace{"\\$\\{(?s:.+)\\}"};
  // The word boundaries keep "note" from counting as "no".
  RE2 saysOptional{"(?i)\\b(?:no|optional|false)\\b|❌"};
  RE2 saysRequired{"(?i)\\b(?:yes|required|true)\\b|✅"};
};

// RE2 objects can be matched from several threads at once through const access, so one shared set
// serves all callers.
const Patterns& P() {
  static const Patterns p;
  return p;
}

bool NeverTaken(std::string_view pkg) {
  return pkg == "@smithery/cli" || pkg == "@modelcontextprotocol/inspector";
}

// Looks for the words as substrings in any case: "API_KEY" is lowered to "api_key" and contains
// "key".
bool NamesSecret(std::string_view value) {
  std::string lower = base::ToLower(value);
  for (std::string_view w : {"token", "key", "secret", "password", "credential"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// The contents of the blocks that re opens, in order, each search resuming after the last.
std::vector<std::string_view> Blocks(const RE2& re, std::string_view text) {
  // The views point into text, so the caller must keep the README alive while it uses them.
  std::vector<std::string_view> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece content;
  while (RE2::FindAndConsume(&input, re, &content)) out.emplace_back(content.data(), content.size());
  return out;
}

// Also true for an empty cell. It recognises the rule under a table header, such as "---" or
// ":--:".
bool OnlySeparator(std::string_view cell) {
  for (char c : cell)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '\v' && c != '|' && c != ':' && c != '-')
      return false;
  return true;
}

bool HasSpace(std::string_view s) {
  return s.find_first_of(" \t\n\f\r\v") != std::string_view::npos;
}

// The -y answers npx's install question in advance; a server started without a terminal could not
// answer it.
ReadmeScrapeResult NpxResult(std::string pkg) {
  ReadmeScrapeResult r;
  r.Command = "npx";
  r.Args = {"-y", std::move(pkg)};
  return r;
}

}  // namespace

// The patterns must cover the whole value. "<token>", "your-api-key", "${TOKEN}" and "API_KEY" are
// placeholders, while "3000" is a real value.
bool isPlaceholderValue(std::string_view v) {
  const auto& p = P();
  re2::StringPiece s(v.data(), v.size());
  return v.empty() || RE2::FullMatch(s, p.upperName) || RE2::FullMatch(s, p.angle) || RE2::FullMatch(s, p.yourPrefix) ||
         RE2::FullMatch(s, p.dollarBrace);
}

std::vector<json::object> extractMCPServersBlocks(std::string_view readme) {
  std::vector<json::object> out;
  for (auto content : Blocks(P().jsonBlock, readme)) {
    std::string_view trimmed = base::TrimSpace(content);
    // A cheap text test that spares parsing unrelated blocks. The key may still be nested deeper
    // or sit inside a string, so the parsed object is checked again below.
    if (trimmed.find("\"mcpServers\"") == std::string_view::npos) continue;
    auto v = base::json::Parse(trimmed);
    if (!v || !v->is_object() || !v->get_object().contains("mcpServers")) continue;
    out.push_back(std::move(v->get_object()));
  }
  return out;
}

// Gives the first server, in the order written, that has a command. If the first has just a URL
// and the second has the command "uvx", the second is returned. One value of a wrong type anywhere
// rejects the block, and the scraper moves on to the next.
std::optional<ReadmeScrapeResult> parseMCPServersBlock(const json::object& block) {
  auto it = block.find("mcpServers");
  if (it == block.end()) return std::nullopt;
  if (it->value().is_null()) return std::nullopt;
  if (!it->value().is_object()) return std::nullopt;
  // The whole object must decode as server configurations before any is taken.
  std::vector<ReadmeScrapeResult> servers;
  for (const auto& m : it->value().get_object()) {
    ReadmeScrapeResult r;
    // A null server counts as one without settings: it does not spoil the block, and the last loop
    // passes over it for lack of a command.
    if (m.value().is_null()) {
      servers.push_back(std::move(r));
      continue;
    }
    if (!m.value().is_object()) return std::nullopt;
    const auto& o = m.value().get_object();
    if (auto c = o.find("command"); c != o.end() && !c->value().is_null()) {
      if (!c->value().is_string()) return std::nullopt;
      r.Command = std::string(c->value().get_string());
    }
    if (auto a = o.find("args"); a != o.end() && !a->value().is_null()) {
      if (!a->value().is_array()) return std::nullopt;
      for (const auto& e : a->value().get_array()) {
        // A null argument becomes an empty one instead of being dropped, so the arguments after it
        // keep their positions.
        if (e.is_null()) {
          r.Args.emplace_back();
          continue;
        }
        if (!e.is_string()) return std::nullopt;
        r.Args.emplace_back(e.get_string());
      }
    }
    if (auto e = o.find("env"); e != o.end() && !e->value().is_null()) {
      if (!e->value().is_object()) return std::nullopt;
      std::vector<std::pair<std::string, std::string>> env;
      for (const auto& kv : e->value().get_object()) {
        if (kv.value().is_null()) {
          env.emplace_back(std::string(kv.key()), "");
          continue;
        }
        if (!kv.value().is_string()) return std::nullopt;
        env.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
      }
      // Set even when the "env" object has no members, so an empty list and an absent "env"
      // (nullopt) stay distinct.
      r.Env = std::move(env);
    }
    servers.push_back(std::move(r));
  }
  for (auto& s : servers)
    if (!s.Command.empty()) return std::move(s);
  return std::nullopt;
}

// Having a "bin" is what marks the package as runnable; its contents are checked for type but not
// used. The name "@acme/tool" with a "bin" of {"tool": "cli.js"} gives npx -y @acme/tool. An empty
// object, or a member that is neither string nor null, gives nothing.
std::optional<ReadmeScrapeResult> packageJSONBinCommand(const std::optional<PackageJSONRaw>& pkg) {
  if (!pkg || !pkg->Bin || pkg->Name.empty()) return std::nullopt;
  const json::value& bin = *pkg->Bin;
  bool ok = bin.is_null() || bin.is_string();
  if (!ok && bin.is_object() && !bin.get_object().empty()) {
    ok = true;
    for (const auto& m : bin.get_object()) ok = ok && (m.value().is_string() || m.value().is_null());
  }
  if (!ok) return std::nullopt;
  return NpxResult(pkg->Name);
}

std::optional<ReadmeScrapeResult> extractNpxFromBashBlocks(std::string_view readme) {
  const auto& p = P();
  for (auto block : Blocks(p.shellBlock, readme)) {
    // Within one block an npx line beats an npm global install, even one written above it. Across
    // blocks the earlier block wins.
    for (const RE2* re : {&p.npx, &p.npmGlobal}) {
      re2::StringPiece input(block.data(), block.size());
      re2::StringPiece pkg;
      // Continues after an excluded package, so a usable one later in the same block is still
      // found.
      while (RE2::FindAndConsume(&input, *re, &pkg)) {
        std::string_view name(pkg.data(), pkg.size());
        if (!NeverTaken(name)) return NpxResult(std::string(name));
      }
    }
  }
  return std::nullopt;
}

std::vector<EnvVar> envVarsFromScrape(const ReadmeScrapeResult& result) {
  std::vector<EnvVar> out;
  if (!result.Env) return out;
  for (const auto& [name, value] : *result.Env) {
    // A placeholder means the user has to supply the value, so it sets both the secret and the
    // required flag. A concrete value sets neither.
    bool placeholder = isPlaceholderValue(value);
    out.push_back(EnvVar{name, "", placeholder, placeholder});
  }
  return out;
}

// Reads any line framed by "|" as a table row, without looking for a header. A header such as
// "Variable" adds nothing because it is not an upper-case name.
std::vector<EnvVar> extractEnvVarTable(std::string_view readme) {
  const auto& p = P();
  std::vector<EnvVar> out;
  std::set<std::string> taken;
  for (std::string_view line : base::Split(readme, "\n")) {
    if (line.size() < 3 || line.front() != '|' || line.back() != '|') continue;
    std::vector<std::string> cells;
    for (const auto& c : base::Split(line.substr(1, line.size() - 2), "|")) cells.emplace_back(base::TrimSpace(c));
    if (cells.empty() || OnlySeparator(cells[0])) continue;

    auto says = [](const RE2& re, const std::string& cell) { return RE2::PartialMatch(cell, re); };
    bool anyOptional = false, anyRequired = false;
    for (const auto& c : cells) {
      anyOptional = anyOptional || says(p.saysOptional, c);
      anyRequired = anyRequired || says(p.saysRequired, c);
    }
    // Required is the default: a row is optional when some cell has an optional word and no cell
    // has a required one. "Defaults to false" alone makes it optional, and a "yes" in another cell
    // makes it required again.
    const bool required = !anyOptional || anyRequired;

    std::string description;
    bool placeholderCell = false;
    for (std::size_t i = 1; i < cells.size(); ++i) {
      const std::string& c = cells[i];
      if (c.empty()) continue;
      if (isPlaceholderValue(c)) placeholderCell = true;
      // A one-word flag such as "Yes" is kept out of the description; a sentence that contains
      // such a word is not.
      bool flagToken = !HasSpace(c) && (says(p.saysOptional, c) || says(p.saysRequired, c));
      if (flagToken || OnlySeparator(c)) continue;
      // The longest remaining cell is taken as the description, and on equal length the one
      // further left.
      if (c.size() > description.size()) description = c;
    }

    // One cell may list several names, as in "`API_KEY`, `API_URL`". They share the row's
    // description and required flag, but the name test for secrets is made for each.
    for (const auto& piece : base::Split(cells[0], ",")) {
      std::string trimmed(base::TrimSpace(piece));
      std::string name;
      if (!RE2::FullMatch(trimmed, p.tickedName, &name)) continue;
      // The first row that names a variable wins; later ones are ignored, description included.
      if (!taken.insert(name).second) continue;
      bool secret = NamesSecret(name) || placeholderCell;
      out.push_back(EnvVar{name, description, secret, required});
    }
  }
  return out;
}

// In a shell block, "export API_KEY=your-key" gives a required secret, "PORT=3000" gives neither
// flag, and a bare "export GH_TOKEN" gives a required secret because of its name.
std::vector<EnvVar> extractShellExports(std::string_view readme) {
  const auto& p = P();
  std::vector<EnvVar> out;
  std::set<std::string> taken;
  for (auto block : Blocks(p.shellBlock, readme)) {
    re2::StringPiece input(block.data(), block.size());
    std::string name, eq, value;
    while (RE2::FindAndConsume(&input, p.exportLine, &name, &eq, &value)) {
      if (!taken.insert(name).second) continue;
      EnvVar v{name, "", false, false};
      // RE2 clears the string of a group that took no part in the match, so eq does not carry over
      // from the previous line.
      if (eq.empty()) {
        v.IsRequired = true;
        v.IsSecret = NamesSecret(name);
      } else {
        // Quotes come off before the placeholder test, which would otherwise miss "<token>"
        // written in quotes. The length check keeps a lone quote character from counting as a
        // pair.
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
          value = value.substr(1, value.size() - 2);
        bool placeholder = isPlaceholderValue(value);
        v.IsRequired = placeholder;
        v.IsSecret = placeholder || NamesSecret(name);
      }
      out.push_back(std::move(v));
      // An empty match (none here: a name has three characters) would loop; the input always advances.
    }
  }
  return out;
}

// Keeps the order and flags of base, appends unknown names and fills in missing descriptions. If
// base has API_KEY as secret without a description and extra has it as not secret with "Your key",
// the result is secret with "Your key".
std::vector<EnvVar> mergeEnvVars(const std::vector<EnvVar>& base, const std::vector<EnvVar>& extra) {
  if (extra.empty()) return base;
  std::vector<EnvVar> out = base;
  for (const auto& e : extra) {
    // Searches out rather than base, so a name that occurs twice in extra is also added once.
    auto it = std::find_if(out.begin(), out.end(), [&](const EnvVar& v) { return v.Name == e.Name; });
    if (it == out.end()) {
      out.push_back(e);
    } else if (it->Description.empty() && !e.Description.empty()) {
      it->Description = e.Description;
    }
  }
  return out;
}

}  // namespace corvd::mcpregistry
