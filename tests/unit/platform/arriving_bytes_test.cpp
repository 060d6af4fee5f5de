// Bytes that another process is still writing into a memory file: appended to a file as they come,
// whole or not at all, and never read whole before they have all arrived and been sealed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "platform/bytes.h"
#include "platform/file_writing.h"
#include "unit/support.h"

namespace platform {
namespace {

using testing_support::FileSizeLimit;
using testing_support::read_text;

// How the writer (the page's process, played here by a thread) ends.
enum class End { done, untold, stops_short, falls_silent, claims_more };

// The writer fills the memory file a stretch at a time and tells the count after each, as the
// page's process does; it closes its socket at the end, unless it falls silent, when it waits for
// the test to let it go.
struct Writer {
  Bytes bytes;
  std::promise<void> let_go;
  std::thread thread;

  Writer(const std::string& data, End end, int silence_ms = Bytes::arriving_silence_ms, const char* plain_folder = nullptr) {
    // A plain file in `plain_folder` instead of a memory file: one that cannot be sealed.
    int fd = plain_folder ? open(plain_folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                          : memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    int pair[2];
    if (fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("no memfd");
    bytes = Bytes::adopt_arriving(dup(fd), pair[1], data.size(), silence_ms);
    thread = std::thread([this, fd, tell = pair[0], data, end, gone = let_go.get_future()] {
      const std::size_t stretch = 1 << 20;
      std::size_t upto = end == End::stops_short || end == End::falls_silent ? data.size() / 2 : data.size();
      for (std::size_t done = 0; done < upto;) {
        std::size_t n = std::min(stretch, upto - done);
        if (write(fd, data.data() + done, n) != static_cast<ssize_t>(n)) break;
        done += n;
        std::uint64_t told = end == End::claims_more ? data.size() + 1 : done;
        if (end != End::untold) send(tell, &told, sizeof told, MSG_NOSIGNAL);
      }
      if (end == End::falls_silent) gone.wait();
      close(tell);
      close(fd);
    });
  }
  ~Writer() {
    let_go.set_value();
    thread.join();
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

class ArrivingBytes : public testing_support::TempFolderTest {};

TEST_F(ArrivingBytes, AppendedAsTheyComeOrNotAtAll) {
  const std::string data = pattern(3 * (1 << 20) + 12345);
  struct Case {
    const char* what;
    End end;
    int error;  // 0: appended whole
  } cases[] = {
      {"every stretch told", End::done, 0},
      {"nothing told, the socket closed at the end", End::untold, EPIPE},
      {"the writer stops half way", End::stops_short, EPIPE},
      {"the writer falls silent half way", End::falls_silent, ETIMEDOUT},
      {"the writer tells of more than it announced", End::claims_more, EPIPE},
  };
  // A file opened for appending takes no copy from file to file: the bytes go through a buffer.
  // A writer's file that cannot be sealed is not read in place: the kernel copies it.
  const std::string root = path("");
  for (bool sealable : {true, false})
  for (WriteFile::Mode mode : {WriteFile::Mode::truncate, WriteFile::Mode::append}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (mode == WriteFile::Mode::append ? ", appending" : "") +
                   (sealable ? "" : ", from a plain file"));
      const std::string file = path("out.bin");
      std::remove(file.c_str());
      auto out = WriteFile::open(file, mode, nullptr);
      ASSERT_TRUE(out && out->write_all(std::span(reinterpret_cast<const std::uint8_t*>("head"), 4), nullptr));
      Writer writer(data, c.end, 300, sealable ? nullptr : root.c_str());
      SysError err;
      bool ok = out->append_whole(writer.bytes, &err);
      EXPECT_EQ(ok, c.error == 0);
      EXPECT_EQ(err.code, c.error);
      // A failed piece leaves nothing of itself: the file is cut back to where it ended.
      EXPECT_TRUE(read_text(file) == (ok ? "head" + data : "head")) << read_text(file).size() << " bytes";
    }
  }
}

TEST_F(ArrivingBytes, ReadWholeOnlyOnceAllHaveArrivedAndAreSealed) {
  const std::string data = pattern(2 * (1 << 20) + 7);
  {
    Writer writer(data, End::done);
    EXPECT_TRUE(writer.bytes.view() == data);
    int seals = fcntl(writer.bytes.fd(), F_GET_SEALS);
    EXPECT_TRUE((seals & F_SEAL_WRITE) && (seals & F_SEAL_SHRINK) && (seals & F_SEAL_GROW)) << seals;
    EXPECT_EQ(writer.bytes.arriving_fd(), -1);
  }
  for (End end : {End::stops_short, End::claims_more}) {
    Writer writer(data, end);
    EXPECT_THROW(writer.bytes.view(), BytesCutShort);
  }
}

// With the reply the writer may fill its memory file again: a copy that nobody else holds is let
// go of as it is, one that a command still holds is read whole and sealed first, so the writer
// leaves it be and it keeps its bytes.
TEST_F(ArrivingBytes, LetGoOfBeforeTheWriterFillsItsFileAgain) {
  const std::string data = pattern(2 * (1 << 20) + 5);
  {
    Writer writer(data, End::done);
    int fd = dup(writer.bytes.arriving_fd());
    ASSERT_EQ(writer.bytes.arrived(data.size() - 1, nullptr), data.size());
    writer.bytes.let_go_of_arriving();
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), 0);  // the writer's to fill again
    close(fd);
  }
  {
    Writer writer(data, End::done);
    Bytes kept = writer.bytes;  // a command that keeps the bytes past its reply
    int fd = dup(writer.bytes.arriving_fd());
    writer.bytes.let_go_of_arriving();
    EXPECT_NE(fcntl(fd, F_GET_SEALS) & F_SEAL_WRITE, 0);
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);  // the writer cannot change them any more
    EXPECT_TRUE(kept.view() == data);
    close(fd);
  }
}

// A memory file filled again for a later call holds more than that call's bytes: the call's are
// the count it was told of, from the start.
TEST_F(ArrivingBytes, AFileFilledAgainGivesOnlyTheNewBytes) {
  const std::string before = pattern(3 * (1 << 20)), now(1 << 20, 'n');
  int fd = memfd_create("again", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
  std::uint64_t told = now.size();
  ASSERT_EQ(send(pair[0], &told, sizeof told, 0), 8);
  close(pair[0]);
  Bytes bytes = Bytes::adopt_arriving(fd, pair[1], now.size());
  const std::string file = path("again.bin");
  auto out = WriteFile::open(file, WriteFile::Mode::truncate, nullptr);
  ASSERT_TRUE(out && out->append_whole(bytes, nullptr));
  EXPECT_TRUE(read_text(file) == now);
  EXPECT_TRUE(bytes.view() == now);
}

// A write that fails part way (the file-size limit stands in for a full disk) cuts the file back
// too; the same bytes then go whole.
TEST_F(ArrivingBytes, AFailedWriteCutsBack) {
  const std::string data = pattern(2 * (1 << 20));
  const std::string file = path("limited.bin");
  auto out = WriteFile::open(file, WriteFile::Mode::truncate, nullptr);
  ASSERT_TRUE(out && out->write_all(std::span(reinterpret_cast<const std::uint8_t*>("head"), 4), nullptr));
  Writer writer(data, End::done);
  // Every byte is in the memory file before the limit holds: the limit counts for it too.
  ASSERT_EQ(writer.bytes.arrived(data.size() - 1, nullptr), data.size());
  SysError err;
  {
    FileSizeLimit full(1 << 20);
    EXPECT_FALSE(out->append_whole(writer.bytes, &err));
  }
  EXPECT_EQ(err.code, EFBIG);
  EXPECT_EQ(read_text(file), "head");
  EXPECT_TRUE(out->append_whole(writer.bytes, &err));
  EXPECT_TRUE(read_text(file) == "head" + data);
}

// Told bytes, in a memory file of the writer's that already holds `file_size` bytes.
Bytes told_in(int fd, std::size_t told, std::size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("no socket pair");
  std::uint64_t count = told;
  send(pair[0], &count, sizeof count, MSG_NOSIGNAL);
  close(pair[0]);
  return Bytes::adopt_arriving(dup(fd), pair[1], size);
}

// The host reads a memory file in place, one call after another as the writer fills it again:
// each call gives exactly its own bytes; the writer may fill the file again but never shrink it
// under the host; bytes a command keeps can still be sealed whole; and a writer that tells of
// bytes its file does not hold fails the call rather than the host.
TEST_F(ArrivingBytes, ReadInPlaceCallAfterCall) {
  int fd = memfd_create("again", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  const std::string file = path("calls.bin");
  auto out = WriteFile::open(file, WriteFile::Mode::append, nullptr);
  ASSERT_TRUE(out);
  std::string want;
  const std::size_t sizes[] = {3 << 20, 1 << 20, (5 << 20) + 3, 2 << 20};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string piece(sizes[i], static_cast<char>('a' + i));
    ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
    Bytes bytes = told_in(fd, piece.size(), piece.size());
    ASSERT_TRUE(out->append_whole(bytes, nullptr)) << i;
    want += piece;
    bytes.let_go_of_arriving();
    EXPECT_EQ(fcntl(fd, F_GET_SEALS) & ~F_SEAL_SHRINK, 0) << "the writer's to fill again";
    EXPECT_NE(ftruncate(fd, 0), 0) << "shrunk under the host";
  }
  EXPECT_TRUE(read_text(file) == want) << read_text(file).size() << " bytes";

  {
    // A command keeps the last bytes past its reply: they are sealed whole.
    const std::string piece(1 << 20, 'k');
    ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
    Bytes bytes = told_in(fd, piece.size(), piece.size());
    ASSERT_TRUE(out->append_whole(bytes, nullptr));
    Bytes kept = bytes;
    bytes.let_go_of_arriving();
    EXPECT_NE(fcntl(fd, F_GET_SEALS) & F_SEAL_WRITE, 0);
    EXPECT_TRUE(kept.view() == piece);
  }
  close(fd);

  // Told of 3 MiB that were never written into a new file of 1 MiB.
  int short_fd = memfd_create("short", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(short_fd, 1 << 20), 0);
  SysError err;
  const auto before = read_text(file).size();
  EXPECT_FALSE(out->append_whole(told_in(short_fd, 3 << 20, 3 << 20), &err));
  EXPECT_EQ(err.code, EPIPE);
  EXPECT_EQ(read_text(file).size(), before);
  close(short_fd);
}

// Whether this process maps a memory file of that name.
bool maps_memory_file(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/memfd:" + name) != std::string::npos) return true;
  return false;
}

// The host's mapping of the page's memory file goes a few idle seconds after its last use, so
// that a file the page has let go of is not held for it.
TEST_F(ArrivingBytes, ReadInPlaceLetsGoOnceIdle) {
  int fd = memfd_create("vorn-idle-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  const std::string piece(1 << 20, 'i');
  ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
  auto out = WriteFile::open(path("idle.bin"), WriteFile::Mode::truncate, nullptr);
  ASSERT_TRUE(out && out->append_whole(told_in(fd, piece.size(), piece.size()), nullptr));
  close(fd);
  EXPECT_TRUE(maps_memory_file("vorn-idle-test"));
  // The main loop runs, woken now and then so that the ceiling is seen even with nothing to do.
  guint wake = g_timeout_add(200, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (maps_memory_file("vorn-idle-test") && std::chrono::steady_clock::now() < ceiling)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  EXPECT_FALSE(maps_memory_file("vorn-idle-test"));
}

}  // namespace
}  // namespace platform
