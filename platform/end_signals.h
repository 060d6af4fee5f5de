#pragma once
// Ending the program when it is asked to from outside (SIGTERM, SIGINT, SIGHUP): in order when
// the program can, and for certain when it cannot.
#include <chrono>
#include <functional>

namespace platform {

inline constexpr std::chrono::seconds end_grace{5};

// From now on the first of those signals runs `ask` on a thread of its own, so that the program
// can close in order; when the process still runs `grace` later (a main loop that does not
// answer), it ends at once with the status of that signal's default action (128 + its number),
// running no exit handlers and writing no crash report. Later signals change nothing. Call once.
void end_on_signals(std::function<void()> ask, std::chrono::milliseconds grace = end_grace);

}  // namespace platform
