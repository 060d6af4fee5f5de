#pragma once
// Small helpers the unit tests share: a private temporary folder, environment variables set for
// one test, and calls whose replies are captured.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "commands/host_state.h"
#include "framework/channel.h"

namespace testing_support {

namespace fs = std::filesystem;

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

  std::string write(const std::string& name, const std::string& bytes) const {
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

// Runs a command of the table the way the dispatcher does and answers its one reply.
inline fw::Reply run(const std::string& name, fw::Json args, vorn::HostState& state,
                     const std::string& label = "main") {
  auto sink = std::make_shared<Replies>();
  const vorn::Command* command = vorn::find_command(name);
  if (!command) throw std::runtime_error("no command " + name);
  {
    fw::Call call = make_call(name, std::move(args), sink, label);
    vorn::run_command(*command, call, state);
  }
  if (sink->got.size() != 1) throw std::runtime_error(name + ": not exactly one reply");
  return std::move(sink->got.front());
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
