#pragma once
// The update and decoder servers of the unit tests: canned answers by address, lists signed with
// a key of the test's own, failures for an address or for every request, and each request as it
// came. It answers the updates' fetch and the decoders' download alike.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_services/decoder_downloads.h"
#include "support/signing_key.h"
#include "updates/update_list.h"

namespace testing_support {

// Where the update tests' download server stands (its lists are served by a ListServer).
inline const std::string update_server = "https://dl.example";

struct ListServer {
  struct Asked {
    std::string address;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t limit = 0;  // the decoders' byte cap
    unsigned seconds = 0;     // the decoders' time limit
  };

  TestKey key;
  std::map<std::string, std::string> files;       // address -> body, answered with 200
  std::map<std::string, std::uint16_t> statuses;  // address -> the status it answers instead
  std::map<std::string, std::string> failing;     // address -> the HTTP client's text
  std::optional<std::string> failure;             // every request fails with this text
  std::vector<Asked> asked;

  // The list at `address` and its signature beside it, as the maker signs them.
  void list(const std::string& address, const std::string& json) {
    files[address] = json;
    files[address + ".sig"] = key.sign(json) + "\n";
  }
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (const auto& a : asked) out.push_back(a.address);
    return out;
  }

  // The updates' fetch: every status with its body (404 for an address not served).
  updates::Fetch fetch() {
    return [this](const std::string& address) -> updates::FetchReply {
      asked.push_back({address});
      if (auto text = failed(address)) return *text;
      auto status = statuses.find(address);
      auto body = files.find(address);
      if (status == statuses.end() && body == files.end()) return updates::Response{404, ""};
      return updates::Response{status == statuses.end() ? std::uint16_t{200} : status->second,
                               body == files.end() ? "" : body->second};
    };
  }
  // The decoders' download: the body within its cap, else the client's text.
  decoders::GetBytes get() {
    return [this](const std::string& address, const decoders::Headers& headers, std::uint64_t limit,
                  unsigned seconds) -> decoders::GetReply {
      asked.push_back({address, headers, limit, seconds});
      if (auto text = failed(address)) return decoders::GetFailure{*text};
      auto body = files.find(address);
      auto status = statuses.find(address);
      int code = body == files.end() ? 404 : status == statuses.end() ? 200 : status->second;
      if (code >= 400) return decoders::GetFailure{"The requested URL returned error: " + std::to_string(code)};
      if (body->second.size() > limit) return decoders::GetFailure{"the response body is larger than the limit"};
      return platform::Bytes::copy_of(std::string_view(body->second));
    };
  }

 private:
  std::optional<std::string> failed(const std::string& address) const {
    if (failure) return failure;
    if (auto it = failing.find(address); it != failing.end()) return it->second;
    return std::nullopt;
  }
};

}  // namespace testing_support
