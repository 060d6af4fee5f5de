// The OpenH264 folder, switch and download, against a real loopback HTTPS server with a test
// certificate authority; and the bounded bzip2 reader on its own.
#include "media_services/openh264_library.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <list>
#include <thread>

#include "media_services/media_services.h"
#include "platform/crypto.h"
#include "platform/settings.h"
#include "support/https_server.h"
#include "unit/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::answer_text;
using testing_support::EnvVar;
using testing_support::read_text;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_text;

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string bzip2(const std::string& data) {
  unsigned int size = static_cast<unsigned int>(data.size() / 50 + data.size() + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(size);
  return out;
}

std::string library_bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 256);
  return s;
}

// The state record; `version` is the release the library file's name carries (none for the
// test's own names).
std::string record(bool enabled, bool installed, const std::string& version = "") {
  return std::string(R"({"supported":true,"enabled":)") + (enabled ? "true" : "false") +
         R"(,"installed":)" + (installed ? "true" : "false") + R"(,"version":")" + version +
         R"(","notice":"OpenH264 Video Codec provided by Cisco Systems, Inc.","forced":false})";
}

std::string reply_text(const fw::Reply& r) { return r.kind == fw::Reply::Kind::error ? "error: " + r.error : r.text; }

TEST(OpenH264Unpack, Bzip2OutputIsCappedAndDamageRefused) {
  const std::string data = library_bytes(5000, 1);
  const std::string packed = bzip2(data);
  struct Case {
    std::string name, body;
    std::size_t cap;
    std::optional<std::string> out;
  } cases[] = {
      {"whole", packed, 5000, data},
      {"one byte over the cap: the rest is not read", packed, 4999, data.substr(0, 4999)},
      {"trailing bytes after the stream", packed + "tail", 8000, data},
      {"empty", "", 8000, std::nullopt},
      {"not bzip2", "plain text, not a bzip2 stream", 8000, std::nullopt},
      {"cut short", packed.substr(0, packed.size() / 2), 8000, std::nullopt},
      {"a changed byte", packed.substr(0, 40) + char(packed[40] ^ 0x20) + packed.substr(41), 1u << 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = vorn::bunzip2(span_of(c.body), c.cap);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_TRUE(std::string(got->begin(), got->end()) == *c.out);
    }
  }
}

TEST(OpenH264Release, ReadFromTheLibraryFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"libopenh264-2.6.0-linux64.8.so", "2.6.0"},
      {"libopenh264-2.7.0-linux64.8.so", "2.7.0"},
      {"libopenh264-10.12-linux-arm64.so", "10.12"},
      {"libopenh264-test.so", ""},
      {"libopenh264-2..0-linux64.so", ""},
      {"libopenh264-2.6.-linux64.so", ""},
      {"openh264-2.6.0-win64.dll", ""},
      {"libgood.so", ""},
  };
  for (const auto& [name, release] : cases) EXPECT_EQ(vorn::openh264_release_in_name(name), release) << name;
}

class OpenH264Download : public testing_support::TempFolderTest {
 protected:
  static void SetUpTestSuite() {
    server_root_ = std::make_unique<TempDir>();
    fs::create_directories(server_root_->path("files"));
    server_ = std::make_unique<test_servers::HttpsServer>(server_root_->path(),
                                                          test_servers::HttpsServer::Options{.files = server_root_->path("files")});
  }
  static void TearDownTestSuite() {
    server_.reset();
    server_root_.reset();
  }
  void SetUp() override {
    TempFolderTest::SetUp();
    env_.emplace_back("LOCALAPPDATA", path("local"));
    env_.emplace_back("VORN_TEST_CA", server_->ca());
    env_.emplace_back("VORN_OPENH264_SERVER", server_->url("/files"));
    dir_ = path("local/com.brevak.vornviewer/openh264");
  }
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();  // the latest first, so each gives back the one before
    TempFolderTest::TearDown();
  }
  // Serves `body` as `name`.bz2 (none: nothing), names it as the library file and `digest` as
  // the published one.
  void serve(const std::string& name, const std::optional<std::string>& body, const std::string& digest) {
    std::string file = server_root_->path("files/" + name + ".bz2");
    if (body) write_text(file, *body);
    else fs::remove(file);
    env_.emplace_back("VORN_OPENH264_FILE", name);
    env_.emplace_back("VORN_OPENH264_SHA256", digest);
  }
  std::size_t requests_for(const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r["path"] == "/files/" + name + ".bz2") ++n;
    return n;
  }

  static std::unique_ptr<TempDir> server_root_;
  static std::unique_ptr<test_servers::HttpsServer> server_;
  std::list<EnvVar> env_;
  std::string dir_;
};
std::unique_ptr<TempDir> OpenH264Download::server_root_;
std::unique_ptr<test_servers::HttpsServer> OpenH264Download::server_;

