#pragma once
// A run of bytes that can cross into the web view's process without a copy in this process:
// large buffers live in a memory file that is filled by the kernel and handed over sealed;
// small ones live on the heap.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

struct SysError;

// Thrown where a descriptor is needed and none can be had: the process, or the system, has as
// many files open as it may.
class DescriptorsExhausted : public std::runtime_error {
 public:
  DescriptorsExhausted() : std::runtime_error("too many files are open.") {}
};

// Thrown where bytes that another process was still writing are needed whole, and the writer
// stopped short or fell silent.
class BytesCutShort : public std::runtime_error {
 public:
  BytesCutShort() : std::runtime_error("the page's bytes did not all arrive.") {}
};

class BytesPool;

class Bytes {
 public:
  // Buffers of at least this size are backed by a memory file.
  static constexpr std::size_t shared_threshold = 256 * 1024;

  Bytes() = default;
  // Room for `capacity` bytes; size() starts at 0. Throws std::bad_alloc when the memory
  // cannot be had, DescriptorsExhausted when a large buffer's memory file cannot.
  static Bytes with_capacity(std::size_t capacity);
  static Bytes copy_of(std::span<const std::uint8_t> data);
  static Bytes copy_of(std::string_view text);
  // Takes a memory file received from another process. It must be sealed against shrinking and
  // writing and hold at least `size` bytes; otherwise the answer is empty and `ok` false.
  static Bytes adopt_sealed(int fd, std::size_t size, bool* ok);
  // Takes a memory file that another process is still filling with `size` bytes, in order from
  // its start, and the socket on which it tells how many are there so far (an unsigned 64-bit
  // count after each stretch); it closes the socket when it is done, and they are whole once it
  // has told of all of them. Nothing maps the file while it can change:
  // the first use of the bytes as a whole waits until they have all arrived and seals the file
  // (throwing BytesCutShort when they never do); until then they can be copied by the kernel as
  // they come (arrived()).
  // A writer silent for `silence_ms` counts as stopped.
  static constexpr int arriving_silence_ms = 60'000;
  static Bytes adopt_arriving(int fd, int progress, std::size_t size, int silence_ms = arriving_silence_ms);

  // The bytes; a memory file is mapped on first use.
  const std::uint8_t* data() const;
  std::uint8_t* data();
  std::size_t size() const { return size_; }
  std::size_t capacity() const;
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }

  // Writable room past the current size; call commit() with how much was filled.
  std::uint8_t* tail();
  void commit(std::size_t n) { size_ += n; }
  void resize(std::size_t n);  // n <= capacity()
  void append(std::span<const std::uint8_t> more);
  // Appends up to `n` bytes read from `fd` at `offset` (fewer at the end of the file), without
  // passing them through this process's memory when the buffer is a memory file. Answers the
  // count, or -1 with errno set.
  long long append_from(int fd, std::uint64_t offset, std::size_t n);

  // The memory file behind a shared buffer, or -1. seal() fixes its size at size() and forbids
  // further writes; the buffer stays readable.
  int fd() const;
  bool seal();

  // A memory file taken from a BytesPool: it goes back to the pool when the last copy lets go,
  // and its owner fills it again then, so it is never sealed. Whoever hands one to another
  // process keeps a copy until that process has read it. The other process can read the file
  // but not write, shrink or grow it.
  bool refillable() const;

  // Bytes that are still arriving (see adopt_arriving): the memory file they arrive in, or -1
  // once they have all arrived and been sealed, or when they never were arriving.
  int arriving_fd() const;
  // Waits until more than `have` bytes have arrived, or all of them, and answers how many are
  // there; nothing, with EPIPE, when the writer stopped short, or with ETIMEDOUT when it fell
  // silent.
  std::optional<std::size_t> arrived(std::size_t have, struct SysError* err) const;
  // Lets go of this copy before the writer may fill its memory file again (once the call has its
  // reply): bytes still held by another copy are first read whole and sealed, which keeps the
  // writer away from them.
  void let_go_of_arriving();

 private:
  struct Store;
  std::uint8_t* base() const;
  // The whole of arriving bytes, sealed; throws BytesCutShort when they never all arrive.
  void settle() const;
  std::shared_ptr<Store> store_;
  std::size_t size_ = 0;
  friend class BytesPool;
};

// Memory files of one size, kept to be filled again: the first touch of a new memory file's
// pages costs more than the filling. A buffer taken from the pool comes back when its last copy
// lets go (see Bytes::refillable()); at most `keep` wait, and only of the size last asked for.
class BytesPool : public std::enable_shared_from_this<BytesPool> {
 public:
  static std::shared_ptr<BytesPool> make(std::size_t keep);
  ~BytesPool();
  // A waiting buffer of exactly `capacity` bytes, or a new one; size() starts at 0. Below
  // shared_threshold a plain buffer. Throws as Bytes::with_capacity does.
  Bytes take(std::size_t capacity);
  std::size_t waiting() const;

 private:
  explicit BytesPool(std::size_t keep);
  void give_back(Bytes::Store* store);
  struct Waiting;
  std::unique_ptr<Waiting> waiting_;
  std::size_t keep_;
};

}  // namespace platform
