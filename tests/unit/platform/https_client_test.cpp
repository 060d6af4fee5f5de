// The one HTTPS client against a real loopback HTTPS server whose authority the test makes.
#include "platform/https_client.h"

#include <functional>
#include <memory>
#include <variant>

#include "media_services/decoder_downloads.h"
#include "media_services/openh264_library.h"
#include "support/plain_http_listener.h"
#include "unit/support.h"
#include "unit/https_suite.h"
#include "updates/update_state.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpsOutcome;
using platform::HttpsRequest;
using testing_support::EnvVar;
using testing_support::TempDir;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

class HttpsClient : public testing_support::HttpsSuite<HttpsClient> {
 protected:
  static HttpsRequest get(const std::string& path, std::uint64_t max_body = 1000) {
    HttpsRequest r;
    r.url = server_->url(path);
    r.max_body = max_body;
    r.time_limit = 60s;
    return r;
  }
};

TEST_F(HttpsClient, OutcomesStatusAndBody) {
  const std::string too_large = "the response body is larger than the limit of 1000 bytes";
  struct Case {
    std::string path;
    bool error_status_fails;
    HttpsOutcome outcome;
    int status;
    std::size_t body;    // pattern bytes expected when ok
    std::string error;   // exact, or "*" for any non-empty text
  } cases[] = {
      {"/bytes/1000", false, HttpsOutcome::ok, 200, 1000, ""},
      {"/stream/1000", false, HttpsOutcome::ok, 200, 1000, ""},
      {"/bytes/0", false, HttpsOutcome::ok, 200, 0, ""},
      // One byte over, announced and not announced: the cap holds while the body streams in.
      {"/bytes/1001", false, HttpsOutcome::too_large, 200, 0, too_large},
      {"/stream/1001", false, HttpsOutcome::too_large, 200, 0, too_large},
      {"/stream/5000000", false, HttpsOutcome::too_large, 200, 0, too_large},
      {"/cut/100/50", false, HttpsOutcome::failed, 200, 0, "*"},
      {"/redirect/bytes/10", false, HttpsOutcome::ok, 200, 10, ""},
      {"/redirect-http/bytes/10", false, HttpsOutcome::failed, 302, 0, "only https addresses are fetched"},
      {"/status/404", true, HttpsOutcome::failed, 404, 0, "The requested URL returned error: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpsRequest r = get(c.path);
    r.error_status_fails = c.error_status_fails;
    auto got = platform::https_get(r);
    EXPECT_EQ(got.outcome, c.outcome) << got.error;
    EXPECT_EQ(got.status, c.status);
    if (c.outcome == HttpsOutcome::ok) {
      EXPECT_EQ(got.body, pattern(c.body));
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_TRUE(got.body.empty());
      if (c.error == "*") EXPECT_FALSE(got.error.empty());
      else EXPECT_EQ(got.error, c.error);
    }
  }
}

// libcurl hands a body over in pieces of at most 16 KiB: a cap above that is crossed only by the
// running total of several pieces, never by one piece.
TEST_F(HttpsClient, TheBodyCapHoldsOverThePiecesSoFar) {
  constexpr std::uint64_t cap = 100'000;
  const std::string too_large = "the response body is larger than the limit of 100000 bytes";
  struct Case {
    std::string path;
    HttpsOutcome outcome;
  } cases[] = {
      {"/stream/100000", HttpsOutcome::ok},
      {"/stream/100001", HttpsOutcome::too_large},
      {"/stream/1000000", HttpsOutcome::too_large},
      {"/bytes/100000", HttpsOutcome::ok},
      {"/bytes/100001", HttpsOutcome::too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = platform::https_get(get(c.path, cap));
    EXPECT_EQ(got.outcome, c.outcome) << got.error;
    if (c.outcome == HttpsOutcome::ok) {
      EXPECT_EQ(got.body, pattern(cap));
    } else {
      EXPECT_TRUE(got.body.empty());
      EXPECT_EQ(got.error, too_large);
    }
  }
}

// The head of one answer (status line, header lines, the empty line) may take 256 KiB.
TEST_F(HttpsClient, TheHeadIsCappedAt256KiB) {
  struct Case {
    std::size_t head;
    HttpsOutcome outcome;
    std::string error;
  } cases[] = {
      {256 * 1024, HttpsOutcome::ok, ""},
      {256 * 1024 + 1, HttpsOutcome::failed, "the response headers are too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto got = platform::https_get(get("/headers/" + std::to_string(c.head)));
    EXPECT_EQ(got.outcome, c.outcome) << got.error;
    EXPECT_EQ(got.error, c.error);
    if (c.outcome == HttpsOutcome::ok) {
      EXPECT_EQ(std::string(got.body.begin(), got.body.end()), "ok");
    }
  }
}

TEST_F(HttpsClient, ErrorStatusComesBackWithItsBodyUnlessAskedToFail) {
  auto got = platform::https_get(get("/status/404"));
  EXPECT_EQ(got.outcome, HttpsOutcome::ok);
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(std::string(got.body.begin(), got.body.end()), "status 404");
}

TEST_F(HttpsClient, SendsUserAgentAndHeadersInOrderAndAnswersResponseHeaders) {
  HttpsRequest r = get("/echo", 10000);
  r.headers = {{"X-Vorn-Install", "0123abcd"}, {"X-Vorn-Product", "vorn"}, {"Accept", "application/json"}};
  auto got = platform::https_get(r);
  ASSERT_EQ(got.outcome, HttpsOutcome::ok) << got.error;
  auto sent = nlohmann::json::parse(got.body);
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : sent)
    if (h[0] != "Host") ours.emplace_back(h[0], h[1]);
  std::vector<std::pair<std::string, std::string>> want = {
      {"User-Agent", "VornViewer/2.9.0"}, {"X-Vorn-Install", "0123abcd"}, {"X-Vorn-Product", "vorn"},
      {"Accept", "application/json"}};
  EXPECT_EQ(ours, want);
  ASSERT_NE(got.header("etag"), nullptr);
  EXPECT_EQ(*got.header("etag"), "\"v1\"");
  ASSERT_NE(got.header("x-test"), nullptr);
  EXPECT_EQ(*got.header("x-test"), "one");
  EXPECT_EQ(got.header("location"), nullptr);
}

TEST_F(HttpsClient, RefusesWhatItCannotTrust) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string name, url;
    bool trust_test_ca;
    std::string error;  // exact, or empty for libcurl's own text
  } cases[] = {
      {"plain http", "http://127.0.0.1:" + port + "/bytes/1", true, "only https addresses are fetched"},
      {"another host name than the certificate's", "https://localhost:" + port + "/bytes/1", true, ""},
      {"an authority the system does not know", server_->url("/bytes/1"), false, ""},
  };
  std::size_t before = server_->requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EnvVar> no_ca;
    if (!c.trust_test_ca) no_ca.emplace("VORN_TEST_CA", std::nullopt);
    HttpsRequest r = get("");
    r.url = c.url;
    auto got = platform::https_get(r);
    EXPECT_EQ(got.outcome, HttpsOutcome::failed);
    EXPECT_EQ(got.status, 0);
    if (c.error.empty()) EXPECT_FALSE(got.error.empty());
    else EXPECT_EQ(got.error, c.error);
  }
  EXPECT_EQ(server_->requests().size(), before) << "no request may reach the server";

  HttpsRequest broken = get("/echo");
  broken.headers = {{"X-Vorn-Install", "a\r\nX-Other: b"}};
  auto got = platform::https_get(broken);
  EXPECT_EQ(got.outcome, HttpsOutcome::failed);
  EXPECT_EQ(got.error, "a request header holds a line break");
  EXPECT_EQ(server_->requests().size(), before);
}

