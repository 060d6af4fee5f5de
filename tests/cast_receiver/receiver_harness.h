#pragma once
// The Cast receiver made for the tests (receiver.js, on the castv2 package), run as a child
// process: what it received is read from its output, and it is told to act through its input.
// Also a self-signed certificate for it, made here with the test's own key.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef VORN_CAST_RECEIVER_DIR
#error "VORN_CAST_RECEIVER_DIR names the installed receiver"
#endif

namespace cast_test {

using nlohmann::json;

struct Certificate {
  std::string key, cert;  // PEM files
};

// A self-signed certificate for "cast-test", valid now or (expired) only in the past.
inline Certificate make_certificate(const std::string& folder, bool expired) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) throw std::runtime_error("certificate");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  long day = 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(x), expired ? -10 * day : -day);
  X509_gmtime_adj(X509_getm_notAfter(x), expired ? -day : 10 * day);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cast-test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (!X509_sign(x, key, EVP_sha256())) throw std::runtime_error("certificate signature");
  Certificate out{folder + "/key.pem", folder + "/cert.pem"};
  FILE* k = std::fopen(out.key.c_str(), "w");
  FILE* c = std::fopen(out.cert.c_str(), "w");
  bool ok = k && c && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) && PEM_write_X509(c, x);
  if (k) std::fclose(k);
  if (c) std::fclose(c);
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("certificate files");
  return out;
}

// Runs `argv` (after `prefix`, e.g. "ip netns exec NAME") with piped input and output.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Made before the fork: the child of a threaded process may not allocate.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    stop();
    if (output_ >= 0) close(output_);
  }
  // Ends the child and whatever it started; its output then closes.
  void stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (!exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int output() const { return output_; }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (::write(input_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("child input");
  }
  // Waits for the child to end (within `ceiling`); its exit status, or nothing.
  std::optional<int> wait_exit(std::chrono::seconds ceiling) {
    auto until = std::chrono::steady_clock::now() + ceiling;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  bool exited_ = false;
};

// Reads a child's output as lines on a thread of its own.
class LineReader {
 public:
  explicit LineReader(int fd) : thread_([this, fd] { run(fd); }) {}
  ~LineReader() { thread_.join(); }  // the child's output closes first

  // The first line (from `from` on) that satisfies `want`, waiting up to `ceiling`.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& want,
                                      std::chrono::seconds ceiling = std::chrono::seconds(60), std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, ceiling, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (want(lines_[i])) return found = lines_[i], true;
      return ended_;
    });
    return found;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void run(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

inline std::string receiver_dir() { return VORN_CAST_RECEIVER_DIR; }

// The receiver, listening on `host` at a port of the system's choice.
class CastReceiver {
 public:
  CastReceiver(const Certificate& cert, std::vector<std::string> options = {}, const std::string& host = "127.0.0.1",
               std::vector<std::string> prefix = {})
      : child_(command(cert, options, host, prefix)), lines_(child_.output()) {
    auto listening = lines_.wait_for([](const std::string& l) { return l.find("\"listening\"") != std::string::npos; });
    if (!listening) throw std::runtime_error("the Cast receiver did not start");
    port_ = json::parse(*listening)["port"].get<std::uint16_t>();
  }

  ~CastReceiver() { child_.stop(); }

  std::uint16_t port() const { return port_; }

  // The first message received that satisfies `want` (given the namespace's last part and the
  // payload), waiting up to `ceiling`.
  std::optional<json> wait_for_message(const std::function<bool(const json&)>& want,
                                       std::chrono::seconds ceiling = std::chrono::seconds(60)) {
    auto line = lines_.wait_for(
        [&](const std::string& l) {
          json j = json::parse(l, nullptr, false);
          return j.value("event", "") == "received" && want(j);
        },
        ceiling);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  std::optional<json> wait_for_type(const std::string& type, std::chrono::seconds ceiling = std::chrono::seconds(60)) {
    return wait_for_message([&](const json& m) { return m["data"].is_object() && m["data"].value("type", "") == type; },
                            ceiling);
  }
  bool wait_for_event(const std::string& event, std::chrono::seconds ceiling = std::chrono::seconds(60)) {
    return lines_
        .wait_for([&](const std::string& l) { return json::parse(l, nullptr, false).value("event", "") == event; }, ceiling)
        .has_value();
  }
  // What the receiver fetched from `url` (with --fetch), waiting up to `ceiling`.
  std::optional<json> wait_for_fetched(const std::string& url, std::chrono::seconds ceiling = std::chrono::seconds(60)) {
    auto line = lines_.wait_for(
        [&](const std::string& l) {
          json j = json::parse(l, nullptr, false);
          return j.value("event", "") == "fetched" && j.value("url", "") == url;
        },
        ceiling);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // Every message received so far.
  std::vector<json> received() {
    std::vector<json> out;
    for (const std::string& l : lines_.lines()) {
      json j = json::parse(l, nullptr, false);
      if (j.value("event", "") == "received") out.push_back(j);
    }
    return out;
  }
  std::size_t count_type(const std::string& type) {
    std::size_t n = 0;
    for (const json& m : received())
      if (m["data"].is_object() && m["data"].value("type", "") == type) ++n;
    return n;
  }
  // Makes the device act on its own and waits until it has.
  void act(const std::string& what) {
    std::size_t from = lines_.lines().size();
    child_.write_line(json{{"do", what}}.dump());
    auto done = lines_.wait_for(
        [&](const std::string& l) {
          json j = json::parse(l, nullptr, false);
          return j.value("event", "") == "done" && j.value("what", "") == what;
        },
        std::chrono::seconds(60), from);
    if (!done) throw std::runtime_error("the Cast receiver did not " + what);
  }

 private:
  static std::vector<std::string> command(const Certificate& cert, const std::vector<std::string>& options,
                                          const std::string& host, std::vector<std::string> argv) {
    std::vector<std::string> own = {"node", receiver_dir() + "/receiver.js", "--key", cert.key, "--cert", cert.cert,
                                    "--host", host};
    argv.insert(argv.end(), own.begin(), own.end());
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  Child child_;
  LineReader lines_;
  std::uint16_t port_ = 0;
};

}  // namespace cast_test
