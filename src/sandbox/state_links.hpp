#pragma once
// The agents' data folders are written by the user's own sessions of the clients too, and the
// clients follow links when they write there: a link the agent leaves in one would lead the
// user's next session to write (or read as its own) a file anywhere the user may. The links made
// in them during the session go with it.
#include <ctime>
#include <string>
#include <vector>

namespace corvd::sandbox {

// Removes every symbolic link below the folders whose inode changed at or after since (a link
// made, or moved there, from then on); never follows one. Returns the paths removed.
std::vector<std::string> RemoveLinksMadeSince(const std::vector<std::string>& folders, std::time_t since);

}  // namespace corvd::sandbox
