// vorn-update-probe: the real program, whose update thread reads the test's clock and sleeps on
// the test's word, and whose package deployment writes down what it is asked and succeeds.
//   VORN_PROBE_CLOCK=N        the clock reads N (seconds since 1970) and moves only by the sleeps
//   VORN_PROBE_TICKS=FIFO     each sleep of S seconds writes "probe: sleeping S" to standard error
//                             and waits for a line on FIFO: the seconds that pass (empty: S)
//   VORN_PROBE_DEPLOYED=FILE  each restart registration and deployment appends a line to FILE
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_state.h"
#include "host/startup.h"
#include "support/deployment_line.h"

namespace {

std::atomic<std::uint64_t> now{0};

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void append(const std::string& file, const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  vorn::run(args, [](vorn::HostState& state) {
    updates::Services& u = state.updates.services;
    if (const char* clock = std::getenv("VORN_PROBE_CLOCK")) {
      now = std::strtoull(clock, nullptr, 10);
      u.clock = [] { return now.load(); };
    }
    if (const char* ticks = std::getenv("VORN_PROBE_TICKS")) {
      // Opened for reading and writing, so that the pipe never reads as ended between ticks.
      int fd = open(ticks, O_RDWR | O_CLOEXEC);
      u.sleep = [fd](std::uint64_t seconds) {
        std::fprintf(stderr, "probe: sleeping %llu\n", static_cast<unsigned long long>(seconds));
        std::fflush(stderr);
        std::string passed = read_line(fd);
        now += passed.empty() ? seconds : std::strtoull(passed.c_str(), nullptr, 10);
        return true;
      };
    }
    if (const char* deployed = std::getenv("VORN_PROBE_DEPLOYED")) {
      std::string file = deployed;
      u.deployer.register_restart = [file] { append(file, "register restart"); };
      u.deployer.add_package = [file](const std::string& address, const updates::DeployOptions& o)
          -> std::variant<updates::Deployment, std::string> {
        append(file, testing_support::deployment_line(address, o));
        return updates::Deployment{};
      };
    }
  });
}
