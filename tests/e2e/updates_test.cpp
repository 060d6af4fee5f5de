// Updates through the real program against a loopback HTTPS download server with a test
// authority and a test key: the page sees a verified offer, every bad list is refused with its
// text and leaves nothing behind, the background thread checks once a day on the test's clock,
// and "Update now" reaches the package deployment with the package's address and mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/list_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string package = "vorn-viewer-2.10.0.msixbundle";
const std::string good_list = R"({"version":"2.10.0","files":[{"os":"windows","kind":"msix","file":"old.msix"},)"
                              R"({"os":"windows","kind":"msixbundle","file":")" + package + R"("}]})" "\n";

// The download server, and the program's settings for it with an install way that checks.
ListServer download_server(const Sandbox& box) {
  return ListServer(box, {.variable = "VORN_DOWNLOAD_SERVER",
                          .list = "manifest.json",
                          .settings = {{"VORN_INSTALL_WAY", "windows"}}});
}

std::string state_file(const Sandbox& box) { return box.path("data/com.brevak.vornviewer/updates.json"); }

Json view(std::string way, std::string choice, std::string line, Json action) {
  return {{"offered", true}, {"way", way}, {"choice", choice}, {"choices", {"auto", "tell", "off"}},
          {"line", line}, {"action", action}};
}

TEST(Updates, AVerifiedListIsOfferedToThePage) {
  Sandbox box;
  ListServer dl = download_server(box);
  dl.serve_list(good_list);
  const char* script = R"(
    await log(await vorn.invoke('updates_state'));
    await log(await vorn.invoke('updates_choose', { choice: 'tell' }));
    await log(await vorn.invoke('updates_state'));
    await log(await vorn.invoke('updates_install').catch((e) => 'error: ' + e));
  )";

  {  // This build's own way: nothing is offered and nothing is asked of the server.
    Viewer v(box, {.env = dl.env(), .unset = {"VORN_INSTALL_WAY"}, .script = script});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 5u) << v.stderr_text();
    EXPECT_EQ(r[0], Json({{"offered", false}}));
    EXPECT_EQ(r[1], Json({{"offered", false}}));
    EXPECT_EQ(r[3], "error: Update with your system's updates.");
    EXPECT_EQ(dl.server.requests().size(), 0u);
    // The choice is remembered all the same.
    EXPECT_EQ(read_all(state_file(box)),
              "{\n  \"choice\": \"tell\",\n  \"checked\": 0,\n  \"available\": null,\n  \"staged\": null\n}");
  }

  const auto before = static_cast<std::uint64_t>(time(nullptr));
  Viewer v(box, {.env = dl.env(), .script = script});
  auto r = v.wait_done();
  const auto after = static_cast<std::uint64_t>(time(nullptr));
  ASSERT_EQ(r.size(), 5u) << v.stderr_text();
  EXPECT_EQ(r[0], view("windows", "tell", "", nullptr));
  EXPECT_EQ(r[1], view("windows", "tell", "Vorn Viewer 2.10 is available.", "update"));
  EXPECT_EQ(r[2], r[1]);
  // This system has no package manager; the held list is used without asking again.
  EXPECT_EQ(r[3], "error: This system has no package manager that can install Vorn Viewer.");
  EXPECT_EQ(dl.asked("/manifest.json"), 1);
  EXPECT_EQ(dl.asked("/manifest.json.sig"), 1);

  Json stored = Json::parse(read_all(state_file(box)));
  std::uint64_t checked = stored["checked"];
  EXPECT_GE(checked, before);
  EXPECT_LE(checked, after);
  EXPECT_EQ(read_all(state_file(box)), "{\n  \"choice\": \"tell\",\n  \"checked\": " + std::to_string(checked) +
                                           ",\n  \"available\": \"2.10.0\",\n  \"staged\": null\n}");
}

TEST(Updates, BadListsAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(ListServer&)> serve;
    std::string base;   // where the program finds the list
    std::string error;  // "timed out": the HTTP client's own text, which says so
  };
  const std::string mismatch = "error: the update list's signature didn't match";
  std::string changed = good_list;
  changed[changed.find("2.10.0")] = '3';
  const std::string sig_size_probe = testing_support::TestKey().sign("x") + "\n";
  for (const Case& c : {
           Case{"a changed byte", [&](ListServer& d) { d.serve_list(changed, good_list); }, "/files", mismatch},
           Case{"another key",
                [&](ListServer& d) {
                  d.serve("manifest.json", good_list);
                  d.serve("manifest.json.sig", testing_support::TestKey().sign(good_list));
                },
                "/files", mismatch},
           Case{"a key given twice",
                [](ListServer& d) { d.serve_list(R"({"version":"2.10.0","files":[],"version":"2.11.0"})"); },
                "/files", mismatch},
           Case{"a body over 10 MiB",
                [](ListServer& d) {
                  d.serve_list(R"({"version":"2.10.0","files":[],"pad":")" + std::string(10 << 20, ' ') + "\"}");
                },
                "/files", mismatch},
           // Every answer is cut after as many bytes as the signature has: the list breaks off.
           Case{"a cut-off body", [](ListServer& d) { d.serve_list(good_list); },
                "/cut-files/" + std::to_string(sig_size_probe.size()), mismatch},
           Case{"a list answered 404", [](ListServer&) {}, "/files", "error: the update list answered 404"},
           Case{"a server that stalls", [](ListServer&) {}, "/stall", "timed out"},
       }) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ListServer dl = download_server(box);
    c.serve(dl);
    Viewer v(box, {.env = dl.env(c.base), .script = R"(
      await log(await vorn.invoke('updates_install').catch((e) => 'error: ' + e));
      await log(await vorn.invoke('updates_state'));
    )"});
    auto r = v.wait_done(120s);
    ASSERT_EQ(r.size(), 3u) << v.stderr_text();
    if (c.error == "timed out") {
      ASSERT_TRUE(r[0].is_string());
      EXPECT_NE(r[0].get<std::string>().find("timed out"), std::string::npos) << r[0];
    } else {
      EXPECT_EQ(r[0], c.error);
    }
    EXPECT_EQ(r[1], view("windows", "tell", "", nullptr));
    EXPECT_FALSE(fs::exists(state_file(box)));
    EXPECT_EQ(dl.asked("/manifest.json"), 1);
  }
}

