#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/owned_fd.h"

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000'000 ? 60'000'000 : static_cast<int>(left);
}

int status_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0); }

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Spawns with stdin and stderr on /dev/null, stdout into `out_w`, every other descriptor closed,
// signals at their defaults and the child leading a new process group.
pid_t spawn(const ChildOptions& o, int out_w) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(o.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

ChildRun run_child(const ChildOptions& o) {
  ChildRun run;
  if (o.argv.empty()) return run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  OwnedFd out_r(fds[0]), out_w(fds[1]);
  const auto deadline = Clock::now() + o.limit;

  pid_t pid = spawn(o, out_w.get());
  out_w.reset();
  if (pid <= 0) return run;
  // A descriptor for the child itself, so that its end wakes the same poll as its output.
  OwnedFd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  bool output_open = true, exited = false;
  int st = 0;
  char buf[65536];
  while (output_open || !exited) {
    if (!exited) {
      pid_t r = waitpid(pid, &st, WNOHANG);
      // Reaped elsewhere (ECHILD) counts as ended too, or the poll below would never rest.
      if (r == pid || (r < 0 && errno == ECHILD)) {
        exited = true;
        continue;
      }
    }
    int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) break;
    pollfd p[2];
    nfds_t n = 0;
    if (output_open) p[n++] = {out_r.get(), POLLIN, 0};
    if (!exited && child.get() >= 0) p[n++] = {child.get(), POLLIN, 0};
    // Without a descriptor for the child, look at it again now and then.
    if (!exited && child.get() < 0 && wait_ms > 20) wait_ms = 20;
    int ready = poll(p, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0 || !output_open || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(out_r.get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      output_open = false;
      continue;
    }
    std::size_t room = o.max_output - std::min(o.max_output, run.output.size());
    run.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
    run.cut |= static_cast<std::size_t>(got) > room;
  }

  if (output_open || !exited) {
    // Out of time: the child and whatever it started go together.
    kill(-pid, SIGKILL);
    if (!exited) waitpid(pid, &st, 0);
    run.outcome = ChildRun::Outcome::timed_out;
    run.exit_status = status_code(st);
    return run;
  }
  run.outcome = ChildRun::Outcome::finished;
  run.exit_status = status_code(st);
  return run;
}

}  // namespace platform
