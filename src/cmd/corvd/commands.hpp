#pragma once
// The command words of `corvd`, their handlers and their help. A handler returns the process
// exit status.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::cmd {

using Args = std::vector<std::string>;
using Handler = std::function<int(const Args&)>;

// One subcommand as the help lists it: its word, what follows it, one line on what it does and
// further lines (options, notes) for its own help.
struct Subcommand {
  std::string word;
  std::string synopsis;
  std::string summary;
  std::string details;
  std::vector<Subcommand> subcommands;  // a further level (`shim auth clear-token`)
};

struct Command {
  std::string word;
  Handler run;
  // What follows the word on the usage line, one line on what it does, and further lines.
  std::string synopsis;
  std::string summary;
  std::string details;
  std::vector<Subcommand> subcommands;
};

// The table, in the order the help lists it.
const std::vector<Command>& CommandTable();
const Command* FindCommand(const std::string& word);

// "-h", "-help", "--h" or "--help": a request for help wherever a command reads one.
bool IsHelpFlag(std::string_view arg);
// The program's usage: every command with its line, then the daemon's flags (flagDefaults).
std::string ProgramUsage(const std::string& flagDefaults);
// The usage of a command, or of one of its subcommands when sub names one (and of one of that
// one's when leaf names one).
std::string CommandUsage(const Command& c, const Subcommand* sub = nullptr, const Subcommand* leaf = nullptr);
const Subcommand* FindSubcommand(const Command& c, const std::string& word);
const Subcommand* FindSubcommand(const Subcommand& s, const std::string& word);
// The deepest usage that words (the arguments after the command word) name.
std::string UsageFor(const Command& c, const Args& words);
// The known word nearest to word when it is close enough to be a slip of the keyboard.
std::optional<std::string> NearestCommand(const std::string& word);

// When args (after the command word) ask for help anywhere (`<cmd> --help`, `<cmd> <sub> -h`,
// `<cmd> <sub> <subsub> <arg> --help`; before a "--", and for exec before the program it runs),
// prints the deepest usage they name on standard output and returns true: help never acts.
bool AnswerHelp(const Command& c, const Args& args);

int runMCPCmd(const Args& args);
int runShimCmd(const Args& args);
int runToolsServeCmd(const Args& args);
int runSandboxInit(const Args& args);
int runServiceInstall();
int runServiceUninstall();

}  // namespace corvd::cmd
