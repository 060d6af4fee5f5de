// The update list: its signature over the exact bytes, the Manifest rules, the fetch order and
// texts, version texts, and the package for an install way.
#include "updates/update_list.h"

#include <gtest/gtest.h>

#include <map>

#include "unit/list_server.h"
#include "updates/signed_list.h"

namespace updates {
namespace {

using testing_support::base64;
using testing_support::TestKey;

const std::string list_text = "{\n  \"version\": \"2.10.0\",\n  \"files\": []\n}\n";

// Each case passes the list text, the signature text and the public key text to
// verify_signed_list. The cases show that space, tab, CR and LF around the signature are accepted.
// White space inside it, a trailing UTF-8 no-break space, missing padding and a decoded length
// other than 64 bytes are refused. A 31-byte key and a key text with a non-base64 character are
// refused too.
TEST(SignedList, SignatureCoversTheExactBytes) {
  TestKey key, other;
  // sign gives base64 text, while signature gives the raw bytes. The raw bytes are what the 63-
  // and 65-byte cases cut or extend and then encode again.
  const std::string sig = key.sign(list_text);
  const std::string raw = key.signature(list_text);
  std::string changed = list_text;
  // Flipping the low bit of one byte keeps the length the same, so only the content can make
  // verification fail.
  changed[5] ^= 1;
  std::string unpadded = sig;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // 64 bytes make 21 groups of three plus one leftover byte, so the text ends in "==". This check
  // makes sure that stripping really changes the text, so the "without its padding" case tests
  // something.
  ASSERT_NE(unpadded, sig) << "a 64-byte signature's base64 ends with padding";

  struct Case {
    std::string name, list, sig, key;
    bool ok;
  };
  const std::string pub = key.public_text();
  // The "CRLF" and "a line end added" cases differ from list_text only in bytes a text reader
  // would ignore, so they show that the signature covers the raw bytes.
  for (const Case& c : {
           Case{"as signed", list_text, sig, pub, true},
           Case{"signature with a line end", list_text, sig + "\n", pub, true},
           Case{"signature with white space around", list_text, " \t\r\n" + sig + "\r\n \t", pub, true},
           Case{"one changed byte", changed, sig, pub, false},
           Case{"a line end added to the list", list_text + "\n", sig, pub, false},
           Case{"CRLF line ends", "{\r\n  \"version\": \"2.10.0\",\r\n  \"files\": []\r\n}\r\n", sig, pub, false},
           Case{"without its padding", list_text, unpadded, pub, false},
           Case{"white space inside", list_text, sig.substr(0, 20) + " " + sig.substr(20), pub, false},
           Case{"a no-break space after", list_text, sig + "\xc2\xa0", pub, false},
           Case{"63 bytes", list_text, base64(raw.substr(0, 63)), pub, false},
           Case{"65 bytes", list_text, base64(raw + "x"), pub, false},
           Case{"another key", list_text, sig, other.public_text(), false},
           Case{"a key of 31 bytes", list_text, sig, base64(std::string(31, 'k')), false},
           Case{"a key that is not base64", list_text, sig, pub.substr(0, 43) + "!", false},
           Case{"an empty signature", list_text, "", pub, false},
       }) {
    EXPECT_EQ(verify_signed_list(c.list, c.sig, c.key), c.ok) << c.name;
  }
}

// The cases show what read_manifest requires. It needs a string "version", and "files" may be
// missing. Each file entry must be an object with string "os" and "kind". "url" may be null but
// "file" may not, and "arch" must be a string when present. Unknown keys are accepted at any
// depth. Duplicate keys at the top or inside an entry are refused, as are a non-object, text after
// the object, invalid UTF-8 and empty input.
TEST(Manifest, TypeRules) {
  struct Case {
    std::string json;
    bool reads;
  };
  for (const Case& c : {
           Case{R"({"version":"2.10.0"})", true},
           Case{R"({"version":"2.10.0","files":[],"notes":{"x":[1,2]}})", true},
           Case{R"({"version":"2.10.0","files":[{"os":"windows","kind":"msixbundle","url":null}]})", true},
           Case{R"({"files":[]})", false},
           Case{R"({"version":2.1})", false},
           Case{R"({"version":null})", false},
           Case{R"({"version":"2.10.0","files":{}})", false},
           Case{R"({"version":"2.10.0","files":null})", false},
           Case{R"({"version":"2.10.0","files":[{"kind":"dmg"}]})", false},
           Case{R"({"version":"2.10.0","files":[{"os":"mac"}]})", false},
           Case{R"({"version":"2.10.0","files":[{"os":"linux","kind":"tar.gz","arch":64}]})", false},
           Case{R"({"version":"2.10.0","files":[{"os":"mac","kind":"dmg","url":7}]})", false},
           Case{R"({"version":"2.10.0","files":[{"os":"mac","kind":"dmg","file":null}]})", false},
           Case{R"({"version":"2.10.0","files":["mac"]})", false},
           Case{R"({"version":"2.10.0","version":"9.0.0"})", false},
           Case{R"({"version":"2.10.0","files":[{"os":"mac","kind":"dmg","os":"mac"}]})", false},
           Case{R"({"version":"2.10.0","x":1,"x":2})", false},
           Case{R"(["version"])", false},
           Case{R"({"version":"2.10.0"} x)", false},
           Case{"{\"version\":\"2.1\xff\"}", false},
           Case{"", false},
       }) {
    EXPECT_EQ(read_manifest(c.json).has_value(), c.reads) << c.json;
  }
  // This checks the defaults for fields an entry leaves out: arch and file become empty strings
  // and url an empty optional.
  auto m = read_manifest(R"({"version":"2.10.0","files":[{"os":"linux","kind":"tar.gz"}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].arch, "");
  EXPECT_EQ(m->files[0].file, "");
  EXPECT_FALSE(m->files[0].url);
}

// The download server answering `answers`: a status with its body, or the client's text.
testing_support::ListServer server_of(const std::map<std::string, FetchReply>& answers) {
  testing_support::ListServer s;
  for (const auto& [address, reply] : answers) {
    if (auto* text = std::get_if<std::string>(&reply)) {
      s.failing[address] = *text;
    } else {
      s.files[address] = std::get<Response>(reply).body;
      s.statuses[address] = std::get<Response>(reply).status;
    }
  }
  return s;
}

// A non-200 status on either file is an error naming that file and the status; 304 counts as well.
// A transport failure passes the client's own text through unchanged. A list that is signed
// correctly but lacks a version gets the same "didn't match" text as a bad signature, and so does
// an empty body. So the text alone doesn't tell which step refused the list.
TEST(FetchUpdateList, VerifiesBeforeReading) {
  TestKey key;
  const std::string server = "https://dl.example";
  const std::string list = server + "/manifest.json", sig = server + "/manifest.json.sig";
  const std::string no_version = R"({"files":[]})";
  struct Case {
    std::string name;
    std::map<std::string, FetchReply> answers;
    std::string error;  // empty: the list verifies
    std::vector<std::string> asked;
  };
  for (const Case& c : {
           Case{"good", {{list, Response{200, list_text}}, {sig, Response{200, key.sign(list_text)}}}, "", {list, sig}},
           Case{"list 304", {{list, Response{304, ""}}}, "the update list answered 304", {list}},
           Case{"list 404", {}, "the update list answered 404", {list}},
           Case{"list fetch failed", {{list, std::string("Could not connect to server")}}, "Could not connect to server", {list}},
           Case{"signature 500", {{list, Response{200, list_text}}, {sig, Response{500, ""}}},
                "the update list's signature answered 500", {list, sig}},
           Case{"signature fetch failed", {{list, Response{200, list_text}}, {sig, std::string("Timeout was reached")}},
                "Timeout was reached", {list, sig}},
           Case{"an empty body (too long, broken off, not UTF-8)",
                {{list, Response{200, ""}}, {sig, Response{200, key.sign(list_text)}}},
                "the update list's signature didn't match", {list, sig}},
           Case{"signed without a version",
                {{list, Response{200, no_version}}, {sig, Response{200, key.sign(no_version)}}},
                "the update list's signature didn't match", {list, sig}},
           // A list the program could read, under a signature that is not its own.
           Case{"a readable list signed by another key",
                {{list, Response{200, list_text}}, {sig, Response{200, TestKey().sign(list_text)}}},
                "the update list's signature didn't match", {list, sig}},
           Case{"a readable list with another list's signature",
                {{list, Response{200, list_text}}, {sig, Response{200, key.sign(no_version)}}},
                "the update list's signature didn't match", {list, sig}},
           Case{"a readable list with an empty signature",
                {{list, Response{200, list_text}}, {sig, Response{200, ""}}},
                "the update list's signature didn't match", {list, sig}},
       }) {
    SCOPED_TRACE(c.name);
    testing_support::ListServer s = server_of(c.answers);
    // Only the base address is passed, and fetch_update_list derives both file addresses from it.
    // The key is given as the public text that TestKey produces.
    auto got = fetch_update_list(s.fetch(), server, key.public_text());
    // addresses() records the requests in order. This checks that the list is asked for before its
    // signature, and that a failed list stops before the signature is requested.
    EXPECT_EQ(s.addresses(), c.asked);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<VerifiedList>(got));
      EXPECT_EQ(std::get<VerifiedList>(got).manifest.version, "2.10.0");
      // bytes must equal the body exactly as served, the same bytes the signature was checked
      // over.
      EXPECT_EQ(std::get<VerifiedList>(got).bytes, list_text);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.error);
    }
  }
}

