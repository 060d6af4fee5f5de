// A library loaded from its bytes runs from a memory file that nobody can change once it is
// loaded: neither through the descriptor the loader keeps, nor through the path /proc gives it,
// which any process of this user can open.
#include "platform/loaded_library.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/owned_fd.h"
#include "unit/support.h"

namespace {

namespace fs = std::filesystem;

// The descriptor this process holds on the memory file called `name`, or -1.
int memory_file_named(const std::string& name) {
  const fs::path wanted = "/memfd:" + name + " (deleted)";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == wanted && !ec) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST(LoadedLibrary, TheLoadedBytesCannotBeChangedThroughTheMemoryFile) {
  const std::string file = testing_support::read_text(FAKE_OPENH264_PATH);
  ASSERT_GT(file.size(), 4096u);
  std::vector<std::uint8_t> image(file.begin(), file.end());
  std::string error;
  void* module = platform::load_library_image("sealed-copy-test", image, &error);
  ASSERT_NE(module, nullptr) << error;
  ASSERT_NE(platform::library_symbol(module, "WelsCreateDecoder"), nullptr);
  const int kept = memory_file_named("sealed-copy-test");
  ASSERT_GE(kept, 0) << "the loader keeps no memory file of that name";
  const auto size = static_cast<off_t>(image.size());

  // Each attempt, were it to succeed, leaves the code that runs as it was: the same byte written
  // back, or a change at the very end of the file, in the section table that is never mapped.
  const std::uint8_t first = image[0];
  struct Attempt {
    const char* what;
    std::function<int(int fd)> run;  // -1 with errno when refused
  } attempts[] = {
      {"write over the first byte", [&](int fd) { return int(pwrite(fd, &first, 1, 0)); }},
      {"write past the end", [&](int fd) { return int(pwrite(fd, &first, 1, size)); }},
      {"shrink by a byte", [&](int fd) { return ftruncate(fd, size - 1); }},
      {"grow by a page", [&](int fd) { return ftruncate(fd, size + 4096); }},
      {"allocate past the end", [&](int fd) { return fallocate(fd, 0, size, 4096); }},
      {"punch out the last byte",
       [&](int fd) { return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size - 1, 1); }},
      {"map writable and shared",
       [&](int fd) {
         void* p = mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (p == MAP_FAILED) return -1;
         munmap(p, image.size());
         return 0;
       }},
      {"add another seal", [&](int fd) { return fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE); }},
  };
  platform::OwnedFd reopened(open(("/proc/self/fd/" + std::to_string(kept)).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(reopened.get(), 0) << std::strerror(errno);
  for (int fd : {kept, reopened.get()}) {
    SCOPED_TRACE(fd == kept ? "the loader's descriptor" : "opened again through /proc");
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(a.what);
      errno = 0;
      EXPECT_EQ(a.run(fd), -1);
      EXPECT_EQ(errno, EPERM) << std::strerror(errno);
    }
  }

  struct stat st {};
  ASSERT_EQ(fstat(kept, &st), 0);
  EXPECT_EQ(st.st_size, size);
  std::string now(image.size(), '\0');
  EXPECT_EQ(pread(kept, now.data(), now.size(), 0), size);
  EXPECT_TRUE(now == file) << "the memory file's bytes changed";
  platform::unload_library(module);
}

}  // namespace
