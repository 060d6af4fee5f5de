#pragma once
// Small helpers the unit tests share: a private temporary folder, environment variables set for
// one test, and calls whose replies are captured.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/command_table.h"
#include "host/host_state.h"
#include "framework/channel.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace testing_support {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MiB = 1 << 20;

// A fresh folder removed with everything in it at the end of the test. Its path is canonical so
// that tests can compare it with canonical forms.
class TempDir {
 public:
  explicit TempDir(const char* where = nullptr) {
    std::string base = where ? where : fs::temp_directory_path().string();
    std::string pattern = base + "/vorn-unit-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return path(name); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string write(const std::string& name, const std::string& bytes = "") const {
    std::string p = path(name);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A file of `size` bytes that takes no room: a hole, with the given bytes written at their
  // offsets.
  std::string sparse(const std::string& name, std::uint64_t size,
                     const std::vector<std::pair<std::uint64_t, char>>& marks = {}) const {
    std::string p = path(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("sparse file");
    for (auto [offset, byte] : marks)
      if (pwrite(fd, &byte, 1, static_cast<off_t>(offset)) != 1) throw std::runtime_error("sparse mark");
    ::close(fd);
    return p;
  }
  std::string mkdir(const std::string& name) const {
    fs::create_directories(path(name));
    return path(name);
  }

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable for one test; the old value comes back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Holds every file this process writes to `bytes` for one scope, as a full disk would: writes
// beyond it fail part way (EFBIG). The old limit comes back at the end of the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

// Every reply a call sends, and the thread it was sent on.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fw::Reply> got;
  std::vector<std::thread::id> threads;

  bool wait(std::size_t count, int seconds = 10) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return got.size() >= count; });
  }
};

inline fw::Call make_call(const std::string& name, fw::Json args, std::shared_ptr<Replies> sink,
                          const std::string& label = "main") {
  fw::Call call;
  call.name = name;
  call.args = std::move(args);
  call.window.label = label;
  call.responder = std::make_shared<fw::Responder>([sink](fw::Reply&& r) {
    // The page receives a reply's file tail as bytes: so does the test.
    if (r.kind == fw::Reply::Kind::raw && !r.tail.empty()) r = fw::Reply::raw(r.all_bytes());
    std::lock_guard lock(sink->mu);
    sink->got.push_back(std::move(r));
    sink->threads.push_back(std::this_thread::get_id());
    sink->cv.notify_all();
  });
  return call;
}

inline fw::Call json_call(fw::Json args, const std::string& label = "main") {
  fw::Call c;
  c.args = std::move(args);
  c.window = {label, 1};
  return c;
}

inline fw::Call raw_call(std::string_view body, fw::Headers headers = {}) {
  fw::Call c;
  c.raw = true;
  c.body = platform::Bytes::copy_of(body);
  c.headers = std::move(headers);
  c.window = {"main", 1};
  return c;
}

// Runs a command of the table the way the dispatcher does and answers its one reply, waiting for
// a command that answers later from another thread.
inline fw::Reply run_call(const std::string& name, fw::Call call, vorn::HostState& state) {
  auto sink = std::make_shared<Replies>();
  const vorn::Command* command = vorn::find_command(name);
  if (!command) throw std::runtime_error("no command " + name);
  {
    fw::Call made = make_call(name, std::move(call.args), sink, call.window.label);
    made.raw = call.raw;
    made.body = std::move(call.body);
    made.headers = std::move(call.headers);
    made.window = call.window;
    vorn::run_command(*command, made, state);
  }
  if (!sink->wait(1, 60) || sink->got.size() != 1) throw std::runtime_error(name + ": not exactly one reply");
  return std::move(sink->got.front());
}

inline fw::Reply run(const std::string& name, fw::Json args, vorn::HostState& state,
                     const std::string& label = "main") {
  return run_call(name, json_call(std::move(args), label), state);
}

// "error: <text>" for a failed reply, else the JSON text of the answer.
inline std::string answer_text(const fw::Reply& r) {
  if (r.kind == fw::Reply::Kind::error) return "error: " + r.error;
  return r.value.dump();
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A fresh TMPDIR for each test (it holds the scratch folder), removed afterwards.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmpdir_.emplace("TMPDIR", root_);
  }
  void TearDown() override {
    tmpdir_.reset();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  std::optional<EnvVar> tmpdir_;
  vorn::HostState st;
};

}  // namespace testing_support
