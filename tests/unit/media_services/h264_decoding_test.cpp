// H.264 decoding sessions against a stand-in OpenH264 built in the test tree
// (fake_openh264.cpp): the calls made and their order, the picture packet byte for byte, and the
// sequencing rules of the workers.
#include "media_services/h264_decoding.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include "media_services/media_services.h"
#include "platform/crypto.h"
#include "unit/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvVar;
using testing_support::raw_call;
using testing_support::run;
using testing_support::run_call;

std::string file_sha256(const std::string& path) {
  std::string bytes = testing_support::read_text(path);
  return platform::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The names of this process's threads; a thread that ends while they are read is left out.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.push_back(name);
  }
  return out;
}

bool has_worker_thread() {
  auto names = thread_names();
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("openh264-"); });
}

bool has_thread(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Waits for a condition, checking often, up to a generous ceiling.
bool eventually(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class H264 : public testing_support::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    local_.emplace("LOCALAPPDATA", path("local"));
    dir_ = vorn::openh264_dir();
    install(FAKE_OPENH264_PATH);
    testing_support::write_text(dir_ + "/on", "on");
  }
  void TearDown() override {
    for (std::uint32_t id = 1; id < 64; ++id) vorn::close_decoder(st.media.h264, id);
    // Closing a decoder ends its worker; none is left running into the next test or the exit.
    EXPECT_TRUE(eventually([] { return !has_worker_thread(); })) << "a decoder's worker outlived its close";
    digest_.reset();
    local_.reset();
    TempFolderTest::TearDown();
  }

  // Puts a library in the OpenH264 folder and names its digest as the published one.
  void install(const std::string& library) {
    fs::create_directories(dir_);
    std::string to = vorn::openh264_library_path(dir_);
    fs::copy_file(library, to, fs::copy_options::overwrite_existing);
    digest_.reset();
    digest_.emplace("VORN_OPENH264_SHA256", file_sha256(to));
  }

  fw::Reply open_reply() { return run("h264_open", fw::Json::object(), st); }
  std::uint32_t open() {
    fw::Reply r = open_reply();
    EXPECT_EQ(r.kind, fw::Reply::Kind::json) << r.error;
    return r.kind == fw::Reply::Kind::json ? r.value.get<std::uint32_t>() : 0;
  }

  template <typename F>
  F fake(const char* name) {
    void* module = st.media.h264.core->library.module;
    EXPECT_NE(module, nullptr);
    return reinterpret_cast<F>(dlsym(module, name));
  }
  std::string log() {
    std::unique_ptr<char, decltype(&free)> text(fake<char* (*)()>("fake_log")(), &free);
    return text ? std::string(text.get()) : std::string();
  }
  // The decode lines of the log, as "decoder stamp".
  std::vector<std::string> decodes() {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("decode ", 0) == 0) {
        std::istringstream words(line.substr(7));
        std::string decoder, stamp;
        words >> decoder >> stamp;
        out.push_back(decoder + " " + stamp);
      } else if (line.rfind("flush ", 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  static fw::Call decode_call(const std::string& unit, std::uint32_t id, std::uint64_t stamp,
                              std::optional<std::uint64_t> seq = std::nullopt) {
    fw::Headers h = {{"x-vorn-decoder", std::to_string(id)}, {"x-vorn-stamp", std::to_string(stamp)}};
    if (seq) h.emplace_back("x-vorn-seq", std::to_string(*seq));
    return raw_call(unit, h);
  }

  // Calls whose answers come later, tagged, in the order the answers came.
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, fw::Reply>> got;
    bool wait(std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
    }
    std::vector<std::string> tags() {
      std::lock_guard lock(mu);
      std::vector<std::string> out;
      for (auto& [tag, r] : got) out.push_back(tag);
      return out;
    }
    const fw::Reply& of(const std::string& tag) {
      std::lock_guard lock(mu);
      for (auto& [t, r] : got)
        if (t == tag) return r;
      throw std::runtime_error("no answer for " + tag);
    }
  };
  void send(const std::string& name, const std::string& tag, fw::Call call) {
    call.name = name;
    call.responder = std::make_shared<fw::Responder>([a = answers_, tag](fw::Reply&& r) {
      std::lock_guard lock(a->mu);
      a->got.emplace_back(tag, std::move(r));
      a->cv.notify_all();
    });
    vorn::run_command(*vorn::find_command(name), call, st);
  }

  std::string dir_;
  std::optional<EnvVar> local_, digest_;
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

TEST_F(H264, OpensWithTheLibrarysParametersAndClosesInOrder) {
  EXPECT_EQ(open(), 1u);
  EXPECT_EQ(open(), 2u);
  run("h264_close", {{"id", 1}}, st);
  EXPECT_EQ(testing_support::answer_text(run("h264_close", {{"id", 99}}, st)), "null");
  EXPECT_EQ(log(),
            "create\ninit 1 file=null cpu=0 layer=255 ec=0 parse=0 size=8 type=0\n"
            "create\ninit 2 file=null cpu=0 layer=255 ec=0 parse=0 size=8 type=0\n"
            "uninit 1\ndestroy 1\n");

  // A failed open uses up no id, and a decoder that would not start is destroyed.
  struct Case {
    const char* fail;
    const char* error;
  } cases[] = {{"create", "OpenH264 would not make a decoder"},
               {"null", "OpenH264 would not make a decoder"},
               {"init", "OpenH264 would not start"}};
  for (const Case& c : cases) {
    fake<void (*)(const char*)>("fake_fail")(c.fail);
    EXPECT_EQ(testing_support::answer_text(open_reply()), std::string("error: ") + c.error);
  }
  EXPECT_NE(log().find("init 3 file=null cpu=0 layer=255 ec=0 parse=0 size=8 type=0\ndestroy 3\n"), std::string::npos);
  fake<void (*)(const char*)>("fake_fail")("");
  EXPECT_EQ(open(), 3u);
}

TEST_F(H264, OpenRefusesWhatItCannotLoad) {
  EXPECT_EQ(testing_support::answer_text(run("h264_decode", fw::Json::object(), st)),
            "error: an access unit is sent as bytes");
  fs::remove(dir_ + "/on");
  EXPECT_EQ(testing_support::answer_text(open_reply()), "error: OpenH264 is switched off.");
  testing_support::write_text(dir_ + "/on", "on");

  std::string not_a_library = path("not-a-library.so");
  testing_support::write_text(not_a_library, "not a shared object");
  struct Case {
    std::string library, error;
  } cases[] = {{not_a_library, "error: OpenH264 would not load: LoadLibraryExW failed"},
               {FAKE_OPENH264_WITHOUT_DESTROY_PATH, "error: GetProcAddress failed"}};
  for (const Case& c : cases) {
    install(c.library);
    EXPECT_EQ(testing_support::answer_text(open_reply()), c.error);
    EXPECT_FALSE(vorn::openh264_loaded(st.media.h264));
  }
  install(FAKE_OPENH264_PATH);
  EXPECT_EQ(open(), 1u);
}

TEST_F(H264, PicturePacketByteForByte) {
  std::uint32_t id = open();
  const std::uint64_t stamp = 0x1'0000'0007ull;  // only the low 32 bits travel
  fw::Reply r = run_call("h264_decode", decode_call("pic 1921 1081", id, stamp), st);
  ASSERT_EQ(r.kind, fw::Reply::Kind::raw) << r.error;
  const int w = 1920, h = 1080;
  ASSERT_EQ(r.bytes.size(), 12u + std::size_t(w) * h * 3 / 2);
  std::vector<std::uint8_t> want = {0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 0x07, 0, 0, 0};
  auto sample = fake<unsigned char (*)(int, int, int, unsigned long long)>("fake_sample");
  for (int r2 = 0; r2 < h; ++r2)
    for (int c = 0; c < w; ++c) want.push_back(sample(0, r2, c, stamp));
  for (int p = 1; p <= 2; ++p)
    for (int r2 = 0; r2 < h / 2; ++r2)
      for (int c = 0; c < w / 2; ++c) want.push_back(sample(p, r2, c, stamp));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), r.bytes.data())) << "the packet's bytes differ";

  struct Case {
    const char* unit;
    std::string answer;  // "raw:<size>" or "error: <text>"
  } cases[] = {
      {"pic 2 2", "raw:18"},
      {"none", "raw:0"},
      {"pending", "raw:0"},
      // A unit the library cannot decode reports no picture, and the next one decodes.
      {"reject", "raw:0"},
      {"pic 4 2", "raw:24"},
      {"nochroma 16 16", "error: OpenH264 could not decode this part of the film."},
      {"huge", "error: The film's pictures are larger than H.264 allows."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    fw::Reply got = run_call("h264_decode", decode_call(c.unit, id, 1), st);
    std::string text = got.kind == fw::Reply::Kind::raw ? "raw:" + std::to_string(got.bytes.size())
                                                         : testing_support::answer_text(got);
    EXPECT_EQ(text, c.answer);
  }
}