TEST(Versions, PartsComparisonAndDisplay) {
  using Parts = std::vector<std::uint64_t>;
  // An empty text still gives one part, 0, so comparisons always have at least one number.
  EXPECT_EQ(version_parts(""), Parts{0});
  EXPECT_EQ(version_parts("2.9.0"), (Parts{2, 9, 0}));
  EXPECT_EQ(version_parts(" 3.0-beta\n"), (Parts{3, 0}));
  // "+4" and "+5" read as 4 and 5. "++6", "-7", "8x" and the two empty parts after the final dots
  // all read as 0.
  EXPECT_EQ(version_parts("+4.+5.++6.-7.8x.."), (Parts{4, 5, 0, 0, 0, 0, 0}));
  // 2^64−1 is kept, and one more than that reads as 0 rather than wrapping around or being
  // clamped.
  EXPECT_EQ(version_parts("18446744073709551615.18446744073709551616"), (Parts{18446744073709551615ull, 0}));

  struct Case {
    const char *a, *b;
    bool newer;
  };
  // Parts compare as numbers, so "2.10.0" beats "2.9.0" and "10" beats "9.99.99". "2.9" and
  // "2.9.0" are equal either way, so missing trailing parts act as 0. "v3.0.0" parses to {0,0,0}
  // and is therefore not newer than "2.9.0".
  for (const Case& c : {Case{"2.10.0", "2.9.0", true}, Case{"2.9.0.1", "2.9.0", true}, Case{"3.0-beta", "2.9.0", true},
                        Case{"2.9", "2.9.0", false}, Case{"2.9.0", "2.9", false}, Case{"2.9.0", "2.9.0", false},
                        Case{"2.8.9", "2.9.0", false}, Case{"0", "0.0.1", false}, Case{"", "1", false},
                        Case{"v3.0.0", "2.9.0", false}, Case{"0.1", "0", true}, Case{"1", "", true},
                        Case{"10", "9.99.99", true}}) {
    EXPECT_EQ(is_newer(c.a, c.b), c.newer) << c.a << " against " << c.b;
  }

  // Trailing ".0" parts are dropped, for example "3.0.0" to "3" and "2.10.0" to "2.10", but an
  // inner zero stays, as in "2.0.1".
  for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"3.0.0", "3"}, {"2.10.0", "2.10"}, {"2.9.0", "2.9"}, {"2.10", "2.10"}, {"2.0.1", "2.0.1"}, {"10", "10"}}) {
    EXPECT_EQ(short_version(in), out) << in;
  }
}

