// The canonical path of an opened file: the kernel's own name for it, taken only while that
// name still leads to the very file opened.
#include "platform/opened_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "unit/support.h"

namespace platform {
namespace {

using testing_support::TempDir;

TEST(OpenedPath, CanonicalIsANameThatStillLeadsToTheFile) {
  TempDir dir;
  const std::string file = dir.path("report.txt");
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::optional<std::string> canonical;  // nothing: refused as not found
  };
  const Case cases[] = {
      {"still there", [] {}, file},
      {"renamed", [&] { std::filesystem::rename(file, dir.path("moved.txt")); }, dir.path("moved.txt")},
      {"removed", [&] { unlink(file.c_str()); }, std::nullopt},
      // The kernel names a removed file "<path> (deleted)": another file under that very name
      // is not the one opened.
      {"removed, and another file planted at the name the kernel shows",
       [&] {
         unlink(file.c_str());
         dir.write("report.txt (deleted)", "planted");
       },
       std::nullopt},
      {"replaced by another file of the same name, and one planted",
       [&] {
         unlink(file.c_str());
         dir.write("report.txt", "another");
         dir.write("report.txt (deleted)", "planted");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : dir.names()) std::filesystem::remove(dir.path(name));
    dir.write("report.txt", "the user's");
    SysError err;
    auto opened = OpenedPath::open(file, &err);
    ASSERT_TRUE(opened) << err.text();
    c.meanwhile();
    err = {};
    auto canonical = opened->canonical(&err);
    EXPECT_EQ(canonical, c.canonical);
    if (!c.canonical) {
      EXPECT_TRUE(err.not_found()) << err.text();
    }
  }
}

// A pipe has no path: the kernel names it "pipe:[N]", which is no path at all, even where a
// name like that leads back to the pipe from the working folder.
TEST(OpenedPath, ANameThatIsNoPathIsRefused) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string through_proc = "/proc/self/fd/" + std::to_string(ends[0]);
  SysError err;
  auto opened = OpenedPath::open(through_proc, &err);
  ASSERT_TRUE(opened) << err.text();
  const std::string kernel_name = std::filesystem::read_symlink(through_proc).string();
  ASSERT_TRUE(kernel_name.starts_with("pipe:[")) << kernel_name;
  std::filesystem::create_symlink(through_proc, dir.path(kernel_name));

  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct stat by_name {}, pipe_itself {};
  ASSERT_EQ(stat(kernel_name.c_str(), &by_name), 0);
  ASSERT_EQ(fstat(ends[0], &pipe_itself), 0);
  ASSERT_EQ(by_name.st_ino, pipe_itself.st_ino) << "the planted name leads to the pipe";
  err = {};
  auto canonical = opened->canonical(&err);
  std::filesystem::current_path(before);
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(canonical, std::nullopt);
  EXPECT_TRUE(err.not_found()) << err.text();
}

}  // namespace
}  // namespace platform
