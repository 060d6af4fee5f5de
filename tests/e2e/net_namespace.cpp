#include "e2e/net_namespace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

constexpr const char* prefix = "vorn-";

// Namespaces whose test process has gone: left behind by a crash.
void remove_stale_namespaces() {
  Ran list = run_shell("ip netns list 2>/dev/null");
  std::istringstream in(list.output);
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(std::string(prefix).size());
    pid_t owner = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0) continue;
    run_shell("for p in $(ip netns pids " + name + " 2>/dev/null); do kill -9 $p; done; ip netns del " + name +
              " 2>/dev/null");
  }
}

void must(const Ran& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.output);
}

}  // namespace

const std::string& ip_program() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (access(p, X_OK) == 0) return std::string(p);
    return std::string("ip");
  }();
  return path;
}

Ran run_shell(const std::string& command) {
  Ran result;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  int st = pclose(p);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return result;
}

NetNamespace::NetNamespace(const std::string& role) {
  static int counter = 0;
  static bool swept = false;
  if (!swept) {
    remove_stale_namespaces();
    swept = true;
  }
  name_ = prefix + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + role;
  must(run_shell(ip_program() + " netns add " + name_), "ip netns add");
  must(run_shell(ip_program() + " -n " + name_ + " link set lo up"), "loopback up");
}

NetNamespace::~NetNamespace() {
  // Whatever a test left running inside goes with the namespace.
  for (int round = 0; round < 50; ++round) {
    Ran pids = run_shell(ip_program() + " netns pids " + name_);
    std::istringstream in(pids.output);
    bool any = false;
    for (long pid; in >> pid;) {
      any = true;
      kill(static_cast<pid_t>(pid), round < 20 ? SIGTERM : SIGKILL);
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run_shell(ip_program() + " netns del " + name_);
}

Ran NetNamespace::run(const std::string& command) const {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return run_shell(ip_program() + " netns exec " + name_ + " sh -c " + quoted);
}

std::vector<std::string> NetNamespace::exec_prefix() const { return {ip_program(), "netns", "exec", name_}; }

NetPair::NetPair() {
  must(run_shell(ip_program() + " -n " + host.name() + " link add " + interface + " type veth peer name " + interface +
                 " netns " + peer.name()),
       "veth");
  must(host.run(std::string("ip addr add ") + host_address + "/24 dev " + interface + " && ip link set " + interface +
                " up && ip route add 224.0.0.0/4 dev " + interface),
       "host side");
  must(peer.run(std::string("ip addr add ") + peer_address + "/24 dev " + interface + " && ip link set " + interface +
                " up && ip route add 224.0.0.0/4 dev " + interface),
       "peer side");
}

void NetPair::add_peer_address(const std::string& address) {
  must(peer.run("ip addr add " + address + "/24 dev " + interface), "peer address");
}

}  // namespace e2e