TEST_F(OpenH264Download, StateOfAnEmptyFolder) {
  EXPECT_EQ(vorn::openh264_dir(), dir_);
  // As shipped: Cisco's release 2.6.0, pinned by its digest.
  EXPECT_EQ(reply_text(run("openh264_state", fw::Json::object(), st)), record(false, false, "2.6.0"));
  EXPECT_EQ(reply_text(run("openh264_set", {{"on", false}}, st)), record(false, false, "2.6.0"));
  EXPECT_EQ(platform::setting(platform::settings::openh264_file), "libopenh264-2.6.0-linux64.8.so");
  EXPECT_EQ(platform::setting(platform::settings::openh264_sha256),
            "2f0cde7c6a6abcf5cae76942894ea42897fa677bce4ed6c91a24dd1b041d5f04");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(answer_text(run("openh264_set", fw::Json::object(), st)),
            "error: invalid args `on` for command `openh264_set`: command openh264_set missing required key on");

  // Without a local data folder, the temporary folder holds it.
  EnvVar no_local("LOCALAPPDATA", std::nullopt), no_xdg("XDG_DATA_HOME", std::nullopt), no_home("HOME", std::nullopt);
  EXPECT_EQ(vorn::openh264_dir(), root_ + "/vorn-viewer/openh264");
}

// Without a local data folder, and "vorn-viewer" in the temporary folder held by another user:
// the library goes into a folder of this user's own beside it, kept for the run.
TEST_F(OpenH264Download, AnotherUsersFolderInTheTemporaryFolderIsLeftToThem) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  EnvVar no_local("LOCALAPPDATA", std::nullopt), no_xdg("XDG_DATA_HOME", std::nullopt), no_home("HOME", std::nullopt);
  const std::string theirs = root_ + "/vorn-viewer";
  fs::create_directory(theirs);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const std::string library = library_bytes(20'000, 5);
  serve("libmine.so", bzip2(library), platform::sha256_hex(span_of(library)));

  EXPECT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)), record(true, true));
  std::string dir = vorn::openh264_dir();
  EXPECT_EQ(dir.rfind(theirs + "-", 0), 0u) << dir;
  EXPECT_TRUE(read_text(dir + "/libmine.so") == library);
  EXPECT_EQ(reply_text(run("openh264_state", fw::Json::object(), st)), record(true, true));
  EXPECT_EQ(vorn::openh264_dir(), dir);
  EXPECT_TRUE(fs::is_empty(theirs));
  struct stat info {};
  ASSERT_EQ(stat(fs::path(dir).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(reply_text(run("openh264_set", {{"on", false}}, st)), record(false, false));
  EXPECT_FALSE(fs::exists(dir + "/on"));
}

TEST_F(OpenH264Download, SwitchingOnDownloadsChecksAndInstalls) {
  const std::string library = library_bytes(300'000, 7);
  serve("libgood.so", bzip2(library), platform::sha256_hex(span_of(library)));
  EXPECT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)), record(true, true));
  EXPECT_TRUE(read_text(dir_ + "/libgood.so") == library);
  EXPECT_EQ(read_text(dir_ + "/on"), "on");
  EXPECT_FALSE(fs::exists(dir_ + "/libgood.so.part"));
  ASSERT_EQ(requests_for("libgood.so"), 1u);
  nlohmann::json agent, request = server_->requests().back();
  for (const auto& h : request["headers"])
    if (h[0] == "User-Agent") agent = h[1];
  EXPECT_EQ(agent, "VornViewer/2.9.0");

  // A checked copy is used as it is; a copy with one changed byte is fetched again.
  EXPECT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)), record(true, true));
  EXPECT_EQ(requests_for("libgood.so"), 1u);
  std::string damaged = library;
  damaged[1000] ^= 1;
  write_text(dir_ + "/libgood.so", damaged);
  EXPECT_EQ(reply_text(run("openh264_state", fw::Json::object(), st)), record(true, false));
  EXPECT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)), record(true, true));
  EXPECT_EQ(requests_for("libgood.so"), 2u);
  EXPECT_TRUE(read_text(dir_ + "/libgood.so") == library);

  EXPECT_EQ(reply_text(run("openh264_set", {{"on", false}}, st)), record(false, false));
  EXPECT_FALSE(fs::exists(dir_ + "/on"));
  EXPECT_FALSE(fs::exists(dir_ + "/libgood.so"));
}

