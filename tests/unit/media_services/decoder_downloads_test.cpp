// Decoder downloads: each check before anything is written, the kept copy, the install
// identifier and the removal of older versions.
#include "media_services/decoder_downloads.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/crypto.h"
#include "unit/https_suite.h"
#include "unit/list_server.h"
#include "unit/support.h"

namespace decoders {
namespace {

using testing_support::EnvVar;
using testing_support::read_text;
using testing_support::TempDir;

// The decoder server's base: the list is fetched at base/decoders.json and each file at base/ plus
// its name.
const std::string server = "https://dec.example";

// The lower-case hex SHA-256 of the bytes, the form a list entry carries.
std::string sha(std::string_view bytes) {
  return platform::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// A DecoderDownloads wired to a ListServer: files go under a temporary data/decoders folder, the
// list must carry the fake key's signature, and every request goes through the fake.
struct Fixture {
  TempDir dir;
  testing_support::ListServer s;
  DecoderDownloads d;
  Fixture() {
    d.folder = dir.path("data/decoders");
    d.server = server;
    d.key = s.key.public_text();
    d.get = s.get();
  }
  std::string folder_file(const std::string& name) const { return d.folder + "/" + name; }
  void list(const std::string& json) { s.list(server + "/decoders.json", json); }
  // Folds both outcomes into one string, the decoder's bytes or "error: " and the message, so each
  // case compares against a single text.
  std::string fetch(const std::string& name) {
    auto got = fetch_decoder(d, name);
    if (auto* error = std::get_if<std::string>(&got)) return "error: " + *error;
    return std::string(std::get<platform::Bytes>(got).view());
  }
};

// A version-1 list entry whose digest and size match the bytes exactly; callers vary the file name
// or the bytes to make a bad entry.
std::string entry(const std::string& name, const std::string& file, const std::string& bytes) {
  return R"({"name":")" + name + R"(","version":"1","file":")" + file + R"(","sha256":")" + sha(bytes) +
         R"(","size":)" + std::to_string(bytes.size()) + "}";
}

TEST(DecoderFetch, DownloadsChecksKeepsAndReuses) {
  Fixture f;
  // VORN_PRODUCT is unset, so the product header falls back to vorn.
  EnvVar product("VORN_PRODUCT", std::nullopt);
  const std::string wasm = std::string("\0asm", 4) + "hevc decoder, version 2";
  f.list(R"({"decoders":[)" + entry("hevc", "hevc-2.wasm", wasm) + "]}");
  f.s.files[server + "/hevc-2.wasm"] = wasm;
  // Older versions, a staging file, and files of other decoders and of no decoder.
  TempDir& dir = f.dir;
  // Files the clean-up must tell apart: older hevc versions and hevc staging files, against
  // another decoder's file, a name that merely begins with hevc, and a file of no decoder.
  for (const char* name : {"hevc-1.wasm", "hevc-2.wasm.part", "hevc-0.wasm.part", "vvc-1.wasm", "hevcx-1.wasm", "notes"})
    dir.write("data/decoders/" + std::string(name), "old");

  EXPECT_EQ(f.fetch("hevc"), wasm);
  // Three requests in order: the list, its signature, then the file.
  ASSERT_EQ(f.s.addresses(), (std::vector<std::string>{server + "/decoders.json", server + "/decoders.json.sig",
                                                       server + "/hevc-2.wasm"}));
  // The list is capped at 1 MiB and 30 seconds, and sent without the install headers.
  EXPECT_EQ(f.s.asked[0].limit, 1048576u);
  EXPECT_EQ(f.s.asked[0].seconds, 30u);
  EXPECT_TRUE(f.s.asked[0].headers.empty());
  // The signature is capped at 4096 bytes.
  EXPECT_EQ(f.s.asked[1].limit, 4096u);
  // The file's cap is its listed size plus one, over 300 seconds, so a body one byte too long
  // still arrives whole and is refused as the wrong decoder rather than as a failed download.
  EXPECT_EQ(f.s.asked[2].limit, wasm.size() + 1);
  EXPECT_EQ(f.s.asked[2].seconds, 300u);
  const Headers& h = f.s.asked[2].headers;
  ASSERT_EQ(h.size(), 2u);
  // The file download carries the install identifier first, then the product.
  EXPECT_EQ(h[0].first, "X-Vorn-Install");
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Vorn-Product", "vorn"}));
  const std::string id = read_text(f.folder_file("install-id"));
  EXPECT_EQ(h[0].second, id);
  EXPECT_EQ(id.size(), 32u);
  // A new identifier is 32 lower-case hex characters, kept in install-id beside the decoders.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(read_text(f.folder_file("hevc-2.wasm")), wasm);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.d.folder)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Both older hevc files and both staging files are gone, while vvc-1, hevcx-1 and notes stay.
  EXPECT_EQ(left, (std::vector<std::string>{"hevc-2.wasm", "hevcx-1.wasm", "install-id", "notes", "vvc-1.wasm"}));

  // Again: the list is the run's, the file is the kept one.
  f.s.asked.clear();
  EXPECT_EQ(f.fetch("hevc"), wasm);
  // The second fetch sends no request: the list is kept for the run and the kept file still
  // matches.
  EXPECT_TRUE(f.s.asked.empty());

  // A kept copy that no longer matches is fetched again, with the same identifier.
  dir.write("data/decoders/hevc-2.wasm", "damaged");
  // The kept copy is checked against the digest before use, so damaged bytes bring a new download.
  EXPECT_EQ(f.fetch("hevc"), wasm);
  // Only the file is fetched again, because the list is still the one kept for the run.
  EXPECT_EQ(f.s.addresses(), std::vector<std::string>{server + "/hevc-2.wasm"});
  EXPECT_EQ(f.s.asked[0].headers[0].second, id);
  EXPECT_EQ(read_text(f.folder_file("hevc-2.wasm")), wasm);

  // The list of the run stays, even when the server's changes.
  f.list(R"({"decoders":[]})");
  // The server's new list is never fetched; the kept list has no vvc entry, and hevc is still
  // served from the kept file.
  EXPECT_EQ(f.fetch("vvc"), "error: Vorn's VVC decoder isn't available yet.");
  EXPECT_EQ(f.fetch("hevc"), wasm);
}

