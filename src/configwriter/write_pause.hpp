#pragma once
// Two moments of a client-file write where a test may stop the writer, so that what races with
// it (an editor's save, a kill) lands there every time rather than by chance:
//   Replace: the new bytes are ready and the file is about to be checked and replaced;
//   Written: every file of a batch is written and its operation has not yet committed.
//
// A test in the same process sets a hook. A test that runs the daemon sets CORVD_TEST_PAUSE to
// "replace" or "written", CORVD_TEST_PAUSE_DIR to a folder of its own and, optionally,
// CORVD_TEST_PAUSE_PATH to the one file it is about: the first time the writer reaches that
// moment (for that file) it writes the file's path to "<dir>/paused" and waits until "<dir>/go"
// exists, then removes both and goes on. Later passes do not stop.
#include <functional>
#include <string>

namespace corvd::configwriter {

enum class WritePause { Replace, Written };

using WritePauseHook = std::function<void(WritePause, const std::string& path)>;

// Replaces the in-process hook (an empty one removes it); returns the one it replaces.
WritePauseHook SetWritePauseHook(WritePauseHook hook);

// Called by the writer at each moment.
void PauseForTest(WritePause at, const std::string& path);

}  // namespace corvd::configwriter