// Rows that the library says are narrower than the picture would be read into each other:
// such a picture is refused. Rows exactly as wide as the picture are read as they are.
TEST_F(H264, StridesNarrowerThanThePictureAreRefused) {
  std::uint32_t id = open();
  auto sample = fake<unsigned char (*)(int, int, int, unsigned long long)>("fake_sample");
  const int w = 8, h = 4, stamp = 5;
  std::string exact = {8, 0, 0, 0, 4, 0, 0, 0, stamp, 0, 0, 0};
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) exact += static_cast<char>(sample(0, r, c, stamp));
  for (int p = 1; p <= 2; ++p)
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) exact += static_cast<char>(sample(p, r, c, stamp));
  const std::string refused = std::string("error: ") + vorn::h264_rejected_text;
  struct Case {
    const char* unit;  // "stride W H <luma stride> <chroma stride>"
    std::string answer;
  } cases[] = {
      {"stride 8 4 7 4", refused},
      {"stride 8 4 8 3", refused},
      {"stride 8 4 1 1", refused},
      {"stride 8 4 8 4", exact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    fw::Reply got = run_call("h264_decode", decode_call(c.unit, id, stamp), st);
    EXPECT_EQ(got.kind == fw::Reply::Kind::raw ? std::string(got.bytes.view()) : testing_support::answer_text(got),
              c.answer);
  }
}