// No refusal leaves the file or its staging file behind; a list that fails to arrive or to verify
// is not kept, while a refusal after a verified list keeps it.
TEST(DecoderFetch, RefusalsWriteNothing) {
  const std::string wasm = "decoder bytes";
  const std::string good = R"({"decoders":[)" + entry("hevc", "hevc-1.wasm", wasm) + "]}";
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string asked;  // the decoder's name
    std::string answer;
    // Whether the verified list stays in d.cache for later fetches.
    bool cached;        // whether the list is kept for the run afterwards
  };
  // An arrangement that serves the given list, signed with the fake's key, and the given body as
  // hevc-1.wasm.
  auto with_list = [&](std::string list, std::string body = "decoder bytes") {
    return [list, body](Fixture& f) {
      f.list(list);
      f.s.files[server + "/hevc-1.wasm"] = body;
    };
  };
  const std::string unsigned_text = "error: The decoder server's list isn't signed by Brevak, so nothing was fetched.";
  const std::string unreachable =
      "error: Vorn couldn't reach its decoder server. Check the connection and open the film again.";
  const std::string wrong = "error: The decoder Vorn downloaded wasn't the one its list names, so it wasn't used.";
  const std::string unsafe = "error: The decoder server's list names a file Vorn won't fetch.";
  std::string upper_sha = sha(wasm);
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_list = good;
  // Swaps the 64-character digest for its upper-case form; the list is then signed as changed, so
  // only the digest comparison can refuse it.
  upper_list.replace(upper_list.find(sha(wasm)), 64, upper_sha);

  // A missing signature reads as unreachable; a bad signature or a list of the wrong shape is
  // reported as unsigned, with nothing kept; an unknown name, a path, a leading dot, 97 characters
  // or a size of 67,108,865 bytes, one over 64 MiB, are refused with the list kept.
  for (const Case& c : {
           Case{"list unreachable", [](Fixture& f) { f.s.failing[server + "/decoders.json"] = "Could not connect"; },
                "hevc", unreachable, false},
           Case{"signature missing", [&](Fixture& f) { with_list(good)(f); f.s.files.erase(server + "/decoders.json.sig"); },
                "hevc", unreachable, false},
           Case{"signed by another key",
                [&](Fixture& f) { with_list(good)(f); f.s.files[server + "/decoders.json.sig"] = testing_support::TestKey().sign(good); },
                "hevc", unsigned_text, false},
           Case{"a changed byte",
                [&](Fixture& f) { with_list(good)(f); f.s.files[server + "/decoders.json"][3] ^= 1; },
                "hevc", unsigned_text, false},
           Case{"signature without padding",
                [&](Fixture& f) { with_list(good)(f); auto& s = f.s.files[server + "/decoders.json.sig"]; s = s.substr(0, s.find('=')); },
                "hevc", unsigned_text, false},
           Case{"decoders is an object", with_list(R"({"decoders":{}})"), "hevc", unsigned_text, false},
           Case{"a key given twice",
                with_list(R"({"decoders":[)" + entry("hevc", "hevc-1.wasm", wasm) + "]," + R"("decoders":[]})"), "hevc",
                unsigned_text, false},
           Case{"hevc missing", with_list(R"({"decoders":[]})"), "hevc", "error: Vorn's HEVC decoder isn't available yet.", true},
           Case{"vvc missing", with_list(good), "vvc", "error: Vorn's VVC decoder isn't available yet.", true},
           Case{"a path in the name", with_list(R"({"decoders":[)" + entry("hevc", "../hevc-1.wasm", wasm) + "]}"), "hevc",
                unsafe, true},
           Case{"a hidden name", with_list(R"({"decoders":[)" + entry("hevc", ".hevc", wasm) + "]}"), "hevc", unsafe, true},
           Case{"97 characters", with_list(R"({"decoders":[)" + entry("hevc", std::string(97, 'h'), wasm) + "]}"), "hevc",
                unsafe, true},
           Case{"over 64 MiB",
                with_list(R"({"decoders":[{"name":"hevc","version":"1","file":"hevc-1.wasm","sha256":"00","size":67108865}]})"),
                "hevc", unsafe, true},
           Case{"download fails",
                [&](Fixture& f) { with_list(good)(f); f.s.failing[server + "/hevc-1.wasm"] = "Timeout was reached"; },
                "hevc", "error: Vorn couldn't download its decoder. Check the connection and open the film again.", true},
           Case{"a body one byte too long", with_list(good, wasm + "!"), "hevc", wrong, true},
           Case{"a body one byte short", with_list(good, wasm.substr(1)), "hevc", wrong, true},
           Case{"other bytes", with_list(good, "decoder bytez"), "hevc", wrong, true},
           Case{"a digest in capitals", with_list(upper_list), "hevc", wrong, true},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A fresh fixture for each case, so no list or file carries over.
    c.arrange(f);
    EXPECT_EQ(f.fetch(c.asked), c.answer);
    EXPECT_FALSE(testing_support::exists(f.folder_file("hevc-1.wasm")));
    EXPECT_FALSE(testing_support::exists(f.folder_file("hevc-1.wasm.part")));
    EXPECT_EQ(f.d.cache.list.has_value(), c.cached);
  }
}

