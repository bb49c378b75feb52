// The maintenance commands' usage texts, unknown sub-commands and flag errors: the whole of each
// stream and the exit status, from the real program with a temporary HOME.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_run.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {
namespace {

// Runs the command-line program once for each row of a table and compares its exit status, stderr
// and stdout exactly with what the row expects. Longer usage texts are held as shared constants,
// so a bare command and the same command with an unknown sub-command can be checked against one
// copy. The table is built on first use and walked by a single test, which uses one temporary home
// for all the runs. After the last run the test checks that the home's data folder holds neither a
// database nor a team file.
struct UsageCase {
  // The words after the program name, one element per argument, so no shell quoting or splitting
  // is involved.
  std::vector<std::string> args;
  int status;
  // Compared as a whole, not searched for a fragment, so a success that prints a notice must state
  // it here too.
  std::string err;
  // Last and defaulted so that a row can leave it out; such a row still demands an empty stdout.
  std::string out = "";
};

// A std::string, not a character array, because the table joins it to a literal with +, which two
// arrays do not allow. The "rename" row is one error line followed directly by this text.
const std::string kRulesetUsage =
    "Usage: corvd ruleset <subcommand>\n"
    "\n"
    "Subcommands:\n"
    "  list                  List all profiles\n"
    "  create <name>         Create a new ruleset\n"
    "  apply <name>          Write .corvd/ruleset to current directory\n"
    "  export <name>         Export ruleset as JSON to stdout\n"
    "  import                Read JSON from stdin, create ruleset\n"
    "  reset                 Reset Corvendal Default ruleset to safe defaults (read=enabled, write=approval)\n"
    "  set-tool              (not yet available)\n";

const std::string kProjectUsage =
    "Usage: corvd project <subcommand> [options]\n"
    "\n"
    "Subcommands:\n"
    "  load [path]           Load .corvd binding from path (default: current directory)\n"
    "  init                  Create .corvd in current directory\n"
    "    --ruleset <name>    Ruleset to bind (required unless --from-current)\n"
    "    --from-current      Infer ruleset from registered project paths\n"
    "\n"
    "Examples:\n"
    "  corvd project load\n"
    "  corvd project load /path/to/project\n"
    "  corvd project init --ruleset my-ruleset\n"
    "  corvd project init --from-current\n";

// The flag listing printed after a flag error, distinct from the text that "project init -h"
// writes to stdout. Its flags carry one dash, and each description line starts with four spaces
// and a tab; the comparison is exact, so an editor that turns tabs into spaces would break the
// row.
const std::string kProjectInitFlags =
    "Usage of project-init:\n"
    "  -from-current\n"
    "    \tInfer ruleset from registered project paths\n"
    "  -ruleset string\n"
    "    \tRuleset name to bind\n";

// Expected alone for a bare "service", and after an error line plus an empty line for an unknown
// sub-command. The ruleset and project rows have no such empty line.
const std::string kServiceUsage =
    "Usage: corvd service <subcommand> [flags]\n\nSubcommands:\n"
    "  install    Register corvd as a login service (auto-start on login)\n"
    "  uninstall  Remove the login service registration\n"
    "  start      Start the service\n"
    "  stop       Stop the service\n"
    "  restart    Restart the service\n"
    "  status     Show service and gateway status [--json]\n"
    "  logs       Tail the gateway log [--n N]\n\n"
    "Examples:\n"
    "  corvd service install\n"
    "  corvd service status --json\n"
    "  corvd service logs --n 100\n";

// Expected only when the sub-command is missing; an unknown one, such as "login", gets a shorter
// two-line answer.
const std::string kShimAuthUsage =
    "Usage: corvd shim auth <subcommand> [flags]\n"
    "\n"
    "Subcommands:\n"
    "  set-token --url <gateway-url> --token <member-token>\n"
    "  get-token\n"
    "  clear-token\n";

// Rows follow one pattern of statuses: 1 for a missing or unknown sub-command or a missing or
// refused value, 2 when flag parsing fails, 0 for the "set-tool" notice and for "-h". For example,
// "service logs --n -1" gives 2, while "vault export-key --out=" gives 1 because an empty value
// counts as none. A flag typed with two dashes is reported with one: "--yaml" comes back as
// "-yaml".
const std::vector<UsageCase>& Cases() {
  // Built at the first call, from inside the test, when the usage constants above have already
  // been initialised; later calls reuse it.
  static const std::vector<UsageCase> cases = {
      {{"ruleset"}, 1, kRulesetUsage},
      {{"ruleset", "rename"}, 1, "unknown ruleset subcommand: \"rename\"\n" + kRulesetUsage},
      {{"ruleset", "set-tool"}, 0, "Not yet available. Per-tool overrides coming in a future release.\n"},
      {{"ruleset", "create"}, 1, "Usage: corvd ruleset create <name>\n"},
      {{"ruleset", "apply"}, 1, "Usage: corvd ruleset apply <name> [--dir <path>]\n"},
      {{"ruleset", "apply", "--dir", "/tmp"}, 1, "Usage: corvd ruleset apply <name> [--dir <path>]\n"},
      {{"ruleset", "export"}, 1, "Usage: corvd ruleset export <name>\n"},
      {{"audit"}, 1, "usage: corvd audit <subcommand>\nsubcommands: verify\n"},
      {{"audit", "check"}, 1, "corvd audit: unknown subcommand \"check\"\nusage: corvd audit verify [--db path]\n"},
      {{"audit", "verify", "--x"},
       2,
       "flag provided but not defined: -x\nUsage of audit verify:\n  -db string\n    \tPath to corvd.db (default: "
       "~/.corvd/corvd.db)\n"},
      {{"oauth"}, 1, "Usage: corvd oauth <revoke> <server-name>\n"},
      {{"oauth", "list"}, 1, "Unknown oauth subcommand \"list\". Use: revoke\n"},
      {{"oauth", "revoke"}, 1, "Usage: corvd oauth revoke <server-name>\n"},
      {{"secrets"}, 1, "Usage: corvd secrets <export-key|import-key> [key]\n"},
      {{"secrets", "show"}, 1, "Unknown secrets subcommand \"show\". Use: export-key, import-key\n"},
      {{"secrets", "import-key"}, 1, "Usage: corvd secrets import-key <base64-key>\n"},
      {{"vault"}, 1, "Usage: corvd vault <export-key> [flags]\n"},
      {{"vault", "import-key"}, 1, "unknown vault subcommand: \"import-key\"\n"},
      {{"vault", "export-key"}, 1, "vault export-key: --out is required\n"},
      {{"vault", "export-key", "--out="}, 1, "vault export-key: --out is required\n"},
      {{"doctor", "--yaml"},
       2,
       "flag provided but not defined: -yaml\nUsage of doctor:\n  -json\n    \tEmit raw JSON array instead of colored "
       "output\n"},
      {{"project"}, 1, kProjectUsage},
      {{"project", "bind"}, 1, "unknown project subcommand: \"bind\"\n" + kProjectUsage},
      {{"project", "init", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + kProjectInitFlags},
      {{"project", "init", "-h"},
       0,
       "",
       "Usage: corvd project init [--ruleset <name> | --from-current]\n\nCreate .corvd in the current directory\n\n"
       "Options:\n  --ruleset <name>   Ruleset to bind (required unless --from-current)\n  --from-current     Infer "
       "ruleset from registered project paths\n"},
      {{"registry"}, 1, "Usage: corvd registry <subcommand>\n\nSubcommands:\n  classify  Classify registry entries\n"},
      {{"registry", "sync"}, 1, "corvd registry: unknown subcommand \"sync\"\n"},
      {{"shim", "auth"}, 1, kShimAuthUsage},
      {{"shim", "auth", "login"},
       1,
       "unknown auth subcommand: \"login\"\nValid subcommands: set-token, get-token, clear-token\n"},
      {{"shim", "auth", "set-token", "--x"},
       2,
       "flag provided but not defined: -x\nUsage of set-token:\n  -token string\n    \tMember token returned by invite "
       "acceptance\n  -url string\n    \tTeam gateway URL (e.g. https://acme.corvendal.team)\n"},
      {{"shim", "auth", "set-token"}, 1, "set-token: --url is required\n"},
      {{"shim", "auth", "set-token", "--url", "http://acme.example", "--token", "t"},
       1,
       "set-token: --url must start with https://\n"},
      {{"shim", "auth", "set-token", "--url", "https://acme.example"}, 1, "set-token: --token is required\n"},
      {{"logs"}, 1, "usage: corvd logs <server name or id> [--follow]\n"},
      {{"logs", "--tail"},
       2,
       "flag provided but not defined: -tail\nUsage of logs:\n  -follow\n    \tPoll for new lines every 500ms\n"},
      {{"service"}, 1, kServiceUsage},
      {{"service", "enable"}, 1, "corvd service: unknown subcommand \"enable\"\n\n" + kServiceUsage},
      {{"service", "logs", "--n", "-1"},
       2,
       "invalid value \"-1\" for flag -n: must not be negative\nUsage of service logs:\n  -n int\n    \tNumber of "
       "lines "
       "to show (default 50)\n"},
      {{"service", "logs", "--n", "x"},
       2,
       "invalid value \"x\" for flag -n: parse error\nUsage of service logs:\n  -n int\n    \tNumber of lines to show "
       "(default 50)\n"},
      {{"service", "status", "--yaml"},
       2,
       "flag provided but not defined: -yaml\nUsage of service status:\n  -json\n    \tOutput JSON\n"},
  };
  return cases;
}

TEST(MaintenanceUsage, EveryUsageAndFlagErrorByteForByte) {
  // Shared by every row, so the file checks at the end cover all the runs together. A command that
  // left something behind could also affect the rows after it.
  TempHome home;
  for (const auto& c : Cases()) {
    std::string line;
    // Rebuilds the command for failure messages, as in "ruleset rename ", since the assertions
    // alone would not tell which row failed.
    for (const auto& a : c.args) line += a + " ";
    auto r = RunCli(home.Path(), c.args);
    // Expectations, not assertions that stop the test, so one wrong row does not hide the others.
    // The actual stderr is added here because it usually explains an unexpected status.
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_EQ(r.err, c.err) << line;
    // For nearly all rows this proves that errors and usage stay off stdout, where a script
    // reading the output would meet them.
    EXPECT_EQ(r.out, c.out) << line;
  }
  // None of them made the data folder's files.
  EXPECT_FALSE(std::filesystem::exists(home.DataDir() + "/corvd.db"));
  // Checked once after the loop, so a failure does not name the command that made the file;
  // running the rows one by one would find it.
  EXPECT_FALSE(std::filesystem::exists(home.DataDir() + "/team.json"));
}

}  // namespace
}  // namespace corvd::testing
