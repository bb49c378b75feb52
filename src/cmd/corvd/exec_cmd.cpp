// `corvd exec [options] [--] <command> [args...]`: the steps of a run, in order. Each step is a
// function of exec_steps_*.cpp over the run's state (exec_run.hpp); one that returns a status
// ends exec with it, after the session's teardown of what the steps before it reached.
#include "cmd/corvd/exec_cmd.hpp"

#include "cmd/corvd/exec_run.hpp"

namespace corvd::cmd {

namespace {

constexpr ExecStep kSteps[] = {
    {"arguments", ReadArguments},
    {"excluded commands", RunExcludedCommand},
    {"store", OpenTheStore},
    {"sandbox prerequisites", CheckSandbox},
    {"project", FindProject},
    {"what is writable", SayWhatIsWritable},
    {"LLM proxy", StartProxy},
    {"session and journal", OpenSession},
    {"registration", RegisterSession},
    {"shadow workspace", MakeShadowWorkspace},
    {"tools-server entry", WriteToolsEntry},
    {"trusted servers", StartTrustedServers},
    {"agent arguments", AgentArguments},
    {"confinement", Confine},
    {"door", OpenDoor},
    {"client files", WatchClientFiles},
    {"agents' data folders", MarkStateData},
    {"agent", RunAgent},
    {"the home folder's layer", KeepFromHomeLayer},
    {"links in the agents' data folders", RemoveStateLinks},
    {"end of the agent", EndOfAgent},
};

}  // namespace

int runExecCmd(const std::vector<std::string>& args) {
  ExecRun run;
  run.opts.argv = args;
  for (const auto& step : kSteps)
    if (auto status = step.run(run)) return *status;
  return 0;
}

}  // namespace corvd::cmd
