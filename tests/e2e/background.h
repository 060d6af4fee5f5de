#pragma once
// Programs that end-to-end tests run beside the viewer (buses, desktop services, servers): each
// in a process group of its own with both output streams in a file, ended with its whole group
// when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

class Background {
 public:
  Background(const std::vector<std::string>& argv, std::string log, const std::map<std::string, std::string>& env = {})
      : log_(std::move(log)) {
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0 || reaped_) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // whatever it started goes too
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_all(log_); }
  bool running() {
    if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  // Waits until the output holds `text`; false after `limit` or when the program ended first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (!running() || std::chrono::steady_clock::now() > end) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // How often `text` appears in the output so far.
  std::size_t count(const std::string& text) const {
    std::string all = output();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A plain window manager (openbox) on the private display, as a bare desktop session has; its
// settings live in the sandbox, not the user's home.
class WindowManager {
 public:
  explicit WindowManager(const Sandbox& box)
      : wm_({"openbox", "--sm-disable"}, box.path("openbox.log"),
            {{"DISPLAY", display()}, {"HOME", box.path("home")}, {"XDG_CONFIG_HOME", box.path("config")},
             {"XDG_CACHE_HOME", box.path("cache")}}) {}
  // Waits until it manages windows; whether it does.
  bool ready() {
    return wait_until([] { return sh("xprop -root _NET_SUPPORTING_WM_CHECK").output.find("window id") != std::string::npos; });
  }

 private:
  Background wm_;
};

// A D-Bus daemon of the test's own, never the machine's: a session bus, or one that plays the
// system bus for the programs pointed at it. Its socket lives in the sandbox.
class PrivateBus {
 public:
  PrivateBus(const Sandbox& box, const std::string& name, bool system = false)
      : socket_(box.path(name + ".sock")),
        config_(box.write(name + ".conf", config(socket_, system))),
        daemon_({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config_}, box.path(name + ".log")) {
    ready_ = daemon_.wait_for_output("unix:path=", std::chrono::seconds(30));
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + socket_; }
  std::string log() const { return daemon_.output(); }

 private:
  static std::string config(const std::string& socket, bool system) {
    return std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n  <type>") +
           (system ? "system" : "session") + "</type>\n  <listen>unix:path=" + socket +
           "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
           "    <allow send_type=\"method_return\"/>\n    <allow send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"signal\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n    <allow receive_type=\"error\"/>\n  </policy>\n"
           "</busconfig>\n";
  }
  std::string socket_, config_;
  Background daemon_;
  bool ready_ = false;
};

// The environment prefix that runs a shell command as the program sees this sandbox.
inline std::string sandbox_env(const Sandbox& box) {
  std::string out;
  for (const auto& [k, v] : box.env()) out += k + "='" + v + "' ";
  return out;
}

}  // namespace e2e
