// The reference for reading a file into the page: read the whole file into a freshly
// allocated buffer of its size, as the web process does with an answer's bytes. Unlike cat,
// which reuses one small buffer, every page of the buffer is touched for the first time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_fresh_read FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  std::unique_ptr<char[]> buffer(new char[size]);  // not zeroed: untouched until read fills it
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer.get() + done, size - done);
    if (n <= 0) {
      std::perror("read");
      return 1;
    }
    done += static_cast<std::size_t>(n);
  }
  // Keeps the buffer observable, so the reads cannot be dropped.
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; i += 4096) sum += static_cast<unsigned char>(buffer[i]);
  std::printf("%zu %u\n", done, sum);
  return 0;
}
