// What the page shows and what its title bar does: the head of a large text with its note,
// and the minimise, maximise or restore and close buttons clicked as a user clicks them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Plain text of exactly `bytes` bytes: numbered lines.
std::string text_of_size(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (int line = 1; text.size() < bytes; ++line) text += "line " + std::to_string(line) + " of a long text\n";
  text.resize(bytes);
  return text;
}

TEST(PageView, ALargeTextShowsItsFirstEightMiBWithANote) {
  struct Case {
    std::size_t size;
    std::size_t shown;
    const char* size_text;
    const char* note;  // nothing when the whole text is shown
  };
  const Case cases[] = {
      {8u << 20, 8u << 20, "8.0 MB", nullptr},
      {9u << 20, 8u << 20, "9.0 MB", "Showing the first 8.0 MB of 9.0 MB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Sandbox box;
    const std::string text = text_of_size(c.size);
    std::string file = box.write("docs/long.txt", text);
    Viewer v(box, {.args = {file}, .script = R"(
      const shown = (await until(() => document.querySelector('.file-text'), 'the text')).textContent;
      const note = document.querySelector('#view .note');
      await log([shown.length, shown.slice(0, 40), shown.slice(-40), document.querySelector('.file-size').textContent,
                 note && note.textContent]);
    )"});
    auto r = v.wait_done();
    ASSERT_EQ(r.size(), 2u) << v.stderr_text();
    EXPECT_EQ(r[0], Json::array({c.shown, text.substr(0, 40), text.substr(c.shown - 40, 40), c.size_text,
                                 c.note ? Json(c.note) : Json(nullptr)}));
  }
}

// A window manager on the private display, for as long as the object lives: minimising and
// maximising are its work.
class WindowManager {
 public:
  explicit WindowManager(const Sandbox& box) {
    display();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("HOME", box.path("home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", box.path("config").c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~WindowManager() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const {
    return wait_until([] { return sh("xprop -root _NET_SUPPORTING_WM_CHECK").output.find("window id") != std::string::npos; });
  }

 private:
  pid_t pid_ = -1;
};

std::string net_wm_state(const std::string& window) { return sh("xprop -id " + window + " _NET_WM_STATE").output; }
bool maximized(const std::string& window) {
  std::string state = net_wm_state(window);
  return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}
bool iconic(const std::string& window) {
  return sh("xprop -id " + window + " WM_STATE").output.find("window state: Iconic") != std::string::npos;
}

TEST(TitleBar, ButtonsMinimiseMaximiseRestoreAndClose) {
  Sandbox box;
  WindowManager wm(box);
  ASSERT_TRUE(wm.ready());
  // The page tells where each button is (its centre in window pixels) and waits for what the
  // click should have done; the test clicks and checks the window's state with the window
  // manager.
  Viewer v(box, {.script = R"(
    const at = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
    };
    const is = (query) => vorn.invoke('plugin:window|' + query);
    const button = () => document.getElementById('maximize').title;
    await log(['maximise', at('maximize'), button()]);
    await until(() => is('is_maximized'), 'a maximised window');
    await until(() => button() === 'Restore', 'the restore button');
    await log(['restore', at('maximize'), button()]);
    await until(async () => !(await is('is_maximized')), 'a restored window');
    await until(() => button() === 'Maximise', 'the maximise button');
    await log(['minimise', at('minimize')]);
    await until(() => is('is_minimized'), 'a minimised window');
    await log(['minimised']);
    await until(async () => !(await is('is_minimized')), 'the window shown again');
    await log(['close', at('close')]);
  )"});
  std::string window = wait_for_window("^Vorn$");
  ASSERT_FALSE(window.empty()) << v.stderr_text();
  // The entry the script logged under `tag`.
  auto step = [&](const std::string& tag) {
    Json found;
    v.wait_for([&] {
      for (const auto& r : v.results())
        if (r.is_array() && !r.empty() && r[0] == tag) found = r;
      return !found.is_null();
    }, ceiling);
    return found;
  };
  auto click = [&](const Json& entry) {
    ASSERT_TRUE(entry.is_array() && entry.size() >= 2) << entry << v.stderr_text();
    Shell clicked = sh("xdotool mousemove --window " + window + " " + std::to_string(entry[1][0].get<int>()) + " " +
                       std::to_string(entry[1][1].get<int>()) + " click 1");
    ASSERT_EQ(clicked.status, 0) << clicked.output;
  };

  Json maximise = step("maximise");
  EXPECT_EQ(maximise[2], "Maximise");
  click(maximise);
  EXPECT_TRUE(wait_until([&] { return maximized(window); })) << net_wm_state(window);

  Json restore = step("restore");
  EXPECT_EQ(restore[2], "Restore");
  click(restore);
  EXPECT_TRUE(wait_until([&] { return !maximized(window); })) << net_wm_state(window);

  click(step("minimise"));
  EXPECT_TRUE(wait_until([&] { return iconic(window); }));
  ASSERT_FALSE(step("minimised").is_null()) << v.stderr_text();
  // The user brings it back from the task bar.
  sh("xdotool windowactivate " + window);

  click(step("close"));
  EXPECT_EQ(v.wait_exit(ceiling), 0) << "closing the last window ends the program";
  EXPECT_TRUE(windows_named("^Vorn$").empty());
}

}  // namespace
}  // namespace e2e
