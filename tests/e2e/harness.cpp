/*
 * Implements the end-to-end harness: one Xvfb display per test process, started on first use and
 * shared through DISPLAY, plus a throwaway folder tree for each run and Viewer processes launched
 * into it with their output sent to files. A Viewer builds its child's environment from the test's
 * own, the sandbox's and the run options, then forks into a process group of its own so the whole
 * group can be killed. Every waiting helper polls through wait_until. Window lookups go through sh
 * and xdotool. Both sh and Sandbox::env call display() themselves, so the X server always exists
 * before anything needs it.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

// The test's own environment, copied by Viewer as the base for the child's.
extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

namespace {


// Forks Xvfb in a new session with its standard streams on /dev/null; -displayfd makes it choose a
// free display and write that number, ended by a newline, to the pipe. If exec fails the child
// exits with 127 and the pipe closes empty, which aborts the test. The destructor sends SIGTERM
// and reaps the server.
struct XServer {
  std::string name;
  pid_t pid = -1;
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      setsid();
      close(fds[0]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent drops its write end so that read sees end of file if Xvfb dies without writing.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      fprintf(stderr, "e2e: Xvfb did not start\n");
      std::abort();
    }
    name = ":" + number;
  }
  ~XServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

// Each digest byte becomes two lower-case hex digits, high nibble first; for example 0xa3 gives
// "a3".
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += "0123456789abcdef"[md[i] >> 4];
    out += "0123456789abcdef"[md[i] & 15];
  }
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error_code overload turns a missing folder into an empty list instead of an exception.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The static is built on the first call and destroyed at exit, which stops Xvfb. DISPLAY is set on
// every call so commands started through sh inherit it.
const std::string& display() {
  static XServer server;
  setenv("DISPLAY", server.name.c_str(), 1);
  return server.name;
}

// mkdtemp fills in the XXXXXX part. The run folder becomes XDG_RUNTIME_DIR, which the XDG base
// directory spec requires to be mode 0700.
Sandbox::Sandbox() {
  char tmpl[] = "/tmp/vorn-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  root_ = tmpl;
  for (const char* d : {"home", "data", "config", "cache", "tmp", "run"}) fs::create_directories(path(d));
  chmod(path("run").c_str(), 0700);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// An absolute rel is used as given; anything else is placed under the root.
std::string Sandbox::write(const std::string& rel, const std::string& content) const {
  std::string p = rel.starts_with("/") ? rel : path(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// Fills a 1 MiB block with the byte (i*7+3)&0xFF, so byte 1 is 10, and writes whole blocks and
// then the rest. For 2.5 MiB that is two full blocks and half of a third, with the pattern
// starting over at each block.
std::string Sandbox::write_size(const std::string& rel, std::size_t bytes) const {
  std::string p = rel.starts_with("/") ? rel : path(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  for (std::size_t done = 0; done < bytes;) {
    std::size_t n = std::min(block.size(), bytes - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return p;
}

std::map<std::string, std::string> Sandbox::env() const {
  return {{"HOME", path("home")},          {"XDG_DATA_HOME", path("data")},
          {"XDG_CONFIG_HOME", path("config")}, {"XDG_CACHE_HOME", path("cache")},
          {"XDG_RUNTIME_DIR", path("run")},  {"TMPDIR", path("tmp")},
          {"DISPLAY", display()},            {"GTK_A11Y", "none"},
          {"NO_AT_BRIDGE", "1"},
          // No session bus: otherwise each run autolaunches one (and an accessibility bus)
          // that outlives it, and the leftovers use up the user's inotify instances.
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path("run/no-session-bus")}};
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout) {
  return wait_until([&] { return fs::exists(path); }, timeout);
}

// The whole file is read again on every poll until ready accepts it.
bool wait_for_file(const std::string& path, const std::function<bool(const std::string&)>& ready,
                   std::chrono::milliseconds timeout) {
  return wait_until([&] { return fs::exists(path) && ready(read_all(path)); }, timeout);
}

// Quotes the pattern for sh by turning each ' into '\'', so a'b becomes 'a'\''b'. xdotool's errors
// are discarded, and no match gives an empty list.
std::vector<std::string> windows_named(const std::string& title_pattern) {
  std::string quoted = "'";
  for (char c : title_pattern) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  Shell found = sh("xdotool search --onlyvisible --name " + quoted + " 2>/dev/null");
  std::vector<std::string> ids;
  std::istringstream in(found.output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

bool wait_for_windows(const std::string& title_pattern, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_until([&] { return windows_named(title_pattern).size() == count; }, timeout);
}

// id stays empty if no window appears before the timeout.
std::string wait_for_window(const std::string& title_pattern, std::chrono::milliseconds timeout) {
  std::string id;
  wait_until(
      [&] {
        auto ids = windows_named(title_pattern);
        if (!ids.empty()) id = ids.front();
        return !id.empty();
      },
      timeout);
  return id;
}

// Puts the test body inside a try in an async function expression. The ceiling becomes
// milliseconds (120000) and serves as the default limit of until and once. A throw is logged as
// {fail: ...} and returns early, so DONE is logged only when the body completes.
static std::string wrap_script(const std::string& body) {
  return "(async () => {\n"
         "  const log = (v) => vorn.invoke('page_log', { level: 'test', text: JSON.stringify(v === undefined ? null : v) });\n"
         "  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "  const until = async (condition, what, ms = " + std::to_string(std::chrono::milliseconds(ceiling).count()) + ") => {\n"
         "    for (const end = Date.now() + ms;;) {\n"
         "      const value = await condition();\n"
         "      if (value) return value;\n"
         "      if (Date.now() > end) throw new Error('timed out waiting for ' + what);\n"
         "      await sleep(50);\n"
         "    }\n"
         "  };\n"
         "  const once = (target, event, ms = " + std::to_string(std::chrono::milliseconds(ceiling).count()) + ") => new Promise((resolve, reject) => {\n"
         "    const timer = setTimeout(() => reject(new Error('timed out waiting for ' + event)), ms);\n"
         "    target.addEventListener(event, (e) => { clearTimeout(timer); resolve(e); }, { once: true });\n"
         "    if (event !== 'error' && target instanceof HTMLMediaElement)\n"
         "      target.addEventListener('error', () => { clearTimeout(timer); reject(new Error('media error ' + (target.error && target.error.code))); }, { once: true });\n"
         "  });\n"
         "  try {\n" + body + "\n  } catch (e) {\n"
         "    await log({ fail: String(e && e.stack ? e.message + ' ' + e.stack : e) });\n"
         "    return;\n"
         "  }\n"
         "  await log('DONE');\n"
         "})();\n";
}

// The pid and a per-process counter give every Viewer of a test run its own log, stdout and stderr
// names. The environment is layered: the inherited variables, minus ones that change the program's
// behaviour, then the sandbox's, the script's, o.env, and finally o.unset, which overrides all the
// others.
Viewer::Viewer(const Sandbox& sandbox, RunOptions o) {
  static int counter = 0;
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  log_ = sandbox.path("page-" + tag + ".log");
  out_ = sandbox.path("stdout-" + tag + ".txt");
  err_ = sandbox.path("stderr-" + tag + ".txt");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* k : {"VORN_ALONE", "VORN_EVAL", "VORN_PAGE_LOG", "VORN_EVAL_WAIT", "VORN_CRASH_TEST",
                        "VORN_SNAPSHOT", "VORN_LAUNCH_LOG", "LOCALAPPDATA", "APPDATA"})
    env.erase(k);
  for (const auto& [k, v] : sandbox.env()) env[k] = v;
  if (!o.script.empty()) {
    env["VORN_EVAL"] = wrap_script(o.script);
    env["VORN_PAGE_LOG"] = log_;
    env["VORN_EVAL_WAIT"] = std::to_string(o.eval_wait_s);
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  for (const auto& k : o.unset) env.erase(k);

  // envp and argv point into env_strings and argv_strings, so those vectors must stay alive until
  // execve. execve takes argv[0], the first launcher word or the program, as a path and does no
  // PATH search.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = o.launcher;
  argv_strings.push_back(o.program);
  for (const auto& a : o.args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::string cwd = o.cwd.empty() ? sandbox.root() : o.cwd;
  pid_ = fork();
  // A new process group lets kill(-pid_) reach the program's helper processes. Failing chdir,
  // setrlimit or exec exits with 126, 125 or 127, so a test can tell the three apart.
  if (pid_ == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (o.open_files) {
      rlimit limit{o.open_files->first, o.open_files->second};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

// Terminates the process only if it has not been reaped yet; the group is killed either way.
Viewer::~Viewer() {
  if (!status_) terminate();
  // The web view's helper processes leave with the group.
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

std::vector<std::string> Viewer::page_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_all(log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// With exceptions off, a line that does not parse becomes a discarded value instead of throwing.
std::vector<Json> Viewer::results() const {
  std::vector<Json> out;
  const std::string prefix = "page test: ";
  for (const auto& line : page_lines())
    if (line.starts_with(prefix)) out.push_back(Json::parse(line.substr(prefix.size()), nullptr, false));
  return out;
}

bool Viewer::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return wait_until(condition, timeout);
}

bool Viewer::wait_for_result(const Json& value, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        auto r = results();
        return std::find(r.begin(), r.end(), value) != r.end();
      },
      timeout);
}

// regex_match requires the pattern to cover the whole line.
std::optional<std::string> Viewer::wait_for_line(const std::string& pattern, std::chrono::milliseconds timeout) {
  const std::regex re(pattern);
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (const auto& line : page_lines())
          if (std::regex_match(line, re)) {
            found = line;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

// Returns the results whether or not the wait timed out, so a caller checks the last entry.
std::vector<Json> Viewer::wait_done(std::chrono::seconds timeout) {
  wait_for(
      [&] {
        auto r = results();
        return !r.empty() && (r.back() == "DONE" || (r.back().is_object() && r.back().contains("fail")));
      },
      timeout);
  return results();
}

// The status is cached once the process is reaped, since waitpid cannot reap it twice. A death by
// signal maps to 128 plus the signal number, as in the shell, so SIGKILL gives 137. do-while makes
// even a zero timeout check once.
std::optional<int> Viewer::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// SIGTERM goes to the main process only. If it has not exited within the ceiling, the whole group
// is killed and reaped for up to five more seconds.
void Viewer::terminate() {
  if (status_ || pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!wait_exit(ceiling)) {
    kill(-pid_, SIGKILL);
    wait_exit(5s);
  }
}

std::string Viewer::stderr_text() const { return read_all(err_); }
std::string Viewer::stdout_text() const { return read_all(out_); }

// display() runs first so the shell inherits DISPLAY. The status is -1 when popen fails or the
// shell does not exit normally.
Shell sh(const std::string& command) {
  display();
  Shell result{-1, {}};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  int st = pclose(p);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return result;
}

}  // namespace e2e
