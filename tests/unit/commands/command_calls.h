#pragma once
// Calling commands as the dispatcher does, waiting for the reply of those that answer later,
// inside a temporary folder of the test's own (TMPDIR), which holds the scratch folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/host_state.h"

namespace vorn::testing {

inline fw::Reply call_command(const std::string& name, fw::Call call, HostState& st) {
  auto promise = std::make_shared<std::promise<fw::Reply>>();
  auto answer = promise->get_future();
  call.name = name;
  call.responder = std::make_shared<fw::Responder>([promise](fw::Reply&& r) { promise->set_value(std::move(r)); });
  const Command* command = find_command(name);
  if (!command) return fw::Reply::fail("no such command in the table: " + name);
  run_command(*command, call, st);
  call.responder.reset();
  return answer.get();
}

inline fw::Call json_call(fw::Json args) {
  fw::Call c;
  c.args = std::move(args);
  c.window = {"main", 1};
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

// "error: <text>" for a failed reply, else the JSON text of the answer.
inline std::string answer_text(const fw::Reply& r) {
  if (r.kind == fw::Reply::Kind::error) return "error: " + r.error;
  return r.value.dump();
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// A fresh TMPDIR for each test, removed afterwards.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  std::optional<std::string> old_tmpdir_;
  HostState st;
};

}  // namespace vorn::testing