TEST_F(H264, DirectPathDecodesAndFlushesWithoutOrder) {
  std::uint32_t id = open();
  EXPECT_EQ(testing_support::answer_text(run_call("h264_decode", raw_call("pic 4 4"), st)), "error: no such decoder");
  // Only the low 32 bits of the header name the decoder.
  auto high = raw_call("hold 4 2", {{"x-vorn-decoder", std::to_string((1ull << 32) + id)}, {"x-vorn-stamp", "9"}});
  EXPECT_EQ(run_call("h264_decode", std::move(high), st).bytes.size(), 0u);
  fw::Reply flushed = run("h264_flush", {{"id", id}}, st);
  ASSERT_EQ(flushed.bytes.size(), 12u + 8 + 4);
  EXPECT_EQ(flushed.bytes.data()[8], 9);
  EXPECT_EQ(run("h264_flush", {{"id", id}, {"seq", nullptr}}, st).bytes.size(), 0u);
  EXPECT_NE(log().find("decode 1 9 hold 4 2\noption 1 1 1\nflush 1\noption 1 1 1\nflush 1\n"), std::string::npos)
      << log();
  EXPECT_FALSE(has_thread("openh264-" + std::to_string(id))) << "the direct path needs no worker";
  EXPECT_EQ(testing_support::answer_text(run("h264_flush", {{"id", 77}}, st)), "error: no such decoder");
  EXPECT_EQ(testing_support::answer_text(run("h264_flush", {{"seq", 1}}, st)),
            "error: invalid args `id` for command `h264_flush`: command h264_flush missing required key id");
}

