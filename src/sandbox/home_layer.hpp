#pragma once
// The session's own home folder. What the agent writes outside the project lands in a layer of
// the session's: `corvd _sandbox-cache` mounts an overlay on the home folder in its own user and
// mount namespace (the user's home below, the session's folder above), binds the real project,
// the other writable folders and the data folder back over it, and bwrap's sandbox is made from
// that view. A write through a hard link copies the file up first, so a package store shared with
// other projects is never written. At the end a short list of the clients' plain data (their
// transcripts, history and sign-in) goes back to the real home; the rest stays in the session's
// folder for the user to look at (`corvd session home`). Where the kernel cannot layer the home,
// the per-name rules of the home stand instead, and exec says so.
#include <optional>
#include <string>
#include <vector>

namespace corvd::sandbox {

// Turns the layer off ("off"): the per-name rules of the home stand instead.
inline constexpr const char* kHomeLayerEnv = "CORVD_SANDBOX_HOME_LAYER";

// The session's layer folder below the data folder: "<dataDir>/exec-home/<id>", which holds
// "upper" (what the agent wrote) and "work" (the overlay's own).
std::string HomeLayerFolder(const std::string& dataDir, const std::string& sessionId);

// Why the home cannot be layered with its writes in layerFolder, or nullopt when it can: the
// kernel is asked in a user and mount namespace of a child's own (nothing is left mounted).
std::optional<std::string> HomeLayerRefusal(const std::string& home, const std::string& layerFolder);

// In `_sandbox-cache`'s namespace: the overlay on home, then each folder of through (the real
// one, taken before the overlay covers it) bound back over its place. An error names what failed;
// nothing may then start (the home bound writable inside must be the layer).
std::optional<std::string> MountHomeLayer(const std::string& home, const std::string& layerFolder,
                                          const std::vector<std::string>& through);

// True for a path below the home folder that the clients keep as plain data and that goes back
// to the real home at the end: transcripts, history, sign-in. Never what a client loads as
// instructions or code (memory, settings, hooks, commands, plug-ins, skills, agents, rollouts).
bool KeptFromHomeLayer(const std::string& relative);

struct KeptBack {
  std::vector<std::string> kept;    // relative paths copied back
  std::vector<std::string> failed;  // relative paths that could not be, with the reason
};
// Copies what the keep list takes from upper (the layer's "upper") to home: regular files only,
// read and write bits only, never through a link on either side (each folder opened by itself,
// the file written beside its place and renamed over it).
KeptBack CopyBackKept(const std::string& upper, const std::string& home);

// What a layer holds: every entry below upper but folders, relative, with "/" after a folder
// that is empty or a mark of a removal ("(removed)").
std::vector<std::string> LayerEntries(const std::string& upper, size_t most);

}  // namespace corvd::sandbox
