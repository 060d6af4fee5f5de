// The launch log is written beside the crash folder only while its marker file is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool serving(const Sandbox& box) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.path("run"), ec))
    if (e.path().extension() == ".sock") return true;
  return false;
}

TEST(LaunchLog, BothCopiesWriteWhenTheMarkerIsThereAndNothingWhenItIsNot) {
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker ? "with the marker" : "without the marker");
    Sandbox box;
    const std::string logs = box.path("data/Vorn Viewer/Logs");
    if (marker) box.write("data/Vorn Viewer/Logs/launch-log.on", "");
    Viewer first(box, {});
    ASSERT_TRUE(wait_until([&] { return serving(box); })) << first.stderr_text();
    Viewer second(box, {});
    ASSERT_EQ(second.wait_exit(ceiling), 0) << second.stderr_text();
    // The handed-over window is up: the first copy has taken the launch.
    EXPECT_TRUE(wait_for_windows("^Vorn$", 2));
    Viewer alone(box, {.env = {{"VORN_ALONE", ""}}});
    // A copy that stands alone says so before it makes its window: once its window is up, it
    // has written all it will.
    EXPECT_TRUE(wait_for_windows("^Vorn$", 3));
    if (marker) {
      EXPECT_TRUE(wait_until([&] {
        auto lines = lines_of(logs + "/launch.log");
        auto has = [&](const char* text) {
          return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
        };
        return has(" ms opened window ") && has(" ms this Windows has no accelerated launch ");
      }));
    }
    alone.terminate();
    first.terminate();

    if (!marker) {
      EXPECT_FALSE(fs::exists(logs + "/launch.log"));
      EXPECT_FALSE(fs::exists(box.path("launch.log")));
      continue;
    }
    // The log names the user's files: it is the user's alone.
    EXPECT_EQ(fs::status(logs + "/launch.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::map<long, std::vector<std::string>> by_pid;
    for (const auto& line : lines_of(logs + "/launch.log")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, std::regex("^[0-9]{13} pid ([0-9]+) \\+[0-9]+ ms (.*)$"))) << line;
      by_pid[std::stol(m[1])].push_back(m[2]);
    }
    // The tile-launch registration's lines come from a thread of its own, in no fixed order.
    std::vector<std::string> tile;
    std::erase_if(by_pid[first.pid()], [&](const std::string& m) {
      bool of_tile = m.starts_with("accelerated launch: ") || m.starts_with("this Windows has no accelerated launch");
      if (of_tile) tile.push_back(m);
      return of_tile;
    });
    EXPECT_EQ(tile, (std::vector<std::string>{"accelerated launch: AvailableWithoutToken; package none",
                                              "this Windows has no accelerated launch (0x80040154)"}));
    ASSERT_EQ(by_pid[first.pid()].size(), 3u);
    EXPECT_EQ(by_pid[first.pid()][0], "holds the instance");
    EXPECT_EQ(by_pid[first.pid()][1], "took a launch with 0 file(s)");
    EXPECT_TRUE(by_pid[first.pid()][2].starts_with("opened window vorn-2 in "));
    EXPECT_EQ(by_pid[second.pid()], std::vector<std::string>{"handed over to pid " + std::to_string(first.pid())});
    EXPECT_EQ(by_pid[alone.pid()], std::vector<std::string>{"stands alone (a tool's copy)"});
  }
}

}  // namespace
}  // namespace e2e
