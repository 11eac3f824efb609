// Ending on SIGTERM and SIGINT in every state. The signal asks the program to exit as a quit does
// (the exit work runs on the main thread, and a recording doesn't hold it up). Neither a main
// thread that can't get to that (a display that stopped answering or went away under a blocked
// call) nor exit work that takes its time keeps the process: SIGNAL_EXIT_GRACE after the signal,
// or at a second one, it ends at once. The signal is taken on a thread of its own, from a
// handler that only writes a byte, so nothing that a stuck main loop or an exit already under way
// holds stands in its way.
#pragma once

#include <chrono>
#include <functional>

namespace quill::shell {

// Within the two seconds a desktop session's end gives a program before it is killed.
inline constexpr std::chrono::milliseconds SIGNAL_EXIT_GRACE{1500};

// The exit code of a process that the grace ended: 128 and the signal's number, as when the
// signal itself ends a program.
constexpr int forced_exit_code(int signal) { return 128 + signal; }

// Takes SIGTERM and SIGINT for the rest of the process's life. At the first, `ask` runs on the
// watching thread with the signal's number; `grace` later, or at the next signal, the process
// ends with forced_exit_code(). A later call only changes `ask` and `grace`. False when the
// handlers or the thread could not be set up (the signals then keep their default: they end the
// process at once).
bool end_on_termination_signals(std::function<void(int signal)> ask,
                                std::chrono::milliseconds grace = SIGNAL_EXIT_GRACE);

}  // namespace quill::shell
