#pragma once
// The maintenance commands of `corvd`: each reads its own arguments (without the command word)
// and returns the process exit status.
#include "cmd/corvd/commands.hpp"

namespace corvd::cmd {

int runRulesetCmd(const Args& args);
int runAuditCmd(const Args& args);
int runOAuthCmd(const Args& args);
int runSecretsCmd(const Args& args);
int runVaultCmd(const Args& args);
int runStatusCmd(const Args& args);
int runDoctorCmd(const Args& args);
int runFeedbackCmd(const Args& args);
int runProjectCmd(const Args& args);
int runRegistryCmd(const Args& args);
int runLogsCmd(const Args& args);
int runServiceCmd(const Args& args);
// `corvd shim auth <subcommand>`.
int runAuthSubcommand(const Args& args);

}  // namespace corvd::cmd
