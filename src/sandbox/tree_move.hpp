#pragma once
// Moving an entry (a file, a link, a whole folder) from one folder to another on another file
// system, where a rename cannot go: copied as it is (links as links, never followed; nothing but
// folders, files and links), then removed where it was. Each step works on open folders, so depth
// and names do not matter; folders of this user that deny write or search are opened for the move.
#include <string>

namespace corvd::sandbox {

// Copies name of the folder at from into the folder at to as `as`, then removes it from `from`.
// False when the copy could not be made whole (what was copied is removed again, the entry stays)
// or the entry could not be removed (the copy stays, and so does what was left).
bool MoveAcross(int from, const std::string& name, int to, const std::string& as);

}  // namespace corvd::sandbox