// In these cases a kept identifier is reused when it is 32 hex characters of either case once
// surrounding white space is trimmed, otherwise it is replaced; VORN_PRODUCT is sent only as
// exactly the lower-case value, and changed case, a trailing space, empty or unset all send vorn.
TEST(DecoderFetch, InstallIdentifierAndProduct) {
  const std::string wasm = "vvc bytes";
  struct Case {
    std::optional<std::string> kept;     // install-id before
    std::optional<std::string> product;  // VORN_PRODUCT
    bool kept_id_used;
    std::string product_sent;
  };
  // 32 hex characters mixing upper and lower case.
  const std::string id = "0123456789ABCDEFabcdef0123456789";
  for (const Case& c : {
           Case{id + "\n", "pramel", true, "pramel"},
           Case{"  " + id + "\r\n", "Pramel", true, "vorn"},
           Case{id.substr(1), "", false, "vorn"},
           Case{id + "0", std::nullopt, false, "vorn"},
           Case{"0123456789abcdef0123456789abcdeg", "pramel ", false, "vorn"},
           Case{std::nullopt, "pramel", false, "pramel"},
       }) {
    SCOPED_TRACE(c.kept.value_or("(none)") + " / " + c.product.value_or("(unset)"));
    Fixture f;
    EnvVar product("VORN_PRODUCT", c.product);
    // Written before the fetch, so the fetch decides whether to reuse it.
    if (c.kept) f.dir.write("data/decoders/install-id", *c.kept);
    f.list(R"({"decoders":[)" + entry("vvc", "vvc-1.wasm", wasm) + "]}");
    f.s.files[server + "/vvc-1.wasm"] = wasm;
    ASSERT_EQ(f.fetch("vvc"), wasm);
    const Headers& h = f.s.asked.back().headers;
    EXPECT_EQ(h[1].second, c.product_sent);
    if (c.kept_id_used) {
      EXPECT_EQ(h[0].second, id);
      // A reused identifier is not rewritten: the file keeps its spaces and line ending.
      EXPECT_EQ(read_text(f.folder_file("install-id")), *c.kept);
    } else {
      EXPECT_NE(h[0].second, id);
      // A replacement is written to install-id as the bare identifier.
      EXPECT_EQ(read_text(f.folder_file("install-id")), h[0].second);
      EXPECT_EQ(h[0].second.size(), 32u);
      EXPECT_EQ(h[0].second.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

// The command refuses any name but the known ones before any request is made, and a file-system
// failure reaches the page as the system's own text.
TEST(DecoderFetch, CommandChecksTheNameFirstAndAStoreFailureIsTheSystems) {
  Fixture f;
  vorn::HostState st;
  st.decoders.folder = f.d.folder;
  st.decoders.server = server;
  st.decoders.key = f.s.key.public_text();
  st.decoders.get = f.s.get();
  // Capitals, another codec, an empty name and a trailing space are each refused, with the name
  // echoed.
  for (const char* name : {"HEVC", "av1", "", "hevc "}) {
    fw::Reply r = testing_support::run("decoder_fetch", {{"name", name}}, st);
    EXPECT_EQ(r.error, "Vorn has no decoder called " + std::string(name) + ".");
  }
  // A name that is not a string fails argument parsing.
  EXPECT_EQ(testing_support::run("decoder_fetch", {{"name", 7}}, st).kind, fw::Reply::Kind::error);
  // None of these refusals sent a request.
  EXPECT_TRUE(f.s.asked.empty());

  const std::string wasm = "hevc bytes";
  f.list(R"({"decoders":[)" + entry("hevc", "hevc-1.wasm", wasm) + "]}");
  f.s.files[server + "/hevc-1.wasm"] = wasm;
  fw::Reply ok = testing_support::run("decoder_fetch", {{"name", "hevc"}}, st);
  // The decoder comes back as raw bytes, not as JSON.
  ASSERT_EQ(ok.kind, fw::Reply::Kind::raw) << ok.error;
  EXPECT_EQ(ok.bytes.view(), wasm);

  // The decoders folder cannot be made: a file is in its place.
  Fixture blocked;
  // A file where the folder should be makes creating the folder fail.
  blocked.dir.write("data/decoders", "a file");
  blocked.list(R"({"decoders":[)" + entry("hevc", "hevc-1.wasm", wasm) + "]}");
  blocked.s.files[server + "/hevc-1.wasm"] = wasm;
  EXPECT_EQ(blocked.fetch("hevc"), "error: Not a directory (os error 20)");
}

// get_bytes against a real loopback HTTPS server.
class DecoderGet : public testing_support::HttpsSuite<DecoderGet> {};

// Runs get_bytes against the suite's loopback HTTPS server, which the client trusts through
// VORN_TEST_CA.
TEST_F(DecoderGet, BodiesFailuresAndHeaders) {
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::optional<std::size_t> body;  // nothing: a failure
  };
  // A 100-byte body under a 100-byte cap passes and an empty body under a zero cap succeeds, while
  // 101 bytes, error statuses and a body cut short all fail.
  for (const Case& c : {Case{"/bytes/100", 100, 100}, Case{"/bytes/101", 100, std::nullopt},
                        Case{"/stream/101", 100, std::nullopt}, Case{"/status/404", 100, std::nullopt},
                        Case{"/status/500", 100, std::nullopt}, Case{"/cut/100/50", 100, std::nullopt},
                        Case{"/bytes/0", 0, 0}}) {
    SCOPED_TRACE(c.path);
    GetReply got = get_bytes(server_->url(c.path), {}, c.limit, 30);
    if (c.body) {
      ASSERT_TRUE(std::holds_alternative<platform::Bytes>(got)) << std::get<GetFailure>(got).text;
      EXPECT_EQ(std::get<platform::Bytes>(got).size(), *c.body);
    } else {
      ASSERT_TRUE(std::holds_alternative<GetFailure>(got));
      // Each failure carries some text.
      EXPECT_FALSE(std::get<GetFailure>(got).text.empty());
    }
  }
  GetReply echo = get_bytes(server_->url("/echo"), {{"X-Vorn-Install", "abc"}, {"X-Vorn-Product", "vorn"}}, 4096, 30);
  ASSERT_TRUE(std::holds_alternative<platform::Bytes>(echo));
  // The echo answer is a JSON array whose members are name and value pairs.
  fw::Json headers = fw::Json::parse(std::get<platform::Bytes>(echo).view());
  // The user agent, then the two headers in the order given.
  auto at = [&](const fw::Json& h) { return std::find(headers.begin(), headers.end(), h) - headers.begin(); };
  auto agent = at({"User-Agent", "VornViewer/2.9.0"}), install = at({"X-Vorn-Install", "abc"}),
       product = at({"X-Vorn-Product", "vorn"});
  EXPECT_LT(agent, install) << headers.dump();
  EXPECT_EQ(install + 1, product) << headers.dump();
  // The product pair was found, and since install sits just before it, the install pair was found
  // too.
  EXPECT_LT(product, static_cast<std::ptrdiff_t>(headers.size())) << headers.dump();
}

}  // namespace
}  // namespace decoders
