// The page's files as the program's own origin serves them from inside the executable.
#include "host/page_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "unit/support.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The page folder of the source tree these tests were built from.
const fs::path page_folder = fs::path(VORN_SOURCE_DIR) / "page";

TEST(PageFiles, EveryPageFileComesBackUnchanged) {
  ASSERT_TRUE(fs::is_directory(page_folder)) << page_folder;
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(page_folder)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/" + fs::relative(entry.path(), page_folder).generic_string();
    auto bytes = page_file(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, testing_support::read_text(entry.path().string())) << path;
    ++count;
  }
  // pdf.js, packed from the build machine's library under the page's own names.
  for (const auto& [path, file] : std::vector<std::pair<std::string, std::string>>{
           {"/pdf/pdf.js", VORN_PDFJS_MAIN}, {"/pdf/pdf.worker.js", VORN_PDFJS_WORKER}}) {
    auto bytes = page_file(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, testing_support::read_text(file)) << path;
    ++count;
  }
  EXPECT_EQ(count, page_table::file_count);
  for (const char* path : {"/index.html", "/app.js", "/bridge.js"}) EXPECT_TRUE(page_file(path)) << path;
}

TEST(PageFiles, NothingForAPathNotInTheTable) {
  for (const char* path : {"/nothing.js", "index.html", "/INDEX.HTML", "/index.html/", "//index.html",
                           "/index.htm", "/", "", "/../page/index.html", "/index.html?x=1"}) {
    EXPECT_FALSE(page_file(path)) << path;
  }
}

TEST(PageFiles, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{"/index.html", "text/html; charset=utf-8"},
                                         {"/app.js", "text/javascript; charset=utf-8"},
                                         {"/readers/pdf.mjs", "text/javascript; charset=utf-8"},
                                         {"/style.css", "text/css; charset=utf-8"},
                                         {"/data/list.json", "application/json"},
                                         {"/vendor/decoder.wasm", "application/wasm"},
                                         {"/icons/mark.svg", "image/svg+xml"},
                                         {"/icons/MARK.PNG", "image/png"},
                                         {"/fonts/a.woff2", "font/woff2"},
                                         {"/pdf-cmaps/UniJIS-UTF16-H.bcmap", "application/octet-stream"},
                                         {"/LICENSE", "application/octet-stream"},
                                         {"/v1.2/LICENSE", "application/octet-stream"},
                                         {"/archive.tar.gz", "application/octet-stream"}}) {
    EXPECT_EQ(page_content_type(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace vorn
