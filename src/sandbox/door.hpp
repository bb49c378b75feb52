#pragma once
// An exec session's own way in to the daemon. The session makes a folder with two Unix sockets,
// binds it into the sandbox, and runs a relay of its own (`corvd _exec-door`) outside: what
// arrives at "gateway.sock" goes on to the daemon's door socket (socketpath::DoorSocket), which
// only relays use, from the relay's process, whose id and start time the session records; the
// daemon tells the session of each connection there once, when it accepts it, and serves it as
// that session's until it closes (see server/sandboxed_peer.hpp). What arrives at "llm.sock" goes
// on to the session's LLM proxy. The sandbox has a network of its own, so these are its only ways
// to the daemon and the proxy. Inside, a forwarder listens on the proxy's port of the sandbox's
// own loopback and relays to "llm.sock".
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace corvd::sandbox {

// Where the door's folder shows inside the sandbox (in its private /tmp).
inline constexpr const char* kDoorInside = "/tmp/.corvd-door";
inline constexpr const char* kDoorGatewaySocket = "gateway.sock";
inline constexpr const char* kDoorLLMSocket = "llm.sock";
// The LLM proxy's port, for the forwarder inside; unset without a proxy.
inline constexpr const char* kForwardPortEnv = "CORVD_SANDBOX_LLM_PORT";
// The daemon's port when the session started, for the messages inside that name its address
// (its port file is out of sight there).
inline constexpr const char* kDaemonPortEnv = "CORVD_SANDBOX_DAEMON_PORT";

class Door {
 public:
  // Makes the folder name below parent (which must exist and be ours) and starts the relay (program
  // is corvd itself): gateway connections go to the daemon's door socket (over TCP the daemon
  // could not tell whose they are), LLM connections to llmPort on loopback (0: the door has no
  // LLM socket).
  static base::Result<std::unique_ptr<Door>> Open(const std::string& program, const std::string& parent,
                                                  const std::string& name, const std::string& daemonDoor, int llmPort);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  const std::string& Folder() const { return folder_; }
  int RelayPid() const;
  // The relay's start time as /proc/<pid>/stat gives it, so a reused id is not taken for it.
  uint64_t RelayStart() const { return relayStart_; }

 private:
  Door() = default;
  std::string folder_;
  std::unique_ptr<base::Process> relay_;
  uint64_t relayStart_ = 0;
};

// Removes the door folders below parent that a killed session left: no relay answers there.
void RemoveLeftoverDoors(const std::string& parent);

// The start time of a process (field 22 of its stat), 0 when it cannot be read.
uint64_t ProcessStartTime(int pid);

// `corvd _exec-door <daemon door socket> <llm port>`, with the listening gateway socket as
// descriptor 3 and the LLM one (when the port is not 0) as 4: one loop relays every connection
// (relay_loop.hpp). Returns on failure only.
int RunDoorRelay(const std::vector<std::string>& args);

// Inside the sandbox: listens on port of the loopback and relays each connection to the Unix
// socket at unixPath, in a process of its own that the agent does not get as a child.
base::Status StartForwarder(int port, const std::string& unixPath);

}  // namespace corvd::sandbox
