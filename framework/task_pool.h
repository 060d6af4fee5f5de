#pragma once
// The asynchronous runtime of the commands: a fixed pool of worker threads for tasks, and a
// pool for blocking work (disk, network, dialogs) that grows as jobs wait and shrinks when idle.
#include <cstddef>
#include <functional>

namespace fw {

using Job = std::function<void()>;

void run_task(Job job);       // a worker thread
void run_blocking(Job job);   // the blocking pool

// Sizes, fixed on first use.
constexpr std::size_t blocking_pool_cap = 256;

}  // namespace fw