// The update list, the decoders and OpenH264 all come through this client. A server that sends
// any of them on to a plain-http address, one that is listening and would answer, is not
// followed: the download fails as a failure to reach the server, and no connection is ever made
// to that address.
TEST_F(HttpsClient, NoDownloadFollowsARedirectToPlainHttp) {
  test_servers::PlainHttpListener plain;
  const std::string sent_on = server_->url("/redirect-http-to/" + std::to_string(plain.port()));
  TempDir local;
  EnvVar local_data("LOCALAPPDATA", local.path()), openh264_server("VORN_OPENH264_SERVER", sent_on);
  struct Case {
    std::string download;
    std::function<std::string()> fetch;  // the download's failure text, or what it got instead
    std::string error;
  } cases[] = {
      {"the update list",
       [&] {
         updates::FetchReply got = updates::store_fetch(sent_on + "/list.json");
         if (auto* text = std::get_if<std::string>(&got)) return *text;
         auto& r = std::get<updates::Response>(got);
         return "answered " + std::to_string(r.status) + ": " + r.body;
       },
       std::string(platform::https_only_text)},
      {"a decoder",
       [&] {
         decoders::GetReply got = decoders::get_bytes(sent_on + "/decoder.wasm", {}, 1000, 60);
         if (auto* failure = std::get_if<decoders::GetFailure>(&got)) return failure->text;
         return "got " + std::string(std::get<platform::Bytes>(got).view());
       },
       std::string(platform::https_only_text)},
      {"OpenH264",
       [&] {
         vorn::OpenH264Files files;
         vorn::FetchResult got = vorn::fetch_openh264(files, local.path("openh264"));
         return got.ok() ? "installed " + got.path : got.error;
       },
       vorn::openh264_unreachable_text},
  };
  std::size_t before = server_->requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download);
    EXPECT_EQ(c.fetch(), c.error);
    EXPECT_EQ(plain.connections(), 0) << "the plain-http address was reached";
  }
  // Each was sent on by the server, so each refusal was the client's.
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), before + std::size(cases));
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_TRUE(requests[i]["path"].get<std::string>().starts_with("/redirect-http-to/")) << requests[i]["path"];
}

TEST_F(HttpsClient, TimeAndConnectionLimits) {
  HttpsRequest stalled = get("/stall");
  stalled.time_limit = 1s;
  auto got = platform::https_get(stalled);
  EXPECT_EQ(got.outcome, HttpsOutcome::timed_out) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.empty());

  // A server that takes the connection but never answers the handshake: the connection limit,
  // not the overall one, ends the wait.
  TempDir quiet_folder;
  test_servers::HttpsServer quiet(quiet_folder.path(), {.no_handshake = true});
  HttpsRequest silent = get("");
  silent.url = quiet.url("/bytes/1");
  silent.connect_limit = 1s;
  silent.time_limit = 600s;
  got = platform::https_get(silent);
  EXPECT_EQ(got.outcome, HttpsOutcome::timed_out) << got.error;
  EXPECT_EQ(got.status, 0);
}

TEST_F(HttpsClient, ReportsProgressUpToTheWholeBody) {
  constexpr std::uint64_t size = 3 << 20;
  HttpsRequest r = get("/bytes/" + std::to_string(size), size);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  r.progress = [&](std::uint64_t received, std::uint64_t expected) { seen.emplace_back(received, expected); };
  auto got = platform::https_get(r);
  ASSERT_EQ(got.outcome, HttpsOutcome::ok) << got.error;
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(size, size));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].first, seen[i].first);
}

}  // namespace
