#pragma once
// Waiting for an event in a test: polled with a generous ceiling, never a fixed time. Reaching
// the ceiling means the event will not come.
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Polls `condition` every 50 ms until it holds or `timeout` has passed; whether it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace testing_support