TEST_F(OpenH264Download, FailuresAnswerTheirTextAndLeaveNeitherLibraryNorMarker) {
  const std::string library = library_bytes(20'000, 3);
  const std::string digest = platform::sha256_hex(span_of(library));
  const std::string over_cap(64u << 20 | 1, 'x');  // unpacks to one byte more than is read
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    std::optional<std::string> body;  // none: not on the server
    std::string digest, error;
  } cases[] = {
      {"libmissing.so", std::nullopt, digest,
       "Vorn couldn't download OpenH264 from Cisco. Check the connection and try again."},
      {"libplain.so", library, digest, "Cisco's OpenH264 download was damaged."},
      {"libcut.so", bzip2(library).substr(0, 500), digest, "Cisco's OpenH264 download was damaged."},
      {"libother.so", bzip2(library), platform::sha256_hex(span_of("another file")),
       "The OpenH264 Vorn downloaded wasn't the one Cisco publishes, so it wasn't used."},
      {"libnodigest.so", bzip2(library), "",
       "The OpenH264 Vorn downloaded wasn't the one Cisco publishes, so it wasn't used."},
      {"libupper.so", bzip2(library), upper,
       "The OpenH264 Vorn downloaded wasn't the one Cisco publishes, so it wasn't used."},
      {"libhuge.so", bzip2(over_cap), platform::sha256_hex(span_of(over_cap)),
       "The OpenH264 Vorn downloaded wasn't the one Cisco publishes, so it wasn't used."},
      // The body cap: at it the body is read (and is no bzip2), one byte over it is not.
      {"libatcap.so", std::string(16u << 20, 'b'), digest, "Cisco's OpenH264 download was damaged."},
      {"liboversize.so", std::string((16u << 20) + 1, 'b'), digest,
       "the response body is larger than the limit of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.name, c.body, c.digest);
    EXPECT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)), "error: " + c.error);
    EXPECT_EQ(reply_text(run("openh264_state", fw::Json::object(), st)), record(false, false));
    EXPECT_FALSE(fs::exists(dir_ + "/on"));
    EXPECT_FALSE(fs::exists(dir_ + "/" + c.name));
    EXPECT_FALSE(fs::exists(dir_ + "/" + c.name + ".part"));
  }

  // No server at all.
  serve("libgood.so", bzip2(library), digest);
  env_.emplace_back("VORN_OPENH264_SERVER", "https://127.0.0.1:1");
  EXPECT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)),
            "error: Vorn couldn't download OpenH264 from Cisco. Check the connection and try again.");
}

