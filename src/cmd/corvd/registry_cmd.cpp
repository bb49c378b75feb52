// corvd registry classify: gives the catalogue cache's entries a category with the keyword
// classifier and, with --llm, lets the `claude` program correct the popular ones in batches.
#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "db/db.hpp"
#include "db/queries_cli_maintenance.hpp"
#include "db/queries_registry.hpp"
#include "db/tx.hpp"
#include "mcpregistry/store.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::cmd {
namespace {

constexpr std::size_t kBatchSize = 50;
// Entries with more weekly visitors than this are the ones the catalogue shows.
constexpr int64_t kVisibleUseCount = 999;

// The categories accepted from the model. BuildPrompt spells out the same names in its text, so a
// change here has to be made there too; otherwise the model is offered names that are dropped, or
// never hears of new ones.
const std::vector<std::string>& ValidCategories() {
  static const std::vector<std::string> list = {"ai-ml",         "data-analytics", "dev-tools", "communication",
                                                "productivity",  "cloud-infra",    "design",    "search-web",
                                                "files-storage", "finance",        "security",  "other"};
  return list;
}

bool IsValidCategory(const std::string& c) {
  const auto& v = ValidCategories();
  return std::find(v.begin(), v.end(), c) != v.end();
}

// One cache entry as both passes use it. Category holds the value at the time of loading, and is
// empty for entries listed as uncategorized; the keyword pass does not write its result back into
// it.
struct classifyEntry {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Category;
};

// A row of the printed table; the counts are kept in a map ordered by name, so they are copied
// into these to be sorted by count.
struct catCount {
  std::string name;
  int count = 0;
};

// Runs snprintf twice: first without a buffer to learn the length, then into a string of that
// size. The length leaves out the closing null, hence the + 1, which lets it land on the string's
// own terminator. Arguments must fit the printf format, so a std::string is passed through
// c_str().
std::string Format(const char* fmt, auto... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// The display name an id gives: its last path element, dashes and underscores as blanks.
std::string deriveName(const std::string& id) {
  // For example, "acme/my_file-server" gives "my file server". An id without a slash is used
  // whole, and one that ends in a slash gives an empty name.
  auto slash = id.rfind('/');
  std::string name = slash == std::string::npos ? id : id.substr(slash + 1);
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return name;
}

// Builds the whole request for one batch: the instructions, then the entries as a JSON array.
// Going through the JSON writer keeps quotes and line breaks in a description from breaking the
// list. Descriptions are cut to 120 bytes to bound the size of the prompt.
std::string BuildPrompt(const std::vector<classifyEntry>& batch) {
  json::array items;
  for (const auto& e : batch) {
    items.push_back(json::object{{"id", e.ID},
                                 {"name", e.Name},
                                 {"desc", e.Description.substr(0, std::min<std::size_t>(120, e.Description.size()))},
                                 {"current_category", e.Category}});
  }
  return "You are classifying MCP (Model Context Protocol) servers.\n"
         "Valid categories: ai-ml, data-analytics, dev-tools, communication, productivity, cloud-infra, design, "
         "search-web, files-storage, finance, security, other.\n"
         "\n"
         "For each server below, check if the current_category is correct.\n"
         "Only return entries where the category should be CHANGED.\n"
         "Reply with a JSON array only — no explanation, no markdown fences.\n"
         "Format: [{\"id\":\"...\",\"category\":\"...\"}]\n"
         "If all are correct, reply with: []\n"
         "\n"
         "Servers:\n" +
         base::json::Marshal(items);
}

// Drops the fence lines (three backticks) of a reply wrapped as a code block.
std::string Unfence(std::string text) {
  // Expects trimmed text, since only a fence at the very start is noticed. A reply of a "```json"
  // line, "[]" and a closing fence line comes back as "[]"; the language word goes with its fence
  // line.
  if (!base::HasPrefix(text, "```")) return text;
  std::vector<std::string> kept;
  for (const auto& line : base::Split(text, "\n"))
    if (!base::HasPrefix(line, "```")) kept.push_back(line);
  return base::Join(kept, "\n");
}

// Asks the model about one batch and returns the proposed categories by entry id. An empty map
// means that nothing should change. An error concerns this batch alone, and the caller goes on
// with the next one.
base::Result<std::map<std::string, std::string>> llmClassifyBatch(const std::vector<classifyEntry>& batch) {
  base::ProcessOptions opts;
  opts.argv = {"claude", "-p", "--model", "haiku", "--no-session-persistence", BuildPrompt(batch)};
  // Standard output carries the answer; standard error is captured apart from it so that it can be
  // quoted in a failure without disturbing the JSON.
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(opts);
  if (!proc) return base::Fail("claude subprocess: " + proc.error().Message() + " — stderr: ");
  // The pipes are read before waiting for the exit: a child blocked on a full pipe would never
  // end. Wait is also called when the reading failed, ahead of the checks below.
  auto output = (*proc)->Communicate();
  auto status = (*proc)->Wait();
  std::string errText = output ? output->err : std::string();
  if (!output) return base::Fail("claude subprocess: " + output.error().Message() + " — stderr: " + errText);
  if (!status) return base::Fail("claude subprocess: " + status.error().Message() + " — stderr: " + errText);
  if (!status->Success()) return base::Fail("claude subprocess: " + status->String() + " — stderr: " + errText);

  std::string text = Unfence(std::string(base::TrimSpace(output->out)));
  auto parsed = base::json::Parse(text);
  // A null reply is accepted as "no corrections", like an empty array.
  bool shaped = parsed && (parsed->is_array() || parsed->is_null());
  if (shaped && parsed->is_array()) {
    // A single item that is not an object rejects the whole reply. The loop that collects the
    // categories depends on this, as it calls get_object without a check.
    for (const auto& item : parsed->get_array()) {
      if (!item.is_object()) shaped = false;
    }
  }
  if (!shaped) {
    std::string why = parsed ? "json: cannot unmarshal into a list of corrections" : parsed.error().Message();
    return base::Fail("parse response " + base::Quote(text) + ": " + why);
  }
  std::map<std::string, std::string> out;
  if (parsed->is_null()) return out;
  for (const auto& item : parsed->get_array()) {
    const auto& o = item.get_object();
    const json::value* id = o.if_contains("id");
    const json::value* category = o.if_contains("category");
    // Past the shape check the reading is lenient: an item with a missing or non-text field, or
    // with an unknown category, is dropped by itself and the others still count. When an id occurs
    // twice, the last valid category wins.
    if (!id || !id->is_string() || !category || !category->is_string()) continue;
    std::string c(category->get_string());
    if (IsValidCategory(c)) out[std::string(id->get_string())] = c;
  }
  return out;
}

// Prints the result of the keyword pass. The shares are divided by entries, so the caller must not
// call it with zero; it does so only for a non-empty list.
void printDistribution(std::size_t entries, const std::map<std::string, int>& counts) {
  Out(Format("Classified %d entries.\n\n", static_cast<int>(entries)));
  Out(Format("%-22s  %6s  %6s\n", "Category", "Count", "Share"));
  Out(Format("%-22s  %6s  %6s\n", "----------------------", "------", "------"));
  std::vector<catCount> rows;
  rows.reserve(counts.size());
  for (const auto& [name, count] : counts) rows.push_back({name, count});
  // Largest count first; equal counts are ordered by name.
  std::stable_sort(rows.begin(), rows.end(), [](const catCount& a, const catCount& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  double total = static_cast<double>(entries);
  for (const auto& r : rows)
    Out(Format("%-22s  %6d  %5.1f%%\n", r.name.c_str(), r.count, static_cast<double>(r.count) * 100 / total));
  auto other = counts.find("other");
  if (other != counts.end()) {
    double share = static_cast<double>(other->second) * 100 / total;
    // The limit is exclusive: with 200 entries, 10 in "other" are exactly 5% and give no note,
    // while 11 give 5.5% and do.
    if (share > 5) Out(Format("\nNote: %.1f%% of entries fell into 'other'.\n", share));
  }
}

int Fatal(const std::string& text) {
  return Fail1("corvd registry classify: " + text);
}

// One statement per entry inside one transaction; the first failure rolls it all back.
base::Status InTransaction(db::Pool& pool, const base::Context& ctx, const std::string& beginText,
                           const std::function<base::Status(db::DBTX&)>& body, const std::string& commitText) {
  auto tx = pool.BeginTx(ctx);
  if (!tx) return base::Fail(beginText + ": " + tx.error().Message());
  // The body's error is returned unchanged, so the body has to name the entry that failed;
  // beginText and commitText serve only the two outer steps.
  if (auto st = body(**tx); !st) {
    (void)(*tx)->Rollback();
    return st;
  }
  if (auto st = (*tx)->Commit(); !st) return base::Fail(commitText + ": " + st.error().Message());
  return {};
}

// Runs the keyword pass and commits it, then with --llm asks the model about the popular entries
// and commits its corrections in a second transaction. A failure in the second part leaves the
// keyword results in place.
int runClassifyCmd(const Args& args) {
  // The flags are recognised at any position; other words are ignored.
  bool useLLM = std::find(args.begin(), args.end(), "--llm") != args.end();
  bool force = std::find(args.begin(), args.end(), "--force") != args.end();

  auto home = platform::HomeDir();
  if (!home) return Fatal("home dir: " + home.error().Message());
  const base::Context ctx = base::Context::Background();
  auto database = OpenStore(ctx, (fs::path(*home) / ".corvd" / "corvd.db").string());
  if (!database) return Fatal(database.error().Message());
  db::Pool& write = (*database)->Write();

  std::vector<classifyEntry> entries;
  // --llm lists the whole cache as --force does, so entries that already have a category are
  // classified by keyword again before the model sees them.
  if (force || useLLM) {
    auto rows = db::RegistryQueries((*database)->Read()).ListRegistryCache(ctx);
    if (!rows) return Fatal("list all: " + rows.error().Message());
    // A result that holds no list is treated as an empty one.
    for (auto& r : rows->value_or(std::vector<db::RegistryCacheEntry>{}))
      entries.push_back({r.id, r.name, r.description, r.category});
  } else {
    auto rows = db::RegistryQueries((*database)->Read()).ListUncategorizedIDs(ctx);
    if (!rows) return Fatal("list uncategorized: " + rows.error().Message());
    for (auto& r : rows->value_or(std::vector<db::UncategorizedEntry>{}))
      entries.push_back({r.id, r.name, r.description, ""});
  }

  if (entries.empty()) {
    Out("All entries already classified.\n");
    // With --llm an empty list does not end the command; the model pass makes its own listing.
    if (!useLLM) return 0;
  } else {
    Err(Format("Keyword pass: %d entries...\n", static_cast<int>(entries.size())));
    std::map<std::string, int> counts;
    auto st = InTransaction(
        write, ctx, "begin transaction",
        [&](db::DBTX& tx) -> base::Status {
          for (auto& e : entries) {
            // A missing name is derived from the id and stored in the same transaction. This comes
            // before the classification, which then has the derived name to work with.
            if (e.Name.empty()) {
              e.Name = deriveName(e.ID);
              if (auto s = db::CliMaintenanceQueries(tx).FillRegistryCacheName(ctx, e.Name, e.ID); !s)
                return base::Fail("fix name " + e.ID + ": " + s.error().Message());
            }
            std::string category = mcpregistry::ClassifyServer(e.Name, e.Description);
            if (auto s = db::RegistryQueries(tx).UpdateRegistryCacheCategory(ctx, category, e.ID); !s)
              return base::Fail("update " + e.ID + ": " + s.error().Message());
            ++counts[category];
          }
          return {};
        },
        "commit");
    if (!st) return Fatal(st.error().Message());
    // Reached only after the commit, so the printed figures describe what was stored. The counts
    // add up to the number of entries, one for each update.
    printDistribution(entries.size(), counts);
  }
  if (!useLLM) return 0;

  // Read again after the commit because the entries in memory still carry their old categories;
  // the prompt and the comparison below need the ones just stored.
  auto all = db::RegistryQueries((*database)->Read()).ListRegistryCache(ctx);
  if (!all) return Fatal("list for llm: " + all.error().Message());
  std::vector<classifyEntry> visible;
  for (auto& r : all->value_or(std::vector<db::RegistryCacheEntry>{}))
    if (r.use_count > kVisibleUseCount) visible.push_back({r.id, r.name, r.description, r.category});
  const int n = static_cast<int>(visible.size());
  // Rounds up: 120 entries give (120 + 49) / 50 = 3 batches, and none give 0, so the loop is
  // skipped.
  const int batches = (n + static_cast<int>(kBatchSize) - 1) / static_cast<int>(kBatchSize);
  Err(Format("\nLLM correction pass: %d visible entries, %d batches...\n", n, batches));

  // Only ids of the batch count, and only a category that differs is a correction.
  std::map<std::string, std::string> corrections;
  for (int k = 1; k <= batches; ++k) {
    // k counts from 1 for the messages. Of 120 entries, batch 3 covers positions 100 up to but not
    // including 120, as the end is capped at the size of the list.
    std::size_t from = static_cast<std::size_t>(k - 1) * kBatchSize;
    std::size_t to = std::min(visible.size(), from + kBatchSize);
    std::vector<classifyEntry> batch(visible.begin() + static_cast<std::ptrdiff_t>(from),
                                     visible.begin() + static_cast<std::ptrdiff_t>(to));
    Err(Format("  batch %d/%d (%d entries)...\n", k, batches, static_cast<int>(batch.size())));
    auto proposed = llmClassifyBatch(batch);
    // A failed batch is reported and skipped; corrections gathered from other batches are kept and
    // still applied.
    if (!proposed) {
      Err(Format("  batch %d error: %s — skipping\n", k, proposed.error().Message().c_str()));
      continue;
    }
    for (const auto& e : batch) {
      auto p = proposed->find(e.ID);
      if (p != proposed->end() && p->second != e.Category) corrections[e.ID] = p->second;
    }
  }
  if (corrections.empty()) {
    Err("\nLLM found no corrections needed.\n");
    return 0;
  }
  Err(Format("\nApplying %d LLM corrections...\n", static_cast<int>(corrections.size())));
  // The transaction starts only when all the answers are in, so none is held open while the model
  // runs. The corrections are stored together or not at all.
  auto st = InTransaction(
      write, ctx, "llm commit begin",
      [&](db::DBTX& tx) -> base::Status {
        for (const auto& [id, category] : corrections)
          if (auto s = db::RegistryQueries(tx).UpdateRegistryCacheCategory(ctx, category, id); !s)
            return base::Fail("llm update " + id + ": " + s.error().Message());
        return {};
      },
      "llm commit");
  if (!st) return Fatal(st.error().Message());
  Err(Format("Done. %d categories corrected.\n", static_cast<int>(corrections.size())));
  return 0;
}

}  // namespace

int runRegistryCmd(const Args& args) {
  if (args.empty()) {
    Err("Usage: corvd registry <subcommand>\n\nSubcommands:\n  classify  Classify registry entries\n");
    return 1;
  }
  if (args[0] == "classify") return runClassifyCmd(Args(args.begin() + 1, args.end()));
  Err("corvd registry: unknown subcommand " + base::Quote(args[0]) + "\n");
  return 1;
}

}  // namespace corvd::cmd
