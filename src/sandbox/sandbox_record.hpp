#pragma once
// Which PID namespaces belong to running exec sessions. `corvd exec` records its sandbox's
// namespace in the data folder before the agent is let run and removes the record when the
// session ends; the daemon refuses changes from processes in a recorded namespace. The data
// folder is hidden inside the sandbox, so the agent can neither remove nor forge a record, and
// a record outlives neither its sandbox nor a restart of the daemon.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvd::sandbox {

struct SandboxRecord {
  std::string pidNamespace;  // as /proc/<pid>/ns/pid reads: "pid:[4026532176]"
  int initPid = 0;           // the sandbox's first process, as we number it
  // The session's door relay (see door.hpp) and its start time: what it sends is the session's.
  int doorPid = 0;
  uint64_t doorStart = 0;
};

struct RunningSandboxes {
  std::set<std::string> namespaces;
  std::set<int> doors;     // the relays of running sandboxes that still run themselves
  std::vector<int> inits;  // their first processes
  bool Empty() const { return namespaces.empty() && doors.empty(); }
};

// The folder of the records: "exec-sandboxes" in the data folder.
std::string RecordFolder(const std::string& dataDir);

base::Status RecordSandbox(const std::string& dataDir, const std::string& sessionId, const SandboxRecord& record);
void ForgetSandbox(const std::string& dataDir, const std::string& sessionId);

// The namespaces of recorded sandboxes that still run: a record counts while its init process
// lives in the recorded namespace (an exec that was killed leaves a record behind, and a
// namespace number is given again once its namespace is gone).
std::set<std::string> RunningSandboxNamespaces(const std::string& dataDir);
RunningSandboxes FindRunningSandboxes(const std::string& dataDir);

// The session whose running sandbox has the process pid as its door relay (the recorded process,
// by its start time); "" when it is no running session's.
std::string SessionOfDoorRelay(const std::string& dataDir, int pid);
// True while the session's sandbox runs: its record is there and its first process lives.
bool SandboxRunning(const std::string& dataDir, const std::string& sessionId);

// Removes the records of sandboxes that no longer run (left by an exec that was killed).
void ForgetEndedSandboxes(const std::string& dataDir);

}  // namespace corvd::sandbox
