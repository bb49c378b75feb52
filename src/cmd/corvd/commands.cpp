/*
 * Holds the table of command words and derives help pages, lookups and spelling suggestions from
 * it. ProgramUsage lists the rows, CommandUsage prints one row with its subcommands, and the Find
 * functions turn typed words into pointers to rows. AnswerHelp scans a command's arguments for a
 * help flag and prints the page UsageFor picks from the leading words. Two exceptions matter when
 * changing this: "exec" has its own usage text and reads its own help flags, and "serve" and
 * "help" have no row, so ProgramUsage and NearestCommand add them by hand.
 */
#include "cmd/corvd/commands.hpp"

#include <algorithm>
#include <cstdio>

#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/exec_options.hpp"
#include "cmd/corvd/guard_cmd.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "cmd/corvd/restore_tools_cmd.hpp"
#include "cmd/corvd/tui_cmd.hpp"

namespace corvd::cmd {

// The table is built on the first call and not changed afterwards, so pointers and references to
// its rows stay good while the program runs.
const std::vector<Command>& CommandTable() {
  // Rows are filled by position: word, handler, synopsis, summary, details, subcommands. A
  // subcommand has the same order without the handler, and its own subcommands may be left off, as
  // in most rows here. Details are pasted into the usage page as they are, so a text there needs
  // its own final line feed. The order of the rows is the order in which the help shows them.
  static const std::vector<Command> table = {
      {"mcp", runMCPCmd, "", "Serve the control-plane MCP server on standard input and output", "", {}},
      {"tui", runTUICmd, "", "Open the terminal UI (starts the daemon when none answers)", "", {}},
      {"exec",
       runExecCmd,
       "[options] [--] <command> [args...]",
       "Run an agent or command in a governed sandbox",
       "",
       {}},
      {"logs",
       runLogsCmd,
       "[--follow] <server>",
       "Print the last lines of an upstream server's log",
       "Options:\n"
       "  --follow    Poll for new lines every 500ms\n",
       {}},
      {"shim",
       runShimCmd,
       "[--server <id>] [--version]",
       "Run the stdio shim between an AI client and the gateway",
       "Options:\n"
       "  --server <id>   Server ID (overrides CORVD_SERVER_ID)\n"
       "  --version       Print version to stderr and exit\n",
       {{"auth",
         "<set-token|get-token|clear-token>",
         "Manage the team gateway token",
         "",
         {{"set-token", "--url <gateway-url> --token <member-token>", "Save the team gateway URL and member token",
           "Options:\n"
           "  --url <gateway-url>      Team gateway URL (e.g. https://acme.corvendal.team)\n"
           "  --token <member-token>   Member token from the team dashboard\n"},
          {"get-token", "", "Show the saved team gateway URL and token", ""},
          {"clear-token", "", "Remove the saved team gateway configuration", ""}}}}},
      {"audit",
       runAuditCmd,
       "<subcommand>",
       "Check the audit log",
       "",
       {{"verify", "[--db <path>]", "Verify the audit log's hash chain",
         "Options:\n"
         "  --db <path>   Path to corvd.db (default: ~/.corvd/corvd.db)\n"}}},
      {"guard",
       runGuardCmd,
       "--upstream <url> [flags]",
       "Run the remote guard in front of one upstream MCP server",
       "Flags:\n"
       "  --upstream <url>             Upstream MCP server URL (required)\n"
       "  --port <n>                   Port for inbound MCP connections (default 8766)\n"
       "  --rate <N/min|N/s>           Rate limit (default 100/min)\n"
       "  --burst <n>                  Rate limit burst capacity (default 20)\n"
       "  --domain <name>              Public domain for automatic HTTPS\n"
       "  --cert <file> --key <file>   TLS certificate and key (PEM)\n"
       "  --github-client-id <id>      Enable GitHub sign-in\n"
       "  --google-client-id <id>      Enable Google sign-in\n"
       "  --min-accountability-tier <n>  Minimum tier for ZAZA sessions (0, 1, 2)\n"
       "  --default-ruleset <id>       Ruleset for unrecognized identities\n"
       "  --allow <cidr>, --deny <cidr>  Address filters (repeatable)\n"
       "  --allowed-host <host>        Host name MCP requests may name besides the guard's own (repeatable)\n"
       "  --allowed-origin <origin>    Browser origin that may call the guard besides its own (repeatable)\n"
       "  --trusted-proxy <cidr>       Proxy whose client-address header is believed (repeatable;\n"
       "                               default: the loopback networks)\n"
       "  --client-ip-header <name>    Header a trusted proxy names the client in\n"
       "  --max-conns-per-ip <n>       Open connections one client address may hold (default 64, 0 = no\n"
       "                               limit); past it 429 \"too many open connections\"\n"
       "  --max-conns-per-proxy <n>    Connections a trusted proxy may open past that, each until its\n"
       "                               request names a client (default 1024)\n"
       "  --body-budget-mib <n>        MiB that requests still being read may hold together (default 256)\n"
       "  --max-conns <n>              Open connections in all (default 0: what the open-file limit allows,\n"
       "                               at most 8192; the last eighth kept for the operator and signed-in callers)\n"
       "  --max-calls <n>              Calls to the upstream in flight at once (default 0: what the open-file\n"
       "                               limit allows, at most 256; the last quarter kept for signed-in callers)\n"
       "  --reply-budget-mib <n>       MiB that replies held for their callers may hold together (default 256);\n"
       "                               past it the stalest readers are cut off\n"
       "  --max-upstream-sessions <n>  Upstream sessions held for callers in all (default 1024, a quarter kept\n"
       "                               for signed-in callers)\n"
       "  --max-upstream-sessions-per-ip <n>  Upstream sessions the callers of one address may hold (default 32)\n"
       "  --upstream-session-idle <d>  How long an unused upstream session is kept (default 10m)\n"
       "  --upstream-session-limit <n>  Sessions the upstream itself keeps at most, when fewer (default: learnt)\n"
       "  --upstream-open-timeout <d>  How long the upstream may take to open a session for a caller\n"
       "                               (default 2m40s, a corvd daemon's bound for setting up a server)\n",
       {{"trust", "<fingerprint> [claimed-identity]", "Trust a gateway key", ""},
        {"revoke", "<fingerprint>", "Revoke a trusted gateway key", ""},
        {"list-trusted", "", "List trusted gateway keys", ""},
        {"rotate-key", "", "Make a new signing key (a running guard reloads it)", ""}}},
      {"oauth",
       runOAuthCmd,
       "<subcommand>",
       "Manage stored OAuth tokens",
       "",
       {{"revoke", "<server-name>", "Delete a server's stored OAuth tokens (local delete only)", ""}}},
      {"vault",
       runVaultCmd,
       "<subcommand>",
       "Back up the vault key",
       "",
       {{"export-key", "[--out <path> | --stdout]", "Write the vault master key to a file (mode 0600)",
         "Options:\n"
         "  --out <path>   Destination path for vault key backup (required unless on a terminal)\n"
         "  --stdout       Print the key instead\n"
         "\n"
         "On a terminal without --out the key goes to a new file in ~/.corvd, whose path is printed.\n"}}},
      {"doctor",
       runDoctorCmd,
       "[--json]",
       "Run the daemon's diagnostics",
       "Options:\n"
       "  --json   Emit raw JSON array instead of colored output\n"
       "\n"
       "Colour is used only on a terminal, and never when NO_COLOR is set.\n",
       {}},
      {"status",
       runStatusCmd,
       "[--json]",
       "Show whether the daemon runs, and its version",
       "Options:\n"
       "  --json   Emit a JSON object instead of a sentence\n",
       {}},
      {"secrets",
       runSecretsCmd,
       "<subcommand>",
       "Export or import the vault master key",
       "",
       {{"export-key", "[--out <path> | --stdout]", "Print the vault master key (base64)",
         "Options:\n"
         "  --out <path>   Write the key to this file (mode 0600)\n"
         "  --stdout       Print the key even when standard output is a terminal\n"
         "\n"
         "On a terminal the key is not printed: it goes to a new file in ~/.corvd (mode 0600,\n"
         "never overwriting one), whose path is printed.\n"},
        {"import-key", "<base64-key>", "Replace the vault master key (it must open the stored secrets)", ""}}},
      {"service",
       runServiceCmd,
       "<subcommand>",
       "Manage the login service",
       "",
       {{"install", "", "Register corvd as a login service (auto-start on login)", ""},
        {"uninstall", "", "Remove the login service registration", ""},
        {"start", "", "Start the service", ""},
        {"stop", "", "Stop the service", ""},
        {"restart", "", "Restart the service", ""},
        {"status", "[--json]", "Show service and gateway status",
         "Options:\n"
         "  --json   Output JSON\n"},
        {"logs", "[--n <lines>]", "Tail the gateway log",
         "Options:\n"
         "  --n <lines>   Number of lines to show (default 50)\n"}}},
      {"session",
       runSessionCmd,
       "<subcommand> [--session-id <id>]",
       "Review the staged changes of an exec session",
       "Options:\n"
       "  --session-id <id>   Exec session ID (default: most recent active session)\n",
       {{"status", "", "List exec sessions (the default)", ""},
        {"diff", "[--session-id <id>]", "Show the staged changes", ""},
        {"apply", "[--session-id <id>]", "Apply the staged changes (asks on a terminal)", ""},
        {"discard", "[--session-id <id>]", "Discard the staged changes", ""},
        {"home", "[--session-id <id> [--remove]]", "List what sessions wrote outside the project, or remove it",
         "Options:\n"
         "  --session-id <id>   List what that session left in its home layer\n"
         "  --remove            Remove that session's home layer\n"}}},
      {"project",
       runProjectCmd,
       "<subcommand>",
       "Bind project folders to rulesets",
       "",
       {{"init", "[--ruleset <name> | --from-current]", "Create .corvd in the current directory",
         "Options:\n"
         "  --ruleset <name>   Ruleset to bind (required unless --from-current)\n"
         "  --from-current     Infer ruleset from registered project paths\n"},
        {"load", "[path]", "Load the .corvd binding of a folder (default: current directory)", ""}}},
      {"ruleset",
       runRulesetCmd,
       "<subcommand>",
       "Manage rulesets",
       "",
       {{"list", "", "List all profiles", ""},
        {"create", "<name>", "Create a new ruleset", ""},
        {"apply", "<name> [--dir <path>]", "Write .corvd/ruleset to current directory",
         "Options:\n"
         "  --dir <path>   Directory to write .corvd/ruleset to (default: current directory)\n"},
        {"export", "<name>", "Export ruleset as JSON to stdout", ""},
        {"import", "", "Read JSON from stdin, create ruleset", ""},
        {"reset", "", "Reset Corvendal Default ruleset to safe defaults (read=enabled, write=approval)", ""},
        {"set-tool", "", "(not yet available)", ""}}},
      {"feedback", runFeedbackCmd, "", "Write to the makers (opens your mail program)", "", {}},
      {"registry",
       runRegistryCmd,
       "<subcommand>",
       "Work on the server catalogue",
       "",
       {{"classify", "[--llm] [--force]", "Classify registry entries",
         "Options:\n"
         "  --llm     Ask a coding assistant instead of matching keywords\n"
         "  --force   Classify entries that already have a category\n"}}},
      {"tools-serve",
       runToolsServeCmd,
       "[flags]",
       "Serve the governed file and shell tools",
       "Flags:\n"
       "  --stdio                   Run as stdio MCP server (used by corvd exec)\n"
       "  --profile <name>          Governance profile: personal | team | enterprise-compliance\n"
       "  --project-root <path>     Project root for write boundary checks\n"
       "  --git-root <path>         Git root for strict write boundary (team profile)\n"
       "  --allowed-command <word>  Allowed bash command first token (repeatable)\n"
       "  --allowed-path <path>     Allowed file path root (repeatable)\n",
       {}},
      {"restore-tools", runRestoreToolsCmd, "", "Restore the native tools in .claude/settings.json", "", {}},
  };
  return table;
}

// Matches the exact word, letter case included. Null also comes back for "serve" and "help", which
// are not rows.
const Command* FindCommand(const std::string& word) {
  for (const auto& c : CommandTable())
    if (c.word == word) return &c;
  return nullptr;
}

// The pointer leads into c's own list, so it is good only as long as c is.
const Subcommand* FindSubcommand(const Command& c, const std::string& word) {
  for (const auto& s : c.subcommands)
    if (s.word == word) return &s;
  return nullptr;
}

// Looks one level further down, as for "set-token" below "shim auth"; null for a subcommand that
// has no level below it.
const Subcommand* FindSubcommand(const Subcommand& s, const std::string& word) {
  for (const auto& leaf : s.subcommands)
    if (leaf.word == word) return &leaf;
  return nullptr;
}

// Picks the page from the first two words alone, and an unknown word falls back to the level
// above. For "shim", {"auth", "set-token", "--help"} gives the page of set-token, {"auth",
// "--help"} that of auth, and {"--help"} that of shim. A flag placed before the subcommand also
// leads to the command's page, since words[0] is then no subcommand.
std::string UsageFor(const Command& c, const Args& words) {
  // exec has one usage text of its own, with its options and the exclusion list.
  if (c.word == "exec") return ExecUsage();
  const Subcommand* s = words.empty() ? nullptr : FindSubcommand(c, words[0]);
  // s is tested first because the lookup dereferences it; without a known subcommand there is no
  // leaf.
  const Subcommand* leaf = s && words.size() > 1 ? FindSubcommand(*s, words[1]) : nullptr;
  return CommandUsage(c, s, leaf);
}

// Compares the whole argument, so a bare "help" or "--help=x" does not count.
bool IsHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help";
}

