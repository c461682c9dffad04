// What the stand-in programs share as processes: they stop on SIGTERM, SIGINT or when their
// standard input closes, all turned into one signal set the main thread waits on.
#pragma once

#include <signal.h>

namespace korvane::testing {

// Blocks the stop signals in the calling thread (call it before any thread exists, so every thread
// inherits the mask and only a waiting thread takes them) and returns the set to wait on.
sigset_t block_stop_signals();

// When standard input is a pipe, socket or terminal, its end raises the stop signal. (A
// background job started by a shell gets /dev/null, which would stop the program at once.)
void stop_when_stdin_closes();

}  // namespace korvane::testing
