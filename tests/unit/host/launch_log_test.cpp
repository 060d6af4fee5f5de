// The launch log's line and where it goes.
#include "host/launch_log.h"

#include <gtest/gtest.h>

#include "unit/support.h"

namespace vorn {
namespace {

TEST(LaunchLog, LineFormat) {
  EXPECT_EQ(launch_log_line(1'700'000'000'123, 4242, 17, "holds the instance"),
            "1700000000123 pid 4242 +17 ms holds the instance\n");
  EXPECT_EQ(launch_log_line(0, 1, 0, ""), "0 pid 1 +0 ms \n");
}

TEST(LaunchLog, DestinationTheVariableOrTheMarker) {
  testing_support::TempDir dir;
  std::string crashes = dir / "Vorn Viewer/Logs/crashes";
  // The variable wins, even when empty or naming a folder that does not exist.
  EXPECT_EQ(launch_log_destination(std::string("rel/launch.txt"), crashes), "rel/launch.txt");
  EXPECT_EQ(launch_log_destination(std::string(""), std::nullopt), "");
  // Without it, only the marker beside the crash folder switches the log on.
  EXPECT_EQ(launch_log_destination(std::nullopt, crashes), std::nullopt);
  dir.write("Vorn Viewer/Logs/launch-log.on");
  EXPECT_EQ(launch_log_destination(std::nullopt, crashes), dir / "Vorn Viewer/Logs/launch.log");
  EXPECT_EQ(launch_log_destination(std::nullopt, std::nullopt), std::nullopt);
  // Any entry of that name counts, a folder too.
  testing_support::TempDir other;
  std::filesystem::create_directories(other / "Logs/launch-log.on");
  EXPECT_EQ(launch_log_destination(std::nullopt, other / "Logs/crashes"), other / "Logs/launch.log");
}

}  // namespace
}  // namespace vorn
