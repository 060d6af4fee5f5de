// The references for reading a file into the page, each timed on its own clock inside its
// process, from opening the file to the last byte read, as the page times open_file:
//   bench_fresh_read FILE         the whole file into a freshly allocated buffer of its size, as
//                                 the web process does with an answer's bytes: every page of the
//                                 buffer is touched for the first time
//   bench_fresh_read --cat FILE   through one 128 KiB buffer used again and again, as cat reads
// Prints the bytes read, a sum that keeps the reads from being dropped, and the milliseconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  const bool cat = argc == 3 && std::strcmp(argv[1], "--cat") == 0;
  if (argc != 2 && !cat) {
    std::fprintf(stderr, "usage: bench_fresh_read [--cat] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  const auto start = std::chrono::steady_clock::now();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(path);
    return 1;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  constexpr std::size_t cat_buffer = 128 * 1024;
  // Not zeroed: untouched until read fills it.
  std::unique_ptr<char[]> buffer(new char[cat ? cat_buffer : size]);
  std::size_t done = 0;
  unsigned sum = 0;
  while (done < size) {
    ssize_t n = cat ? read(fd, buffer.get(), cat_buffer) : read(fd, buffer.get() + done, size - done);
    if (n <= 0) {
      std::perror("read");
      return 1;
    }
    if (cat) sum += static_cast<unsigned char>(buffer[0]);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!cat)
    for (std::size_t i = 0; i < size; i += 4096) sum += static_cast<unsigned char>(buffer[i]);
  std::printf("%zu %u %.3f\n", done, sum, ms);
  return 0;
}