namespace {

// Makes one row of a help list: two blanks, the word filled up to width, the summary. The width
// includes the gap, so "serve" at width 15 is followed by ten blanks. A word as long as the width
// or longer still gets one blank, which keeps it apart from its summary at the cost of the
// alignment.
std::string Line(std::string_view word, std::string_view summary, std::size_t width) {
  std::string out = "  " + std::string(word);
  out.append(word.size() < width ? width - word.size() : 1, ' ');
  return out + std::string(summary) + "\n";
}

// Counts the fewest single-character insertions, deletions and replacements that turn a into b,
// keeping one row of the usual table. After pass i, row[j] is the distance between the first i
// characters of a and the first j of b. Two swapped letters count as two edits, so "exce" is 2
// away from "exec". Letter case counts as a difference.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // Starting from an empty prefix of a, j insertions are needed to reach j characters of b.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diag carries the value from the previous row, one column to the left, which the next
    // assignment would otherwise destroy.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old value must be saved before it is overwritten, because the next column needs it as
      // its diagonal.
      std::size_t up = row[j];
      // The three candidates are dropping a character of a, inserting one of b, and keeping or
      // replacing the current one; keeping equal characters costs nothing.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

// flagDefaults is inserted unchanged. It should end in a line feed, since the closing sentence
// brings only one of its own and would otherwise lose the blank line above it.
std::string ProgramUsage(const std::string& flagDefaults) {
  std::string out =
      "Usage: corvd [command] [args...]\n"
      "       corvd [serve] [flags]\n"
      "\n"
      "Without a command, or with \"serve\", corvd runs the gateway daemon.\n"
      "\n"
      "Commands:\n";
  // The longest word, "restore-tools", has 13 characters, which leaves two blanks before its
  // summary. A longer command word needs a larger width here to keep the column straight.
  constexpr std::size_t kWidth = 15;
  out += Line("serve", "Run the gateway daemon (the default)", kWidth);
  for (const auto& c : CommandTable()) out += Line(c.word, c.summary, kWidth);
  out += Line("help", "Show this help, or a command's: corvd help <command>", kWidth);
  out += "\nDaemon flags:\n" + flagDefaults;
  out += "\nRun 'corvd <command> --help' for the usage of a command.\n";
  return out;
}

// Prints the page of the deepest level given: leaf, then sub, then the command. A leaf without its
// sub is ignored, because its usage line needs the word in between. Each page starts with the
// usage line and the summary; a list of subcommands comes before the details.
std::string CommandUsage(const Command& c, const Subcommand* sub, const Subcommand* leaf) {
  if (sub && leaf) {
    std::string out = "Usage: corvd " + c.word + " " + sub->word + " " + leaf->word +
                      (leaf->synopsis.empty() ? "" : " " + leaf->synopsis) + "\n\n" + leaf->summary + "\n";
    if (!leaf->details.empty()) out += "\n" + leaf->details;
    return out;
  }
  if (sub) {
    std::string out = "Usage: corvd " + c.word + " " + sub->word + (sub->synopsis.empty() ? "" : " " + sub->synopsis) +
                      "\n\n" + sub->summary + "\n";
    if (!sub->subcommands.empty()) {
      out += "\nSubcommands:\n";
      // The width is fixed here, so a longer label gets a single blank: "set-token" with its
      // synopsis takes 52 characters and its summary follows directly.
      for (const auto& l : sub->subcommands)
        out += Line(l.synopsis.empty() ? l.word : l.word + " " + l.synopsis, l.summary, 40);
    }
    if (!sub->details.empty()) out += "\n" + sub->details;
    return out;
  }
  std::string out = "Usage: corvd " + c.word + (c.synopsis.empty() ? "" : " " + c.synopsis) + "\n\n" + c.summary + "\n";
  if (!c.subcommands.empty()) {
    std::size_t width = 0;
    // The extra one is the blank between word and synopsis; it is counted even when there is no
    // synopsis.
    for (const auto& s : c.subcommands) width = std::max(width, s.word.size() + s.synopsis.size() + 1);
    // Two blanks are added as a gap, and the cap keeps one long synopsis from pushing every
    // summary far to the right. For "vault", "export-key" with its synopsis takes 36 characters,
    // which gives a width of 38.
    width = std::min<std::size_t>(width + 2, 40);
    out += "\nSubcommands:\n";
    for (const auto& s : c.subcommands)
      out += Line(s.synopsis.empty() ? s.word : s.word + " " + s.synopsis, s.summary, width);
  }
  if (!c.details.empty()) out += "\n" + c.details;
  if (!c.subcommands.empty())
    out += "\nRun 'corvd " + c.word + " <subcommand> --help' for the usage of a subcommand.\n";
  return out;
}

// Looks for the known word closest to a mistyped one and gives nothing when none is close enough.
// On equal distance the earlier word wins, because only a smaller distance replaces it; "serve"
// and "help" come first, then the rows in table order.
std::optional<std::string> NearestCommand(const std::string& word) {
  std::vector<std::string> words{"serve", "help"};
  for (const auto& c : CommandTable()) words.push_back(c.word);
  std::optional<std::string> best;
  // Has a meaning only once best is set, which is why the comparison below tests best first.
  std::size_t bestDistance = 0;
  for (const auto& w : words) {
    // Letter case alone, one or two slips, or the start of a longer word.
    std::size_t d = EditDistance(word, w);
    std::string lower = word;
    // The parameter is unsigned char because tolower must not be given the negative values a plain
    // char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // Without this, "STATUS" would be six edits away from "status". Lower case is used for this
    // exact comparison alone, so a word with both wrong case and a slip is still measured as
    // typed.
    if (lower == w) d = 0;
    // The limit follows the known word's length, not the typed one's. With two edits allowed for
    // short words, "tar" would suggest "tui"; with one it does not. Of the longer words, "status"
    // is still found from "stauts", which is two edits away.
    const std::size_t limit = w.size() <= 4 ? 1 : 2;
    if (d > limit) continue;
    if (!best || d < bestDistance) {
      best = w;
      bestDistance = d;
    }
  }
  return best;
}

// Returns true once a usage page has been printed and false when the arguments hold no help
// request. A help flag counts at any position before "--", also behind other words, so "logs
// myserver --help" prints the page of logs.
bool AnswerHelp(const Command& c, const Args& args) {
  // exec reads its own options, whose values may look like words: it answers its help itself,
  // and everything from the program's name on belongs to that program (`corvd exec git --help`).
  if (c.word == "exec") return false;
  for (const auto& a : args) {
    // What follows "--" is plain data, so a help flag there is not a request.
    if (a == "--") return false;
    if (IsHelpFlag(a)) {
      // All arguments are handed over, not just the flag, because UsageFor needs the leading words
      // to find the subcommand.
      std::fputs(UsageFor(c, args).c_str(), stdout);
      return true;
    }
  }
  return false;
}

}  // namespace corvd::cmd
