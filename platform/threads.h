#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Names the calling thread (cut to the system's 15 bytes).
void name_this_thread(const std::string& name);
// Runs `body` on a new thread with the given stack size and waits for it. False when the
// thread could not be started.
bool run_on_big_stack(std::size_t stack_bytes, const std::function<void()>& body);
// Starts a detached thread with a name (empty: unnamed).
void spawn_detached(std::string name, std::function<void()> body);
// Calls `job(i)` for every i below `count`, on the calling thread and at most `workers - 1`
// detached threads of that name beside it, and returns once every call has returned (with the
// calling thread alone when no thread can be started).
void run_parallel(std::size_t count, std::size_t workers, const std::string& name,
                  const std::function<void(std::size_t)>& job);

// The calling thread's name as crash reports show it: "main" for the process's first thread,
// "unnamed" for a thread nobody named, otherwise its name.
std::string thread_name();
// The same into a caller's buffer, allocating nothing (usable inside a signal handler).
void thread_name_into(char* out, std::size_t size);

}  // namespace platform
