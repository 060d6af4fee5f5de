#pragma once
// A maker's server as the program meets it: the test's files behind a loopback HTTPS server with
// a test authority, and a list signed with a test key. The update and decoder tests use it.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/https_server.h"
#include "support/signing_key.h"

namespace e2e {

struct ListServer {
  struct Options {
    std::string variable;     // the setting that names the server
    std::string list;         // the list's file name; its signature is beside it, with ".sig"
    std::string sig_end = "\n";  // what follows the signature in its file
    std::map<std::string, std::string> settings;  // more settings the tests run with
  };

  ListServer(const Sandbox& box, Options o)
      : options(std::move(o)), served(made(box.path("served"))), server(made(box.path("server")), {.files = served}) {}

  void serve(const std::string& name, const std::string& bytes) const {
    std::ofstream(served + "/" + name, std::ios::binary) << bytes;
  }
  // The list and its signature, which covers `signed_bytes` (the list itself unless given).
  void serve_list(const std::string& list, const std::optional<std::string>& signed_bytes = std::nullopt) const {
    serve(options.list, list);
    serve(options.list + ".sig", key.sign(signed_bytes.value_or(list)) + options.sig_end);
  }
  // The program's settings for this server, its files under `base`.
  std::map<std::string, std::string> env(const std::string& base = "/files") const {
    std::map<std::string, std::string> out = options.settings;
    out[options.variable] = server.url(base);
    out["VORN_LIST_KEY"] = key.public_text();
    out["VORN_TEST_CA"] = server.ca();
    return out;
  }
  // The paths asked so far, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r["path"]);
    return out;
  }
  int asked(const std::string& suffix) const {
    int n = 0;
    for (const auto& path : paths()) n += path.ends_with(suffix);
    return n;
  }

  Options options;
  testing_support::TestKey key;
  std::string served;
  test_servers::HttpsServer server;

 private:
  static std::string made(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }
};

}  // namespace e2e
