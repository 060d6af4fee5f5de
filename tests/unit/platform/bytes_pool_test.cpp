// Memory files kept to be filled again: a buffer comes back when its last copy lets go, only of
// the size last asked for and no more than the pool keeps; whoever is given its descriptor can
// read it but never write, shrink or grow it, while its owner fills it again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace platform {
namespace {

constexpr std::size_t big = Bytes::shared_threshold + 4096;

ino_t inode(const Bytes& b) {
  struct stat st {};
  EXPECT_EQ(fstat(b.fd(), &st), 0);
  return st.st_ino;
}

Bytes filled(BytesPool& pool, std::size_t size, char with) {
  Bytes b = pool.take(size);
  std::memset(b.tail(), with, size);
  b.commit(size);
  return b;
}

TEST(BytesPool, ABufferLetGoOfComesBackOnlyOfTheSizeAskedForAndNoMoreThanKept) {
  auto pool = BytesPool::make(2);
  ino_t first;
  {
    Bytes a = filled(*pool, big, 'a');
    EXPECT_TRUE(a.refillable());
    first = inode(a);
    Bytes copy = a;
    a = Bytes();
    EXPECT_EQ(pool->waiting(), 0u) << "a copy still holds it";
    Bytes b = pool->take(big);
    EXPECT_NE(inode(b), first) << "a buffer still held is not given out again";
  }
  EXPECT_EQ(pool->waiting(), 2u);
  {
    std::vector<Bytes> out;
    for (int i = 0; i < 3; ++i) out.push_back(pool->take(big));
  }
  EXPECT_EQ(pool->waiting(), 2u) << "the third one back ends";

  Bytes again = pool->take(big);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.capacity(), big);
  again = Bytes();
  Bytes other = pool->take(2 * big);
  EXPECT_EQ(pool->waiting(), 0u) << "buffers of another size are not kept";
  other = Bytes();
  EXPECT_EQ(pool->waiting(), 1u);
  other = pool->take(2 * big);
  EXPECT_EQ(pool->waiting(), 0u);

  Bytes small = pool->take(1000);
  EXPECT_FALSE(small.refillable());
  EXPECT_LT(small.fd(), 0) << "below the threshold a plain buffer";
}

TEST(BytesPool, ABufferOutlivesItsPool) {
  Bytes kept;
  {
    auto pool = BytesPool::make(2);
    kept = filled(*pool, big, 'k');
  }
  EXPECT_EQ(kept.span()[big - 1], 'k');
}

// The other process is played by a descriptor of its own, opened as it would get it.
TEST(BytesPool, WhoeverIsGivenTheFileReadsItAndCannotChangeItWhileItsOwnerFillsItAgain) {
  auto pool = BytesPool::make(2);
  Bytes b = filled(*pool, big, 'x');
  EXPECT_FALSE(b.seal()) << "a buffer to fill again is never sealed";
  int other = open(("/proc/self/fd/" + std::to_string(b.fd())).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  char got = 0;
  ASSERT_EQ(pread(other, &got, 1, big - 1), 1);
  EXPECT_EQ(got, 'x');

  struct Change {
    const char* what;
    bool (*attempt)(int fd);
  };
  const Change changes[] = {
      {"write", [](int fd) { return pwrite(fd, "y", 1, 0) == 1; }},
      {"shrink", [](int fd) { return ftruncate(fd, 4096) == 0; }},
      {"grow", [](int fd) { return ftruncate(fd, 2 * big) == 0; }},
      {"map for writing",
       [](int fd) {
         void* p = mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (p == MAP_FAILED) return false;
         munmap(p, big);
         return true;
       }},
      {"seal it against its owner", [](int fd) { return fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0; }},
  };
  for (const Change& c : changes) EXPECT_FALSE(c.attempt(other)) << c.what;
  struct stat st {};
  ASSERT_EQ(fstat(other, &st), 0);
  EXPECT_EQ(std::size_t(st.st_size), big);

  // The owner fills it again in place.
  const ino_t before = inode(b);
  b = Bytes();
  b = filled(*pool, big, 'z');
  EXPECT_EQ(inode(b), before);
  ASSERT_EQ(pread(other, &got, 1, 0), 1);
  EXPECT_EQ(got, 'z');
  close(other);
}

}  // namespace
}  // namespace platform
