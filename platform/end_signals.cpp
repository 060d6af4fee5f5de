#include "platform/end_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/threads.h"

namespace platform {

namespace {

// The handler only writes the signal's number here; the thread below does the rest.
int signal_pipe[2] = {-1, -1};

void on_end_signal(int sig) {
  int saved = errno;
  auto number = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &number, 1);
  errno = saved;
}

unsigned char next_signal() {
  for (;;) {
    unsigned char sig = 0;
    if (::read(signal_pipe[0], &sig, 1) == 1) return sig;
  }
}

void wait_out(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + grace;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    pollfd p{signal_pipe[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    if (::poll(&p, 1, static_cast<int>(left)) == 1) {
      unsigned char ignored;
      [[maybe_unused]] ssize_t n = ::read(signal_pipe[0], &ignored, 1);
    }
  }
}

}  // namespace

void end_on_signals(std::function<void()> ask, std::chrono::milliseconds grace) {
  // Without the pipe the signals keep their default action, which ends the process too.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  spawn_detached("vorn-signals", [ask = std::move(ask), grace] {
    int sig = next_signal();
    ask();
    wait_out(grace);
    ::_exit(128 + sig);
  });
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace platform