// The probe's update thread sleeps until the test says how much time passes.
struct Ticks {
  std::string path;
  int fd = -1;
  explicit Ticks(std::string p) : path(std::move(p)) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  }
  ~Ticks() {
    if (fd >= 0) close(fd);
  }
  void pass(std::uint64_t seconds) {
    if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // the probe holds the reading end
    std::string line = std::to_string(seconds) + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
};

TEST(Updates, TheBackgroundThreadChecksOnceADay) {
  Sandbox box;
  ListServer dl = download_server(box);
  dl.serve_list(good_list);
  Ticks ticks(box.path("ticks"));
  const std::uint64_t start = 1800000000;
  auto env = dl.env();
  env["VORN_PROBE_CLOCK"] = std::to_string(start);
  env["VORN_PROBE_TICKS"] = ticks.path;
  env["VORN_ALONE"] = "1";
  Viewer v(box, {.env = env, .program = VORN_UPDATE_PROBE_PATH});

  // The lengths of the thread's sleeps so far; the last is the one it waits in.
  auto sleeps = [&] {
    std::vector<std::string> out;
    std::istringstream in(v.stderr_text());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("probe: sleeping ")) out.push_back(line.substr(16));
    return out;
  };
  auto sleeping = [&](std::size_t n, const std::string& seconds) {
    return v.wait_for([&] { return sleeps().size() >= n; }, 60s) && sleeps().size() == n && sleeps()[n - 1] == seconds;
  };
  ASSERT_TRUE(sleeping(1, "60")) << v.stderr_text();
  EXPECT_EQ(dl.asked("/manifest.json"), 0);
  ticks.pass(60);
  ASSERT_TRUE(sleeping(2, "3600")) << v.stderr_text();
  EXPECT_EQ(dl.asked("/manifest.json"), 1);
  EXPECT_EQ(read_all(state_file(box)), "{\n  \"choice\": \"tell\",\n  \"checked\": " + std::to_string(start + 60) +
                                           ",\n  \"available\": \"2.10.0\",\n  \"staged\": null\n}");
  // Hourly passes within the day ask nothing.
  for (int hour = 1; hour <= 23; ++hour) {
    ticks.pass(3600);
    ASSERT_TRUE(sleeping(2 + hour, "3600")) << v.stderr_text();
  }
  EXPECT_EQ(dl.asked("/manifest.json"), 1);
  // A day after the last check, the next pass checks again.
  ticks.pass(3600);
  ASSERT_TRUE(sleeping(26, "3600")) << v.stderr_text();
  EXPECT_EQ(dl.asked("/manifest.json"), 2);
  EXPECT_EQ(Json::parse(read_all(state_file(box)))["checked"], start + 60 + 86400);
}

TEST(Updates, UpdateNowReachesTheDeploymentWithTheChosenPackage) {
  Sandbox box;
  ListServer dl = download_server(box);
  dl.serve_list(good_list);
  const std::string deployed = box.path("deployed.txt");
  auto env = dl.env();
  env["VORN_PROBE_DEPLOYED"] = deployed;
  Viewer v(box, {.env = env, .script = R"(
      await log(await vorn.invoke('updates_install').catch((e) => 'error: ' + e));
      await log(await vorn.invoke('updates_state'));
    )", .program = VORN_UPDATE_PROBE_PATH});
  auto r = v.wait_done();
  ASSERT_EQ(r.size(), 3u) << v.stderr_text();
  const std::string staged = "Vorn Viewer 2.10 is installed. It opens the next time you start Vorn Viewer.";
  EXPECT_EQ(r[0], view("windows", "tell", staged, nullptr));
  EXPECT_EQ(r[1], r[0]);
  EXPECT_EQ(read_all(deployed),
            "register restart\nadd " + dl.server.url("/files/2.10.0/" + package) + " force-shutdown\n");
  // The package itself is the deployment's business: the program never fetched it.
  EXPECT_EQ(dl.asked(package), 0);
  Json stored = Json::parse(read_all(state_file(box)));
  EXPECT_EQ(stored["staged"], "2.10.0");
  EXPECT_EQ(stored["available"], "2.10.0");
}

}  // namespace
}  // namespace e2e