TEST(Packages, ChoiceAndAddress) {
  Manifest m;
  m.version = "2.10.0";
  // Each entry is written in the order os, arch, kind, url, file.
  m.files = {
      {"windows", "", "msix", std::nullopt, "a.msix"},
      {"windows", "", "msixbundle", std::nullopt, "x.msixbundle"},
      {"windows", "", "msixbundle", std::string("https://mirror.example/y.msixbundle"), "y.msixbundle"},
      {"linux", "", "tar.gz", std::nullopt, "any.tar.gz"},
      {"linux", "aarch64", "tar.gz", std::nullopt, "arm.tar.gz"},
      {"linux", "x86_64", "tar.gz", std::nullopt, "x64.tar.gz"},
      {"Mac", "", "dmg", std::nullopt, "upper.dmg"},
      {"android", "arm64", "apk", std::nullopt, "v.apk"},
  };
  struct Case {
    InstallWay way;
    const char* file;  // nullptr: none
  };
  // For windows, the first msixbundle wins over the msix and over the later bundle that has a url.
  // For tarball, the x86_64 entry is expected over the arch-less and aarch64 ones. "Mac" doesn't
  // match mac, so os is compared with case. The system and none ways get no package.
  for (const Case& c : {Case{InstallWay::windows, "x.msixbundle"}, Case{InstallWay::tarball, "x64.tar.gz"},
                        Case{InstallWay::android, "v.apk"}, Case{InstallWay::mac, nullptr},
                        Case{InstallWay::none, nullptr}, Case{InstallWay::system, nullptr}}) {
    auto f = choose_package(m, c.way);
    EXPECT_EQ(f ? f->file : "none", c.file ? c.file : "none") << way_name(c.way);
  }
  // When url is empty, the address is the server, the manifest version and the file name joined
  // with '/'. When url is set, it replaces the whole address.
  EXPECT_EQ(package_address(m, m.files[1], "https://dl.example"), "https://dl.example/2.10.0/x.msixbundle");
  EXPECT_EQ(package_address(m, m.files[2], "https://dl.example"), "https://mirror.example/y.msixbundle");

  EXPECT_EQ(way_from_name("windows"), InstallWay::windows);
  EXPECT_EQ(way_from_name("tarball"), InstallWay::tarball);
  // Only exact lowercase names match. A wrong case, an unknown word, an empty text or a trailing
  // space all give none.
  for (const char* name : {"", "Windows", "auto", "none "}) EXPECT_EQ(way_from_name(name), InstallWay::none) << name;
}

}  // namespace
}  // namespace updates
