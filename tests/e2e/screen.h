#pragma once
// Pictures of the private display's screen, for the tests that check what the host draws.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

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
  Shot shot;
  std::string ppm = sh("import -window root -depth 8 ppm:- 2>/dev/null").output;
  std::istringstream in(ppm);
  std::string magic;
  int maxval = 0;
  in >> magic >> shot.width >> shot.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255) return {};
  std::size_t at = static_cast<std::size_t>(in.tellg());
  if (ppm.size() < at + static_cast<std::size_t>(shot.width) * shot.height * 3) return {};
  shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
  for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(ppm[at + 3 * i + k])); };
    shot.pixels[i] = b(0) << 16 | b(1) << 8 | b(2);
  }
  return shot;
}

// Waits until a picture of the screen satisfies `test`; answers the last picture taken.
template <typename Test>
Shot wait_for_screen(Test test, std::chrono::milliseconds timeout = ceiling) {
  Shot shot;
  wait_until([&] { return test(shot = grab_screen()); }, timeout);
  return shot;
}

}  // namespace e2e