TEST_F(H264, SequencedRequestsRunInOrderAndAnswerAfterTheirOwnDecode) {
  std::uint32_t id = open();
  // 2, 1, 0 arrive in that order; a flush with 4 is ordered with them; 3 comes last.
  for (int seq : {2, 1, 0}) send("h264_decode", std::to_string(seq), decode_call("pic 2 2", id, 100 + seq, seq));
  fw::Call flush;
  flush.args = {{"id", id}, {"seq", 4}};
  send("h264_flush", "4", std::move(flush));
  EXPECT_TRUE(eventually([&] { return has_thread("openh264-" + std::to_string(id)); }));
  send("h264_decode", "3", decode_call("hold 2 2", id, 103, 3));
  ASSERT_TRUE(answers_->wait(5));
  EXPECT_EQ(answers_->tags(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(decodes(), (std::vector<std::string>{"1 100", "1 101", "1 102", "1 103", "flush 1"}));
  for (int seq : {0, 1, 2}) EXPECT_EQ(answers_->of(std::to_string(seq)).bytes.data()[8], 100 + seq);
  EXPECT_EQ(answers_->of("4").bytes.data()[8], 103);
}

TEST_F(H264, DuplicateSequenceNumberDiscardsTheEarlierJob) {
  std::uint32_t id = open();
  send("h264_decode", "first 1", decode_call("pic 2 2", id, 11, 1));
  send("h264_decode", "second 1", decode_call("pic 2 2", id, 12, 1));
  ASSERT_TRUE(answers_->wait(1));
  EXPECT_EQ(testing_support::answer_text(answers_->of("first 1")), "error: no such decoder");
  send("h264_decode", "0", decode_call("pic 2 2", id, 10, 0));
  ASSERT_TRUE(answers_->wait(3));
  EXPECT_EQ(answers_->tags(), (std::vector<std::string>{"first 1", "0", "second 1"}));
  EXPECT_EQ(decodes(), (std::vector<std::string>{"1 10", "1 12"}));
}

TEST_F(H264, AMissingNumberIsGivenUpOnWhenFortyNineJobsWait) {
  std::uint32_t id = open();
  for (int seq = 1; seq <= 48; ++seq) send("h264_decode", std::to_string(seq), decode_call("none", id, seq, seq));
  // A second job numbered 48 takes the first one's place (whose caller hears at once), and
  // shows that the worker has taken every job so far: 48 wait, none has run.
  send("h264_decode", "48 again", decode_call("none", id, 480, 48));
  ASSERT_TRUE(answers_->wait(1));
  EXPECT_EQ(answers_->tags(), std::vector<std::string>{"48"});
  EXPECT_EQ(testing_support::answer_text(answers_->of("48")), "error: no such decoder");
  EXPECT_TRUE(decodes().empty());
  send("h264_decode", "49", decode_call("none", id, 49, 49));
  ASSERT_TRUE(answers_->wait(50));
  std::vector<std::string> order = {"48"}, stamps;
  for (int seq = 1; seq <= 49; ++seq) {
    order.push_back(seq == 48 ? "48 again" : std::to_string(seq));
    stamps.push_back("1 " + std::to_string(seq == 48 ? 480 : seq));
  }
  EXPECT_EQ(answers_->tags(), order);
  EXPECT_EQ(decodes(), stamps);
}

TEST_F(H264, CloseWhileJobsWaitAnswersThemAndEndsTheWorker) {
  std::uint32_t id = open();
  const std::string worker = "openh264-" + std::to_string(id);
  send("h264_decode", "1", decode_call("pic 2 2", id, 1, 1));
  send("h264_decode", "2", decode_call("pic 2 2", id, 2, 2));
  EXPECT_TRUE(eventually([&] { return has_thread(worker); }));
  run("h264_close", {{"id", id}}, st);
  ASSERT_TRUE(answers_->wait(2));
  EXPECT_EQ(testing_support::answer_text(answers_->of("1")), "error: no such decoder");
  EXPECT_EQ(testing_support::answer_text(answers_->of("2")), "error: no such decoder");
  EXPECT_TRUE(eventually([&] { return !has_thread(worker); })) << "the worker did not end";
  EXPECT_EQ(log().find("decode"), std::string::npos);

  // A closed decoder never comes back, and a request for it starts no thread.
  send("h264_decode", "late", decode_call("pic 2 2", id, 3, 0));
  ASSERT_TRUE(answers_->wait(3));
  EXPECT_EQ(testing_support::answer_text(answers_->of("late")), "error: no such decoder");
  EXPECT_FALSE(has_thread(worker));
}

TEST_F(H264, NoTwoDecodesEverOverlap) {
  std::uint32_t a = open(), b = open();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      std::uint32_t id = (t % 2) ? a : b;
      for (std::uint64_t i = 0; i < 10; ++i) {
        if (t < 2) send("h264_decode", "ordered", decode_call("pic 8 8", id, i, i));
        else run_call("h264_decode", decode_call("pic 8 8", id, i), st);
      }
    });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(answers_->wait(20));
  EXPECT_EQ(decodes().size(), 40u);
  EXPECT_EQ(fake<int (*)()>("fake_overlaps")(), 0);
}

TEST_F(H264, ALoadedLibraryStaysWhenSwitchedOff) {
  // The version is the release of the library in use: the file's name until one is loaded,
  // then what the loaded library tells.
  EXPECT_EQ(fw::Json::parse(run("openh264_state", fw::Json::object(), st).text)["version"], "2.6.0");
  open();
  std::string library = vorn::openh264_library_path(dir_);
  fw::Reply off = run("openh264_set", {{"on", false}}, st);
  EXPECT_EQ(off.text,
            R"({"supported":true,"enabled":false,"installed":true,"version":"9.8.7",)"
            R"("notice":"OpenH264 Video Codec provided by Cisco Systems, Inc.","forced":false})");
  EXPECT_FALSE(fs::exists(dir_ + "/on"));
  EXPECT_TRUE(fs::exists(library));
  EXPECT_EQ(testing_support::answer_text(open_reply()), "error: OpenH264 is switched off.");
}

}  // namespace
