// The reference for appending to a scratch file: the same pieces written into a new file from
// one buffer with write(2), as the plainest program would. The buffer is filled (so every page
// of it is touched) before the clock starts; the clock runs from opening the file to closing it.
// Prints the bytes written and the milliseconds. Neither side flushes to the disk.
//   bench_write_pieces FILE PIECE_MIB COUNT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_write_pieces FILE PIECE_MIB COUNT\n");
    return 2;
  }
  const std::size_t piece = static_cast<std::size_t>(std::atoi(argv[2])) << 20;
  const int count = std::atoi(argv[3]);
  if (piece == 0 || count < 1) return 2;
  // The page's piece: byte i is i * 7 + 3.
  std::vector<unsigned char> buffer(piece);
  for (std::size_t i = 0; i < piece; ++i) buffer[i] = static_cast<unsigned char>(i * 7 + 3);

  auto t0 = std::chrono::steady_clock::now();
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::size_t total = 0;
  for (int k = 0; k < count; ++k) {
    for (std::size_t done = 0; done < piece;) {
      ssize_t n = write(fd, buffer.data() + done, piece - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::perror("write");
        return 1;
      }
      done += static_cast<std::size_t>(n);
    }
    total += piece;
  }
  if (close(fd) != 0) {
    std::perror("close");
    return 1;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu %.3f\n", total, ms);
  return 0;
}
