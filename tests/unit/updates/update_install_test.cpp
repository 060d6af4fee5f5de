// The background thread on a clock of the test's own, and installations through a recording
// deployer.
#include "updates/update_install.h"

#include <gtest/gtest.h>

#include <future>

#include "unit/list_server.h"
#include "unit/support.h"
#include "support/deployment_line.h"

namespace updates {
namespace {

using testing_support::read_text;
using testing_support::TempDir;

using testing_support::update_server;
// Both are in seconds, the unit of the fixture's clock and of the sleep lengths.
constexpr std::uint64_t day = 86400, hour = 3600;

// Holds two Windows files. The deployment calls in these tests name only the msixbundle file,
// never the msix one.
const std::string install_list = R"({"version":"2.10.0","files":[)"
                                 R"({"os":"windows","kind":"msix","file":"old.msix"},)"
                                 R"({"os":"windows","kind":"msixbundle","file":"v.msixbundle"}]})";

// Each deployment and restart registration, in order; answers what the test set.
struct Deployments {
  // One line per call, in order: a deployment line from deployment_line, or "register restart".
  std::vector<std::string> calls;
  // Either a deployment result or a string that the deployer returns as the call's error.
  std::variant<Deployment, std::string> answer = Deployment{};
  std::function<void()> during;  // runs inside the deployment
  // The first function records the deployment, runs `during`, then returns `answer`; the second
  // records a restart registration. Both read the members at call time, so a test may change them
  // after deployer() is taken.
  Deployer deployer() {
    return {[this](const std::string& address, const DeployOptions& o) {
              calls.push_back(testing_support::deployment_line(address, o));
              if (during) during();
              return answer;
            },
            [this] { calls.push_back("register restart"); }};
  }
};

struct Fixture {
  TempDir dir;
  testing_support::ListServer server_side;
  // Only requests whose address ends in /manifest.json are recorded, so fetches of other files
  // such as the signature don't count as checks.
  std::vector<std::uint64_t> checked_at;  // the clock at each list request
  Deployments deployments;
  std::uint64_t now = 1700000000;
  std::vector<std::uint64_t> sleeps;

