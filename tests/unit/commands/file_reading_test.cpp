// The reading commands as the page calls them: what may be read, the limits, the texts, and
// the FileBytes packet that carries a file to the page.
#include "commands/file_reading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands/media_scheme.h"
#include "unit/support.h"

namespace vorn {
namespace {

using testing_support::run;
using testing_support::TempDir;

using testing_support::MiB;
const std::string too_large_gap(14, ' ');

struct Packet {
  std::uint32_t json_size = 0;
  std::string json;
  std::string bytes;
  std::size_t bytes_size = 0;
};

// Takes a FileBytes packet apart; the file bytes are copied out only when asked (big packets
// are checked by size and by a few marks).
Packet unpack(const platform::Bytes& b, bool copy_bytes = true) {
  Packet p;
  EXPECT_GE(b.size(), 4u);
  if (b.size() < 4) return p;
  const std::uint8_t* d = b.data();
  p.json_size = std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
  EXPECT_LE(4u + p.json_size, b.size());
  p.json.assign(reinterpret_cast<const char*>(d + 4), p.json_size);
  p.bytes_size = b.size() - 4 - p.json_size;
  if (copy_bytes) p.bytes.assign(reinterpret_cast<const char*>(d + 4 + p.json_size), p.bytes_size);
  return p;
}

std::string error_of(const fw::Reply& r) {
  EXPECT_EQ(r.kind, fw::Reply::Kind::error);
  return r.error;
}

Packet packet_of(const fw::Reply& r, bool copy_bytes = true) {
  EXPECT_EQ(r.kind, fw::Reply::Kind::raw) << r.error;
  return unpack(r.bytes, copy_bytes);
}

std::string expected_json(const std::string& path, const std::string& name, const std::string& dir,
                          std::uint64_t size) {
  return "{\"path\":\"" + path + "\",\"name\":\"" + name + "\",\"dir\":\"" + dir + "\",\"size\":" +
         std::to_string(size) + "}";
}

std::string too_large_text(const std::string& first) {
  return "That file is " + first + ". Vorn reads a document into memory to show it," + too_large_gap +
         "and will not read one larger than 512 MB.";
}

// A folder on a memory file system where one exists, so that holes in big sparse files cost
// nothing to read.
const char* big_file_folder() { return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr; }

TEST(FileBytes, Layout) {
  TempDir dir;
  std::string path = dir.write("notes \"q\".txt", std::string("a\0b", 3));
  HostState st;
  allow_path(st.files.allowed, path);
  Packet p = packet_of(run("open_file", {{"path", path}}, st));
  std::string json = "{\"path\":\"" + dir.path() + "/notes \\\"q\\\".txt\",\"name\":\"notes \\\"q\\\".txt\",\"dir\":\"" +
                     dir.path() + "\",\"size\":3}";
  EXPECT_EQ(p.json, json);
  EXPECT_EQ(p.json_size, json.size());
  EXPECT_EQ(p.bytes, std::string("a\0b", 3));
}

TEST(FileBytes, NameAndFolderOfThePathAsGiven) {
  struct Case {
    std::string path, name, dir;
  };
  for (const Case& c : std::vector<Case>{{"/home/u/a.pdf", "a.pdf", "/home/u"},
                                         {"/a.pdf", "a.pdf", "/"},
                                         {"a.pdf", "a.pdf", ""},
                                         {"./a.pdf", "a.pdf", "."},
                                         {"/home/u/", "u", "/home"},
                                         {"/", "", ""},
                                         {"", "", ""},
                                         {"/home/..", "", "/home"},
                                         {"/a//b.txt", "b.txt", "/a"},
                                         {"//b.txt", "b.txt", "/"},
                                         {"/x/caf\xC3\xA9.txt", "caf\xC3\xA9.txt", "/x"}}) {
    std::string header = file_bytes_header(c.path, 7);
    platform::Bytes b = platform::Bytes::copy_of(header);
    nlohmann::ordered_json want;
    want["path"] = c.path;
    want["name"] = c.name;
    want["dir"] = c.dir;
    want["size"] = 7;
    EXPECT_EQ(unpack(b).json, want.dump()) << c.path;
  }
  // A name that is not UTF-8 travels whole: its stray byte as a lone surrogate escape.
  platform::Bytes latin1 = platform::Bytes::copy_of(file_bytes_header("/x/caf\xE9.txt", 7));
  EXPECT_EQ(unpack(latin1).json,
            R"({"path":"/x/caf\udce9.txt","name":"caf\udce9.txt","dir":"/x","size":7})");
}

TEST(OpenFile, LimitsOfWholeHeadAndTail) {
  TempDir dir(big_file_folder());
  const std::uint64_t size = 70 * MiB;
  const std::uint64_t cap = 64 * MiB;
  std::string path = dir.sparse("big.bin", size, {{0, 'A'}, {cap - 1, 'B'}, {cap, 'C'}, {size - cap, 'D'}, {size - 1, 'Z'}});
  HostState st;
  allow_path(st.files.allowed, path);

  // limit 0: no file bytes, but the true size.
  Packet none = packet_of(run("open_file", {{"path", path}, {"limit", 0}}, st));
  EXPECT_EQ(none.json, expected_json(path, "big.bin", dir.path(), size));
  EXPECT_EQ(none.bytes_size, 0u);

  struct Case {
    fw::Json args;
    char first, last;
  };
  for (const Case& c : std::vector<Case>{
           {{{"limit", 100'000'000}}, 'A', 'B'},
           {{{"limit", 100'000'000}, {"fromEnd", nullptr}}, 'A', 'B'},
           {{{"limit", 100'000'000}, {"fromEnd", false}}, 'A', 'B'},
           {{{"limit", 100'000'000}, {"fromEnd", true}}, 'D', 'Z'},
       }) {
    fw::Json args = c.args;
    args["path"] = path;
    fw::Reply r = run("open_file", args, st);
    Packet p = packet_of(r, false);
    EXPECT_EQ(p.bytes_size, cap) << c.args.dump();
    EXPECT_EQ(p.json, expected_json(path, "big.bin", dir.path(), size));
    const std::uint8_t* bytes = r.bytes.data() + 4 + p.json_size;
    EXPECT_EQ(bytes[0], c.first) << c.args.dump();
    EXPECT_EQ(bytes[cap - 1], c.last) << c.args.dump();
  }

  // A limit under the size reads that many bytes from the chosen end.
  std::string small = dir.write("small.txt", "0123456789");
  allow_path(st.files.allowed, small);
  EXPECT_EQ(packet_of(run("open_file", {{"path", small}, {"limit", 3}}, st)).bytes, "012");
  EXPECT_EQ(packet_of(run("open_file", {{"path", small}, {"limit", 3}, {"fromEnd", true}}, st)).bytes, "789");
  EXPECT_EQ(packet_of(run("open_file", {{"path", small}, {"limit", 30}, {"fromEnd", true}}, st)).bytes, "0123456789");
}

TEST(OpenFile, WholeReadStopsAbove512MiB) {
  TempDir dir(big_file_folder());
  HostState st;
  // Exactly 512 MiB is still read whole.
  std::string exact = dir.sparse("exact.bin", 512 * MiB, {{0, 'A'}, {512 * MiB - 1, 'Z'}});
  allow_path(st.files.allowed, exact);
  {
    fw::Reply r = run("open_file", {{"path", exact}}, st);
    Packet p = packet_of(r, false);
    EXPECT_EQ(p.bytes_size, 512 * MiB);
    EXPECT_EQ(r.bytes.data()[4 + p.json_size], 'A');
    EXPECT_EQ(r.bytes.data()[r.bytes.size() - 1], 'Z');
  }
  std::filesystem::remove(exact);

  struct Case {
    std::uint64_t size;
    std::string first;
  };
  for (const Case& c : std::vector<Case>{{512 * MiB + 1, "512 MB"}, {600'000'000, "572 MB"}, {2'000'000'000, "1.9 GB"}}) {
    std::string path = dir.sparse("over.bin", c.size);
    allow_path(st.files.allowed, path);
    EXPECT_EQ(error_of(run("open_file", {{"path", path}}, st)), too_large_text(c.first));
    EXPECT_EQ(error_of(run("choose_file", {{"path", path}}, st)), too_large_text(c.first));
    // Head and tail reads of the same file are not limited by the whole-read rule.
    EXPECT_EQ(packet_of(run("open_file", {{"path", path}, {"limit", 4}}, st)).bytes, std::string(4, '\0'));
  }
}

TEST(OpenFile, ReadsOnlyAllowedFiles) {
  TempDir dir;
  HostState st;
  std::string path = dir.write("a.txt", "hello");
  dir.mkdir("x");
  EXPECT_EQ(error_of(run("open_file", {{"path", path}}, st)), "That file was not opened by you.");

  allow_path(st.files.allowed, path);
  EXPECT_EQ(packet_of(run("open_file", {{"path", path}}, st)).bytes, "hello");
  // Another spelling of the same file is the same file.
  EXPECT_EQ(packet_of(run("open_file", {{"path", dir.path() + "/./x/../a.txt"}}, st)).bytes, "hello");
  std::filesystem::create_symlink(path, dir.path("link"));
  EXPECT_EQ(packet_of(run("open_file", {{"path", dir.path("link")}}, st)).bytes, "hello");
  // ...but no spelling reaches a file that was not allowed.
  std::string secret = dir.write("secret.txt", "no");
  std::filesystem::create_symlink(secret, dir.path("x/innocent.txt"));
  EXPECT_EQ(error_of(run("open_file", {{"path", dir.path("x/innocent.txt")}}, st)), "That file was not opened by you.");

  // Deleted since it was allowed: it has no canonical form any more, so it is not allowed.
  std::filesystem::remove(path);
  EXPECT_EQ(error_of(run("open_file", {{"path", path}}, st)), "That file was not opened by you.");
  EXPECT_EQ(error_of(run("file_size", {{"path", path}}, st)), "That file was not opened by you.");
  EXPECT_EQ(error_of(run("read_range", {{"path", path}, {"offset", 0}, {"length", 1}}, st)),
            "That file was not opened by you.");

  // A folder now stands where the allowed file was.
  std::filesystem::create_directory(path);
  EXPECT_EQ(error_of(run("open_file", {{"path", path}}, st)), "That is a folder.");
  EXPECT_EQ(error_of(run("open_file", {{"path", path}, {"limit", 10}}, st)), "That is a folder.");
}

TEST(ChooseFile, AllowsFilesOnly) {
  TempDir dir;
  HostState st;
  std::string folder = dir.mkdir("sub");
  std::string file = dir.write("sub/b.txt", "bee");
  for (const std::string& path : {folder, dir.path("missing.txt"), std::string()}) {
    EXPECT_EQ(error_of(run("choose_file", {{"path", path}}, st)), "That is not a file.") << path;
  }
  EXPECT_TRUE(st.files.allowed.paths.empty());

  Packet p = packet_of(run("choose_file", {{"path", file}, {"limit", 2}, {"fromEnd", true}}, st));
  EXPECT_EQ(p.bytes, "ee");
  EXPECT_EQ(p.json, expected_json(file, "b.txt", folder, 3));
  EXPECT_TRUE(is_allowed(st.files.allowed, file));
  EXPECT_EQ(packet_of(run("open_file", {{"path", file}}, st)).bytes, "bee");
}

TEST(PeekFile, AllowedFileOrAFileInAListedFolder) {
  TempDir dir(big_file_folder());
  HostState st;
  std::string listed = dir.mkdir("listed");
  std::string other = dir.mkdir("other");
  std::string in_listed = dir.write("listed/a.txt", "alpha");
  std::string in_other = dir.write("other/b.txt", "beta");
  {
    std::lock_guard lock(st.files.browsed.mu);
    st.files.browsed.folders.insert(listed);
  }
  EXPECT_EQ(packet_of(run("peek_file", {{"path", in_listed}}, st)).bytes, "alpha");
  EXPECT_EQ(packet_of(run("peek_file", {{"path", dir.path() + "/other/../listed/a.txt"}}, st)).bytes, "alpha");
  EXPECT_EQ(error_of(run("peek_file", {{"path", in_other}}, st)), "That file is not in a folder you have open.");
  EXPECT_EQ(error_of(run("peek_file", {{"path", "b.txt"}}, st)), "That file is not in a folder you have open.");
  // Peeking allows nothing.
  EXPECT_FALSE(is_allowed(st.files.allowed, in_listed));
  EXPECT_EQ(error_of(run("open_file", {{"path", in_listed}}, st)), "That file was not opened by you.");

  allow_path(st.files.allowed, in_other);
  EXPECT_EQ(packet_of(run("peek_file", {{"path", in_other}, {"limit", 2}}, st)).bytes, "be");

  // A named pipe in a listed folder is read as what it holds now, without waiting for a writer.
  std::string pipe = dir.path() + "/listed/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(packet_of(run("peek_file", {{"path", pipe}}, st)).bytes, "");

  // At most 8 MiB, with or without a limit; the size is the whole file's.
  std::string big = dir.sparse("listed/big.bin", 9 * MiB);
  for (const fw::Json& args : {fw::Json{{"path", big}}, fw::Json{{"path", big}, {"limit", 9 * MiB}}}) {
    Packet p = packet_of(run("peek_file", args, st), false);
    EXPECT_EQ(p.bytes_size, 8 * MiB) << args.dump();
    EXPECT_EQ(p.json, expected_json(big, "big.bin", listed, 9 * MiB));
  }
}

TEST(ReadRange, OffsetsAndLengths) {
  TempDir dir(big_file_folder());
  HostState st;
  std::string data;
  for (int i = 0; i < 50; ++i) data += static_cast<char>('a' + i % 26);
  std::string path = dir.write("fifty.txt", data);
  allow_path(st.files.allowed, path);

  struct Case {
    std::uint64_t offset, length;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{10, 100, data.substr(10)},
                                         {0, 5, data.substr(0, 5)},
                                         {49, 1, data.substr(49)},
                                         {50, 10, ""},
                                         {51, 10, ""},
                                         {~0ull, ~0ull, ""},
                                         {3, 0, ""}}) {
    fw::Reply r = run("read_range", {{"path", path}, {"offset", c.offset}, {"length", c.length}}, st);
    ASSERT_EQ(r.kind, fw::Reply::Kind::raw) << r.error;
    EXPECT_EQ(std::string(r.bytes.view()), c.want) << c.offset << "+" << c.length;
  }

  // One range gives at most 64 MiB.
  std::string big = dir.sparse("big.bin", 70 * MiB, {{1, 'A'}, {64 * MiB, 'B'}});
  allow_path(st.files.allowed, big);
  fw::Reply r = run("read_range", {{"path", big}, {"offset", 1}, {"length", 100 * MiB}}, st);
  ASSERT_EQ(r.kind, fw::Reply::Kind::raw);
  EXPECT_EQ(r.bytes.size(), 64 * MiB);
  EXPECT_EQ(r.bytes.data()[0], 'A');
  EXPECT_EQ(r.bytes.data()[64 * MiB - 1], 'B');
}

TEST(FileSize, AnswersTheSizeNow) {
  TempDir dir;
  HostState st;
  std::string path = dir.write("grows.txt", "12345");
  EXPECT_EQ(error_of(run("file_size", {{"path", path}}, st)), "That file was not opened by you.");
  allow_path(st.files.allowed, path);
  fw::Reply first = run("file_size", {{"path", path}}, st);
  ASSERT_EQ(first.kind, fw::Reply::Kind::json);
  EXPECT_EQ(first.value, 5);
  std::ofstream(path, std::ios::app) << "678";
  EXPECT_EQ(run("file_size", {{"path", path}}, st).value, 8);
}

// Makes `link` point at `target` in one step, as an attacker racing the host would.
void point(const std::string& link, const std::string& target) {
  std::string fresh = link + ".new";
  std::filesystem::remove(fresh);
  std::filesystem::create_symlink(target, fresh);
  std::filesystem::rename(fresh, link);
}

// What a reply carried: the file bytes of a packet, raw bytes, a JSON answer or the error.
std::string carried(const fw::Reply& r) {
  if (r.kind == fw::Reply::Kind::error) return "error: " + r.error;
  if (r.kind == fw::Reply::Kind::json) return r.value.dump();
  std::string bytes(r.bytes.view());
  std::size_t n = bytes.size() >= 4 ? std::uint8_t(bytes[0]) | std::uint8_t(bytes[1]) << 8 : 0;
  bool packet = bytes.size() >= 4 && bytes[2] == 0 && bytes[3] == 0 && 4 + n <= bytes.size() &&
                bytes.compare(4, 8, "{\"path\":") == 0;
  return packet ? unpack(r.bytes).bytes : bytes;
}

// A link is swapped at the exact moment between opening a name and deciding on it: the
// decision and the bytes are always those of the file that was opened.
TEST(OpenedFile, DecidedAndReadAsOpenedWhateverTheNameBecomes) {
  TempDir dir;
  HostState st;
  const std::string allowed = dir.write("allowed.txt", "allowed!");
  const std::string secret = dir.write("secret.txt", "secret");
  const std::string listed = dir.mkdir("listed"), unlisted = dir.mkdir("unlisted");
  dir.write("listed/f.txt", "listed f");
  dir.write("unlisted/f.txt", "unlisted f");
  allow_path(st.files.allowed, allowed);
  st.files.browsed.folders.insert(listed);
  const std::string name = dir.path("name"), folder = dir.path("folder");

  // Swaps `link` to `to` when the `nth` name is opened.
  auto swap_at = [&](int nth, const std::string& link, const std::string& to) {
    auto calls = std::make_shared<int>(0);
    st.files.hooks.opened = [=] {
      if (++*calls == nth) point(link, to);
    };
  };
  const std::string refused = "error: That file was not opened by you.";
  const std::string address = fw::Json(media_url(allowed)).dump();
  struct Case {
    std::string command;
    fw::Json args;
    std::string when_allowed_was_opened, when_secret_was_opened;
  };
  const Case cases[] = {
      {"open_file", {{"path", name}}, "allowed!", refused},
      {"open_file", {{"path", name}, {"limit", 3}, {"fromEnd", true}}, "ed!", refused},
      {"read_range", {{"path", name}, {"offset", 1}, {"length", 100}}, "llowed!", refused},
      {"file_size", {{"path", name}}, "8", refused},
      {"media_url", {{"path", name}}, address, refused},
      {"watch_file", {{"path", name}}, "null", refused},
      {"peek_file", {{"path", name}}, "allowed!", "error: That file is not in a folder you have open."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    point(name, allowed);
    swap_at(1, name, secret);
    EXPECT_EQ(carried(run(c.command, c.args, st)), c.when_allowed_was_opened);
    point(name, secret);
    swap_at(1, name, allowed);
    EXPECT_EQ(carried(run(c.command, c.args, st)), c.when_secret_was_opened);
  }

  // The media address: the same decision for every piece the web view asks.
  auto serve = [&] { return serve_media(st.files.allowed, {"/" + percent_encode(name), std::nullopt}, st.files.hooks); };
  point(name, allowed);
  swap_at(1, name, secret);
  MediaAnswer a = serve();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(std::string(a.body.view()), "allowed!");
  point(name, secret);
  swap_at(1, name, allowed);
  EXPECT_EQ(serve().status, 403);

  // Peeking into a listed folder: the folder opened is the folder decided on, and the entry
  // is taken from it. (The first name opened is the file itself, which is not allowed.)
  const std::string in_folder = folder + "/f.txt";
  point(folder, listed);
  swap_at(2, folder, unlisted);
  EXPECT_EQ(carried(run("peek_file", {{"path", in_folder}}, st)), "listed f");
  point(folder, unlisted);
  swap_at(2, folder, listed);
  EXPECT_EQ(carried(run("peek_file", {{"path", in_folder}}, st)), "error: That file is not in a folder you have open.");

  // Choosing a file allows and reads the file that was opened, not what the name became.
  st.files.allowed.paths.clear();
  point(name, secret);
  swap_at(1, name, allowed);
  EXPECT_EQ(carried(run("choose_file", {{"path", name}}, st)), "secret");
  EXPECT_TRUE(is_allowed(st.files.allowed, secret));
  EXPECT_FALSE(is_allowed(st.files.allowed, allowed));
  st.files.hooks.opened = nullptr;
}

TEST(OpenedFile, NamesAreComparedWhole) {
  TempDir dir;
  HostState st;
  const std::string allowed = dir.write("a.txt", "a");
  allow_path(st.files.allowed, allowed);
  for (const char* other : {"a.txt.bak", "a.txt2", "a.tx", "A.txt", "a.txt~", " a.txt"}) {
    std::string path = dir.write(other, "other");
    EXPECT_FALSE(is_allowed(st.files.allowed, path)) << other;
    EXPECT_EQ(error_of(run("open_file", {{"path", path}}, st)), "That file was not opened by you.") << other;
  }
  // A folder of the allowed file's name allows nothing inside it.
  std::filesystem::remove(allowed);
  dir.write("a.txt/inner", "inner");
  EXPECT_FALSE(is_allowed(st.files.allowed, dir.path("a.txt/inner")));
  EXPECT_EQ(error_of(run("open_file", {{"path", allowed}}, st)), "That is a folder.");
}

TEST(LaunchFile, AnswersOnceForTheCallingWindow) {
  HostState st;
  record_launch(st.files.launch, "main", "../docs/a b.pdf");
  record_launch(st.files.launch, "vorn-2", "/tmp/c.txt");
  EXPECT_EQ(run("launch_file", fw::Json::object(), st, "vorn-3").value, nullptr);
  EXPECT_EQ(run("launch_file", fw::Json::object(), st, "main").value, "../docs/a b.pdf");
  EXPECT_EQ(run("launch_file", fw::Json::object(), st, "main").value, nullptr);
  EXPECT_EQ(run("launch_file", fw::Json::object(), st, "vorn-2").value, "/tmp/c.txt");
}

// A page loaded again (after its web process failed) asks launch_file as a new page does, and
// is given the file the window showed last, else the one it was handed; once, as ever.
TEST(LaunchFile, APageLoadedAgainIsGivenWhatItsWindowShowedLast) {
  TempDir dir;
  const std::string start = dir.write("start.txt", "start");
  const std::string later = dir.write("later.txt", "later");
  const std::string start_canonical = std::filesystem::canonical(start).string();
  const std::string later_canonical = std::filesystem::canonical(later).string();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> before;  // the old page's calls: command, path
    fw::Json answer;                                           // launch_file of the reloaded page
  };
  for (const Case& c : std::vector<Case>{
           {"no start file", {}, nullptr},
           {"the start file not asked for yet", {}, start},
           {"the start file handed, not read", {{"launch_file", ""}}, start},
           {"the start file shown", {{"launch_file", ""}, {"open_file", start}}, start_canonical},
           {"another file picked later", {{"launch_file", ""}, {"open_file", start}, {"choose_file", later}}, later_canonical},
       }) {
    SCOPED_TRACE(c.what);
    HostState st;
    allow_path(st.files.allowed, start);
    if (c.answer != nullptr) record_launch(st.files.launch, "main", start);
    // Another window's files are its own.
    record_launch(st.files.launch, "vorn-2", later);
    for (const auto& [command, path] : c.before)
      run(command, path.empty() ? fw::Json::object() : fw::Json{{"path", path}}, st, "main");
    relaunch_shown(st.files, "main");
    EXPECT_EQ(run("launch_file", fw::Json::object(), st, "main").value, c.answer);
    EXPECT_EQ(run("launch_file", fw::Json::object(), st, "main").value, nullptr);
    EXPECT_EQ(run("launch_file", fw::Json::object(), st, "vorn-2").value, later);
  }
}

TEST(ReadErrorText, Kinds) {
  EXPECT_EQ(read_error_text(ENOENT), "That file is not there any more.");
  EXPECT_EQ(read_error_text(ENOTDIR), "That file is not there any more.");
  EXPECT_EQ(read_error_text(EACCES), "Windows will not let this program read that file.");
  EXPECT_EQ(read_error_text(EIO), std::string("That file could not be read: ") + std::strerror(EIO) + " (os error 5)");
}

TEST(SizeText, WholeMegabytesThenTenthsOfGigabytes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "0 MB"},
                                         {600'000'000, "572 MB"},
                                         {536'870'912, "512 MB"},
                                         {536'870'913, "512 MB"},
                                         {2'621'440, "2 MB"},  // 2.5: a half goes to the even digit
                                         {3'670'016, "4 MB"},  // 3.5
                                         {1'073'741'823, "1024 MB"},
                                         {1'073'741'824, "1.0 GB"},
                                         {1'342'177'280, "1.2 GB"},  // 1.25
                                         {1'879'048'192, "1.8 GB"},  // 1.75
                                         {2'000'000'000, "1.9 GB"},
                                         {~0ull, "17179869184.0 GB"}}) {
    EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
  }
}

// GTK sets the process's locale from the user's environment at start; a desktop whose numbers
// use a decimal comma must still get "1.9 GB".
TEST(SizeText, SameUnderADecimalCommaLocale) {
  TempDir dir;
  std::string source = dir.write("comma.def",
                                 "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                                 "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n");
  std::string command = "localedef -c -i '" + source + "' -f ANSI_X3.4-1968 '" + dir.path("comma") + "' >/dev/null 2>&1";
  ASSERT_NE(std::system(command.c_str()), -1);
  testing_support::EnvVar locpath("LOCPATH", dir.path());
  ASSERT_NE(std::setlocale(LC_NUMERIC, "comma"), nullptr) << "localedef (package locales) made no locale";
  std::string mb = size_text(600'000'000), gb = size_text(2'000'000'000);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(mb, "572 MB");
  EXPECT_EQ(gb, "1.9 GB");
}

}  // namespace
}  // namespace vorn
