#pragma once
// Hosts for tests that cross a network without touching a real one: network namespaces of the
// test's own, joined by a veth pair, with programs run inside them. Everything made here is
// removed when its object goes (and namespaces left by a test process that died are removed
// by the next one).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/background.h"

namespace e2e {

// Runs a shell command (in this namespace); its exit status and output.
struct Ran {
  int status = -1;
  std::string output;
};
Ran run_shell(const std::string& command);

class NetNamespace {
 public:
  // A new namespace named "vorn-<pid>-<n>-<role>", with its loopback up.
  explicit NetNamespace(const std::string& role);
  ~NetNamespace();  // ends every process still inside, then deletes it
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // A shell command run inside.
  Ran run(const std::string& command) const;
  // The words that start a program inside: ip netns exec <name>.
  std::vector<std::string> exec_prefix() const;

 private:
  std::string name_;
};

// Two namespaces, `host` and `peer`, joined by a veth pair named "veth0" on both sides, with
// 10.77.0.1/24 on the host's side and 10.77.0.2/24 on the peer's; multicast is routed over the
// link on both sides.
class NetPair {
 public:
  NetPair();
  NetNamespace host{"host"};
  NetNamespace peer{"peer"};
  static constexpr const char* host_address = "10.77.0.1";
  static constexpr const char* peer_address = "10.77.0.2";
  static constexpr const char* interface = "veth0";
  // One more address on the peer's side ("10.77.0.3"), for a second device there.
  void add_peer_address(const std::string& address);
};

// A program run in the background inside a namespace, its output (both streams) in a file.
// The object ends it, its whole process group, when it goes.
class NsProcess : public Background {
 public:
  NsProcess(const NetNamespace& ns, const std::vector<std::string>& argv, const std::string& log_path,
            const std::map<std::string, std::string>& env = {})
      : Background(in_namespace(ns, argv), log_path, env) {}

 private:
  static std::vector<std::string> in_namespace(const NetNamespace& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> words = ns.exec_prefix();
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
  }
};

// The path of the `ip` program.
const std::string& ip_program();

}  // namespace e2e