  Fixture() { server_side.list(update_server + "/manifest.json", install_list); }
  Services services(InstallWay way) {
    Services sv;
    sv.folder = dir.path("state");
    sv.way = way;
    sv.server = update_server;
    sv.key = server_side.key.public_text();
    // The server's fetch function is taken once, when services() is called; the wrapper adds the
    // check recording.
    sv.fetch = [this, fetch = server_side.fetch()](const std::string& address) {
      if (address.ends_with("/manifest.json")) checked_at.push_back(now);
      return fetch(address);
    };
    // The clock reads `now`, which only the sleep callback in run_thread moves on.
    sv.clock = [this] { return now; };
    sv.deployer = deployments.deployer();
    return sv;
  }
  // A non-empty file is written as the stored state before loading, standing in for a previous
  // run.
  std::unique_ptr<UpdatesStore> store(InstallWay way, const std::string& file = "") {
    if (!file.empty()) dir.write("state/updates.json", file);
    return load_updates_store(services(way));
  }
  // Runs the thread for `passes` passes: each sleep moves the clock on by its length.
  void run_thread(UpdatesStore& store, std::size_t passes) {
    // Records each sleep, advances the clock by its length, and keeps going while sleeps.size() <=
    // passes. passes + 1 sleeps therefore happen, and the last one stops the thread: 49 passes
    // give 50 sleeps.
    update_thread(store, [&](std::uint64_t seconds) {
      sleeps.push_back(seconds);
      now += seconds;
      return sleeps.size() <= passes;
    });
  }
};

// Passes come at start+60, then hourly. A list is fetched at the first pass and then only at
// passes a full day later; the 23 hourly passes in between don't fetch.
TEST(UpdateThread, ChecksOnceADayAndNotMore) {
  Fixture f;
  const std::uint64_t start = f.now;
  auto store = f.store(InstallWay::windows);
  f.run_thread(*store, 49);  // a minute, then 48 hourly passes
  ASSERT_EQ(f.sleeps.size(), 50u);
  EXPECT_EQ(f.sleeps[0], 60u);
  for (std::size_t i = 1; i < f.sleeps.size(); ++i) EXPECT_EQ(f.sleeps[i], hour);
  EXPECT_EQ(f.checked_at,
            (std::vector<std::uint64_t>{start + 60, start + 60 + day, start + 60 + 2 * day}));
  // Told, not installed.
  EXPECT_EQ(store->stored.available, "2.10.0");
  EXPECT_TRUE(f.deployments.calls.empty());
  // The stored record holds the choice, the time of the last check, the available version and no
  // staged version.
  EXPECT_EQ(read_stored(read_text(f.dir.path("state/updates.json"))),
            (Stored{UpdateChoice::tell, start + 60 + 2 * day, "2.10.0", {}}));
}

// A choice of off, and the way none, never fetch. Checked an hour before start: the first pass a
// day past the stored time is 60 + 23 h. Stored time two days ahead: the check waits until a day
// past it, 60 + 72 h.
TEST(UpdateThread, WhenNotToCheck) {
  struct Case {
    std::string name;
    InstallWay way;
    std::string file;
    std::size_t passes;
    std::vector<std::uint64_t> after_start;  // when the list is fetched, from the start
  };
  const std::uint64_t start = 1700000000;
  for (const Case& c : {
           Case{"off", InstallWay::windows, R"({"choice":"off"})", 30, {}},
           Case{"no way to update", InstallWay::none, "", 30, {}},
           Case{"checked an hour ago", InstallWay::windows, R"({"checked":)" + std::to_string(start - hour) + "}", 30,
                {60 + 23 * hour}},
           Case{"checked in the future: the clock was set back", InstallWay::windows,
                R"({"checked":)" + std::to_string(start + 2 * day) + "}", 80, {60 + 72 * hour}},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto store = f.store(c.way, c.file);
    f.run_thread(*store, c.passes);
    std::vector<std::uint64_t> got;
    for (std::uint64_t t : f.checked_at) got.push_back(t - start);
    EXPECT_EQ(got, c.after_start);
    // Whether or not it checks, the thread sleeps the same passes + 1 times.
    EXPECT_EQ(f.sleeps.size(), c.passes + 1);
  }
}

// Two passes mean fetches at start+60 and an hour later. Each failure writes one stderr line, and
// the stored state stays empty with no file written.
TEST(UpdateThread, AFailedCheckIsWrittenAndTriedAgainNextHour) {
  Fixture f;
  f.server_side.failure = "Could not connect to server";
  auto store = f.store(InstallWay::windows);
  testing::internal::CaptureStderr();
  f.run_thread(*store, 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "updates: Could not connect to server\nupdates: Could not connect to server\n");
  EXPECT_EQ(f.checked_at.size(), 2u);
  EXPECT_EQ(store->stored, Stored{});
  EXPECT_FALSE(testing_support::exists(f.dir.path("state/updates.json")));
}

// With choice auto, the first check deploys with deferred registration and stores the version as
// both available and staged.
TEST(UpdateThread, AutomaticInstallsForTheNextStart) {
  Fixture f;
  const std::uint64_t start = f.now;
  auto store = f.store(InstallWay::windows, R"({"choice":"auto"})");
  f.run_thread(*store, 3);
  EXPECT_EQ(f.deployments.calls,
            std::vector<std::string>{"add https://dl.example/2.10.0/v.msixbundle defer-registration"});
  EXPECT_EQ(read_stored(read_text(f.dir.path("state/updates.json"))),
            (Stored{UpdateChoice::automatic, start + 60, "2.10.0", "2.10.0"}));
  EXPECT_EQ(fw::Json::parse(view_json(updates_view(*store)))["line"],
            "Vorn Viewer 2.10 is installed. It opens the next time you start Vorn Viewer.");
}

// The failed deployment writes nothing to stderr and staged stays unset. The next try comes only
// with the next check a day later: 25 passes reach 60 + 24 h, so there are two calls. The panel
// still offers "update".
TEST(UpdateThread, AFailedBackgroundInstallLeavesNoTraceUntilTheNextDay) {
  Fixture f;
  f.deployments.answer = Deployment{-2147024891, "Access is denied."};
  auto store = f.store(InstallWay::windows, R"({"choice":"auto"})");
  testing::internal::CaptureStderr();
  f.run_thread(*store, 25);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f.deployments.calls.size(), 2u);  // at the first pass and a day later
  EXPECT_FALSE(store->stored.staged);
  EXPECT_EQ(fw::Json::parse(view_json(updates_view(*store)))["action"], "update");
}

// The package is chosen only from a held list with a Windows msixbundle. By these cases the answer
// code -2147009293 is an error and 1 is not. A string answer is the error text verbatim. Tarball
// and none refuse without calling the deployer.
TEST(InstallUpdate, WaysListsModesAndResults) {
  struct Case {
    std::string name;
    InstallWay way;
    std::string list;  // "" : no list held
    InstallMode mode;
    std::variant<Deployment, std::string> answer;
    std::optional<std::string> error;
    std::vector<std::string> calls;
  };
  const std::string good = R"({"version":"2.10.0","files":[{"os":"windows","kind":"msixbundle","file":"v.msixbundle"}]})";
  // A file given as a full url is deployed from that url; a plain file name is placed under the
  // update server and version path.
  const std::string elsewhere =
      R"({"version":"2.10.0","files":[{"os":"windows","kind":"msixbundle","url":"https://cdn.example/v.msixbundle"}]})";
  const std::string msix_only = R"({"version":"2.10.0","files":[{"os":"windows","kind":"msix","file":"v.msix"}]})";
  const std::string add = "add https://dl.example/2.10.0/v.msixbundle";
  for (const Case& c : {
           // restart_now registers the restart before deploying with force-shutdown; at_next_start
           // only defers registration.
           Case{"restart now", InstallWay::windows, good, InstallMode::restart_now, Deployment{},
                std::nullopt, {"register restart", add + " force-shutdown"}},
           Case{"at next start", InstallWay::windows, elsewhere, InstallMode::at_next_start, Deployment{},
                std::nullopt, {"add https://cdn.example/v.msixbundle defer-registration"}},
           Case{"a failed deployment", InstallWay::windows, good, InstallMode::at_next_start,
                Deployment{-2147009293, "The package could not be installed."},
                "The update didn't install: The package could not be installed. (-2147009293)",
                {add + " defer-registration"}},
           Case{"a positive code is no failure", InstallWay::windows, good, InstallMode::at_next_start,
                Deployment{1, "?"}, std::nullopt, {add + " defer-registration"}},
           Case{"a failed call", InstallWay::windows, good, InstallMode::at_next_start,
                std::string("Class not registered"), "Class not registered", {add + " defer-registration"}},
           Case{"no list", InstallWay::windows, "", InstallMode::restart_now, Deployment{},
                "The update list has no Windows package.", {}},
           Case{"no msixbundle", InstallWay::windows, msix_only, InstallMode::restart_now, Deployment{},
                "The update list has no Windows package.", {}},
           Case{"tarball", InstallWay::tarball, good, InstallMode::restart_now, Deployment{},
                "Update with your system's updates.", {}},
           Case{"none", InstallWay::none, good, InstallMode::restart_now, Deployment{},
                "Update with your system's updates.", {}},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.deployments.answer = c.answer;
    auto store = f.store(c.way);
    // An empty list string leaves `latest` unset, so nothing is held.
    if (!c.list.empty()) store->latest = VerifiedList{*read_manifest(c.list), c.list};
    EXPECT_EQ(install_update(*store, c.mode), c.error);
    EXPECT_EQ(f.deployments.calls, c.calls);
  }
}

// With the program's own deployer in place of the recording one, the install answers with this
// refusal, even though the list has a package.
TEST(InstallUpdate, TheProgramsOwnDeployerRefuses) {
  Fixture f;
  Services sv = f.services(InstallWay::windows);
  sv.deployer = system_deployer();
  auto store = load_updates_store(sv);
  store->latest = VerifiedList{*read_manifest(install_list), install_list};
  EXPECT_EQ(install_update(*store, InstallMode::restart_now),
            "This system has no package manager that can install Vorn Viewer.");
}

// With no list held, updates_install fetches it first and deploys in restart-now mode. The stored
// file then has the version as staged.
TEST(UpdatesInstall, ChecksFirstShowsProgressAndMarksStaged) {
  Fixture f;
  vorn::HostState st;
  st.updates.services = f.services(InstallWay::windows);
  std::string during;
  // Runs inside the deployer, so the nested updates_state call sees the in-progress panel:
  // "Updating…" with no action.
  f.deployments.during = [&] {
    // The panel, asked while the deployment runs.
    during = testing_support::run("updates_state", fw::Json::object(), st).text;
  };
  st.updates.services.deployer = f.deployments.deployer();

  fw::Reply r = testing_support::run("updates_install", fw::Json::object(), st);
  ASSERT_EQ(r.kind, fw::Reply::Kind::json) << r.error;
  EXPECT_EQ(f.checked_at.size(), 1u);
  EXPECT_EQ(fw::Json::parse(during)["line"], "Updating\u2026");
  EXPECT_EQ(fw::Json::parse(during)["action"], nullptr);
  EXPECT_EQ(fw::Json::parse(r.text)["line"],
            "Vorn Viewer 2.10 is installed. It opens the next time you start Vorn Viewer.");
  EXPECT_EQ(f.deployments.calls,
            (std::vector<std::string>{"register restart", "add https://dl.example/2.10.0/v.msixbundle force-shutdown"}));
  EXPECT_EQ(read_stored(read_text(f.dir.path("state/updates.json")))->staged, "2.10.0");

  // A held list is installed again without a second fetch.
  testing_support::run("updates_install", fw::Json::object(), st);
  // The second install reused the held list: still one fetch.
  EXPECT_EQ(f.checked_at.size(), 1u);
}

// Each failure comes back as the command's error. Afterwards the panel no longer shows "Updating…"
// and nothing is staged.
TEST(UpdatesInstall, FailuresAreTheCommandsAndClearTheProgressLine) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string error;
  };
  for (const Case& c : {
           Case{"a bad signature",
                [](Fixture& f) {
                  // The signature is made with a newly made TestKey instead of the list server's
                  // own key, so it doesn't match the public key in the services.
                  f.server_side.files[update_server + "/manifest.json.sig"] = testing_support::TestKey().sign(install_list);
                },
                "the update list's signature didn't match"},
           Case{"no connection", [](Fixture& f) { f.server_side.failure = "Could not connect to server"; },
                "Could not connect to server"},
           Case{"a failed deployment",
                [](Fixture& f) { f.deployments.answer = Deployment{-5, "Refused."}; },
                "The update didn't install: Refused. (-5)"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    vorn::HostState st;
    st.updates.services = f.services(InstallWay::windows);
    c.arrange(f);
    fw::Reply r = testing_support::run("updates_install", fw::Json::object(), st);
    EXPECT_EQ(r.kind, fw::Reply::Kind::error);
    EXPECT_EQ(r.error, c.error);
    fw::Json view = fw::Json::parse(testing_support::run("updates_state", fw::Json::object(), st).text);
    EXPECT_NE(view["line"], "Updating\u2026");
    EXPECT_FALSE(st.updates.store().stored.staged);
  }
}

}  // namespace
}  // namespace updates