// A folder or library that someone else could change never counts: links, files others may
// write and named pipes are refused, and a switch-on puts a new file of ours in their place.
// Folders of ours that others could write into are closed to them and then used.
TEST_F(OpenH264Download, OnlyWhatThisUserAloneCanWriteCounts) {
  const std::string library = library_bytes(50'000, 5);
  serve("libmine.so", bzip2(library), platform::sha256_hex(span_of(library)));
  const std::string data = path("local/com.brevak.vornviewer"), elsewhere = path("elsewhere");
  auto replace_with_link = [](const std::string& at, const std::string& to) {
    fs::rename(at, to);
    fs::create_symlink(to, at);
  };
  struct Case {
    const char* what;
    std::function<void()> twist;
    bool enabled, installed;
    std::string switched_on;  // the answer of switching on
  };
  const std::string not_a_folder = "error: Not a directory (os error 20)";
  const Case cases[] = {
      {"a checked copy", [] {}, true, true, record(true, true)},
      {"the library is a link to a checked copy", [&] { replace_with_link(dir_ + "/libmine.so", elsewhere); }, true,
       false, record(true, true)},
      {"the library is writable by others",
       [&] { fs::permissions(dir_ + "/libmine.so", fs::perms::others_write, fs::perm_options::add); }, true, false,
       record(true, true)},
      {"a named pipe stands in the library's place",
       [&] {
         fs::remove(dir_ + "/libmine.so");
         ASSERT_EQ(mkfifo((dir_ + "/libmine.so").c_str(), 0600), 0);
       },
       true, false, record(true, true)},
      {"the OpenH264 folder is a link", [&] { replace_with_link(dir_, elsewhere); }, false, false, not_a_folder},
      {"the data folder is a link", [&] { replace_with_link(data, elsewhere); }, false, false, not_a_folder},
      {"folders of ours that others could write into",
       [&] {
         fs::permissions(data, fs::perms::all);
         fs::permissions(dir_, fs::perms::all);
       },
       true, true, record(true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("local"));
    fs::remove_all(elsewhere);
    ASSERT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)), record(true, true));
    c.twist();
    EXPECT_EQ(reply_text(run("openh264_state", fw::Json::object(), st)), record(c.enabled, c.installed));
    EXPECT_EQ(vorn::checked_openh264(dir_).has_value(), c.installed);
    EXPECT_EQ(reply_text(run("openh264_set", {{"on", true}}, st)), c.switched_on);
    if (c.switched_on == not_a_folder) {
      EXPECT_TRUE(fs::is_symlink(path("local/com.brevak.vornviewer")) || fs::is_symlink(dir_)) << "left as it was";
      continue;
    }
    // What counts now is a file of ours alone, in folders that others cannot write into.
    auto library_mode = fs::symlink_status(dir_ + "/libmine.so");
    EXPECT_EQ(library_mode.type(), fs::file_type::regular);
    EXPECT_EQ(library_mode.permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    for (const std::string& folder : {data, dir_})
      EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
          << folder;
    EXPECT_TRUE(read_text(dir_ + "/libmine.so") == library);
  }
}

TEST_F(OpenH264Download, TwoDownloadsAtOnceInstallOnce) {
  const std::string library = library_bytes(2'000'000, 9);
  serve("libshared.so", bzip2(library), platform::sha256_hex(span_of(library)));
  vorn::FetchResult results[2];
  std::thread a([&] { results[0] = vorn::fetch_openh264(st.media.openh264, dir_); });
  std::thread b([&] { results[1] = vorn::fetch_openh264(st.media.openh264, dir_); });
  a.join();
  b.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.path, dir_ + "/libshared.so");
  }
  EXPECT_EQ(requests_for("libshared.so"), 1u);
  EXPECT_TRUE(read_text(dir_ + "/libshared.so") == library);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"libshared.so"});
}

}  // namespace
