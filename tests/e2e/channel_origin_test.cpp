// The command channel's object is offered to the program's own page and to nothing else: not to
// a page of another scheme, nor to an address that only begins like the program's origin, nor
// to a blank or data: page, nor to any frame inside the program's own page. Run with the real
// web extension in a plain web view (vorn-channel-probe), which can load what the program's own
// navigation policy never lets its window show.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "e2e/harness.h"

namespace e2e {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(ChannelOrigin, OnlyTheProgramsOwnPageGetsTheChannel) {
  Sandbox box;
  const std::map<std::string, std::string> want = {
      {"vorn://localhost/page.html", "main=object srcdoc=undefined data=undefined"},
      {"other://localhost/page.html", "main=undefined srcdoc=undefined data=undefined"},
      {"vorn://localhost.evil/page.html", "main=undefined srcdoc=undefined data=undefined"},
      {"vorn://localhostx/page.html", "main=undefined srcdoc=undefined data=undefined"},
      {"about:blank", "main=undefined"},
      {"data:text/html,<p>elsewhere</p>", "main=undefined"},
  };
  std::string command = "env";
  for (const auto& [k, v] : box.env()) command += " " + k + "=" + quoted(v);
  command += " timeout 120 " + quoted(VORN_CHANNEL_PROBE_PATH) + " " + quoted(VORN_WEB_EXTENSION_DIR);
  for (const auto& [uri, seen] : want) command += " " + quoted(uri);
  command += " 2>" + quoted(box.path("probe.err"));
  Shell s = sh(command);
  ASSERT_EQ(s.status, 0) << s.output << read_all(box.path("probe.err"));

  std::map<std::string, std::string> got;
  std::istringstream lines(s.output);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    if (space != std::string::npos) got[line.substr(0, space)] = line.substr(space + 1);
  }
  EXPECT_EQ(got, want) << read_all(box.path("probe.err"));
}

}  // namespace
}  // namespace e2e
