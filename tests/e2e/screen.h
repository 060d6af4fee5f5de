#pragma once
// Pictures of the private display's screen, for the tests that check what the host draws.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/page_driver.h"

namespace e2e {

// A picture of the whole screen, 0xRRGGBB a pixel.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFFu;
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
};

inline Shot grab_screen() {
  try {
    Screenshot s = screenshot();
    return {s.width, s.height, std::move(s.pixels)};
  } catch (const std::exception&) {
    return {};
  }
}

// Waits until a picture of the screen satisfies `test`; answers the last picture taken.
template <typename Test>
Shot wait_for_screen(Test test, std::chrono::milliseconds timeout = ceiling) {
  Shot shot;
  wait_until([&] { return test(shot = grab_screen()); }, timeout);
  return shot;
}

}  // namespace e2e
