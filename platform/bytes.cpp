#include "platform/bytes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace platform {

struct Bytes::Store {
  std::vector<std::uint8_t> heap;
  int fd = -1;                    // memory file, or -1 for the heap
  std::size_t file_capacity = 0;  // its length while writable
  std::uint8_t* map = nullptr;
  std::size_t map_size = 0;
  bool writable = true;
  bool refillable = false;  // from a BytesPool: mapped for writing at its making, never sealed

  // Bytes that another process is still writing: its socket, how many it has told of, and
  // whether it has closed. -1 once they have all arrived, or when they never were arriving.
  std::mutex arriving_mu;
  int progress = -1;
  std::size_t told = 0;
  bool done = false;
  int silence_ms = 0;
  unsigned char partial[8] = {};  // a count that came in pieces
  std::size_t partial_size = 0;

  ~Store() {
    if (map) munmap(map, map_size);
    if (fd >= 0) close(fd);
    if (progress >= 0) close(progress);
  }

  // Maps the memory file on first use: writable until sealed, read-only after.
  std::uint8_t* mapped(std::size_t size) {
    if (map || fd < 0) return map;
    std::size_t n = writable ? file_capacity : size;
    if (n == 0) return nullptr;
    void* p = mmap(nullptr, n, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map = static_cast<std::uint8_t*>(p);
    map_size = n;
    return map;
  }
};

Bytes Bytes::with_capacity(std::size_t capacity) {
  Bytes b;
  b.store_ = std::make_shared<Store>();
  if (capacity < shared_threshold) {
    b.store_->heap.resize(std::max<std::size_t>(capacity, 1));
    return b;
  }
  int fd = claim_descriptor(memfd_create("vorn-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) throw DescriptorsExhausted();
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(capacity)) != 0) {
    if (fd >= 0) close(fd);
    throw std::bad_alloc();
  }
  b.store_->fd = fd;
  b.store_->file_capacity = capacity;
  return b;
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
  Bytes b = with_capacity(data.size());
  b.append(data);
  return b;
}

Bytes Bytes::copy_of(std::string_view text) {
  return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::adopt_sealed(int fd, std::size_t size, bool* ok) {
  *ok = false;
  int seals = fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || !(seals & F_SEAL_WRITE) || fstat(fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < size) {
    close(fd);
    return Bytes();
  }
  Bytes b;
  b.store_ = std::make_shared<Store>();
  b.store_->fd = fd;
  b.store_->writable = false;
  b.size_ = size;
  *ok = true;
  return b;
}

Bytes Bytes::adopt_arriving(int fd, int progress, std::size_t size, int silence_ms) {
  Bytes b;
  b.store_ = std::make_shared<Store>();
  b.store_->fd = fd;
  b.store_->progress = progress;
  b.store_->silence_ms = silence_ms;
  b.store_->writable = false;
  b.size_ = size;
  return b;
}

namespace {

// Reads what the writer has told so far, waiting up to `wait_ms` for something new; false on a
// failure of the socket itself.
bool hear(int progress, std::size_t& told, bool& done, unsigned char* partial, std::size_t& partial_size,
          int wait_ms) {
  pollfd p{progress, POLLIN, 0};
  int ready = poll(&p, 1, wait_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  unsigned char buf[512];
  ssize_t n = recv(progress, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) {
    done = true;
    return true;
  }
  for (ssize_t i = 0; i < n; ++i) {
    partial[partial_size++] = buf[i];
    if (partial_size < 8) continue;
    std::uint64_t count = 0;
    std::memcpy(&count, partial, 8);
    partial_size = 0;
    if (count > told) told = static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX));
  }
  return true;
}

}  // namespace

void Bytes::let_go_of_arriving() {
  if (!store_) return;
  bool arriving;
  {
    std::lock_guard lock(store_->arriving_mu);
    arriving = store_->progress >= 0;
  }
  // Someone else still holds them: they are read whole and sealed now, before the writer may
  // take its memory file back, and stay as they are for as long as they are held.
  if (arriving && store_.use_count() > 1) {
    try {
      settle();
    } catch (const BytesCutShort&) {
    }
  }
  store_.reset();
  size_ = 0;
}

int Bytes::arriving_fd() const {
  if (!store_) return -1;
  std::lock_guard lock(store_->arriving_mu);
  return store_->progress >= 0 ? store_->fd : -1;
}

std::optional<std::size_t> Bytes::arrived(std::size_t have, SysError* err) const {
  auto fail = [&](int code) -> std::optional<std::size_t> {
    if (err) err->code = code;
    return std::nullopt;
  };
  if (!store_) return size_;
  Store& s = *store_;
  std::lock_guard lock(s.arriving_mu);
  if (s.progress < 0) return size_;
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    if (s.told > size_) return fail(EPIPE);  // more than it announced
    // Whole once it has told of every byte; a file it fills again may hold more from before.
    if (s.done) return s.told == size_ ? std::optional<std::size_t>(size_) : fail(EPIPE);
    if (s.told > have || s.told == size_) return s.told;
    std::size_t before = s.told;
    if (!hear(s.progress, s.told, s.done, s.partial, s.partial_size, std::min(s.silence_ms, 100))) return fail(EPIPE);
    auto now = std::chrono::steady_clock::now();
    if (s.told != before || s.done) quiet_since = now;
    else if (now - quiet_since > std::chrono::milliseconds(s.silence_ms)) return fail(ETIMEDOUT);
  }
}

void Bytes::settle() const {
  if (!store_) return;
  {
    std::lock_guard lock(store_->arriving_mu);
    if (store_->progress < 0) return;
  }
  for (std::size_t have = 0; have < size_;) {
    auto got = arrived(have, nullptr);
    if (!got) throw BytesCutShort();
    have = *got;
  }
  Store& s = *store_;
  std::lock_guard lock(s.arriving_mu);
  // Sealed, nothing can change them any more, and they may be mapped like any other.
  struct stat st {};
  int seals = fcntl(s.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0
                  ? fcntl(s.fd, F_GET_SEALS)
                  : -1;
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || !(seals & F_SEAL_WRITE) || fstat(s.fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < size_)
    throw BytesCutShort();
  close(s.progress);
  s.progress = -1;
}

std::uint8_t* Bytes::base() const {
  if (!store_) return nullptr;
  settle();
  if (store_->fd < 0) return store_->heap.data();
  return store_->mapped(size_);
}

const std::uint8_t* Bytes::data() const { return size_ ? base() : nullptr; }
std::uint8_t* Bytes::data() { return size_ ? base() : nullptr; }

std::size_t Bytes::capacity() const {
  if (!store_ || !store_->writable) return size_;
  return store_->fd >= 0 ? store_->file_capacity : store_->heap.size();
}

std::uint8_t* Bytes::tail() {
  if (!store_ || !store_->writable) throw std::logic_error("Bytes::tail on a sealed buffer");
  return base() + size_;
}

void Bytes::resize(std::size_t n) {
  if (n > capacity()) throw std::length_error("Bytes::resize past capacity");
  size_ = n;
}

void Bytes::append(std::span<const std::uint8_t> more) {
  if (more.empty()) return;
  if (!store_ || !store_->writable || size_ + more.size() > capacity()) {
    // Grow by doubling; rare, the readers reserve what they need up front.
    Bytes bigger = with_capacity(std::max(size_ + more.size(), 2 * capacity()));
    if (size_) bigger.append(span());
    *this = std::move(bigger);
  }
  if (store_->fd >= 0 && !store_->map) {
    std::size_t done = 0;
    while (done < more.size()) {
      ssize_t n = pwrite(store_->fd, more.data() + done, more.size() - done, static_cast<off_t>(size_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::bad_alloc();
      done += static_cast<std::size_t>(n);
    }
  } else {
    std::memcpy(base() + size_, more.data(), more.size());
  }
  size_ += more.size();
}

long long Bytes::append_from(int fd, std::uint64_t offset, std::size_t n) {
  if (!store_ || !store_->writable || size_ + n > capacity()) {
    errno = EINVAL;
    return -1;
  }
  std::size_t done = 0;
  if (store_->fd >= 0 && lseek(store_->fd, static_cast<off_t>(size_), SEEK_SET) >= 0) {
    // The kernel copies from the file's cache into the memory file's pages.
    while (done < n) {
      off_t off = static_cast<off_t>(offset + done);
      ssize_t got = sendfile(store_->fd, fd, &off, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) break;  // not for this file
      if (got < 0) return -1;
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (done > 0 || n == 0) {
      size_ += done;
      return static_cast<long long>(done);
    }
  }
  std::uint8_t* out = tail();
  while (done < n) {
    ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  size_ += done;
  return static_cast<long long>(done);
}

int Bytes::fd() const {
  settle();
  return store_ ? store_->fd : -1;
}

bool Bytes::refillable() const { return store_ && store_->refillable; }

bool Bytes::seal() {
  if (!store_ || store_->fd < 0 || store_->refillable) return false;
  settle();
  if (!store_->writable) return true;
  // A write seal needs every writable mapping gone (a shared mapping of a writable descriptor
  // counts even when it is read-only); the next data() maps the pages again for reading.
  Store& s = *store_;
  if (s.map) munmap(s.map, s.map_size);
  s.map = nullptr;
  s.map_size = 0;
  s.writable = false;
  return ftruncate(s.fd, static_cast<off_t>(size_)) == 0 &&
         fcntl(s.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}

// ---- a pool of memory files ------------------------------------------------------------------

struct BytesPool::Waiting {
  std::mutex mu;
  std::size_t capacity = 0;
  std::vector<std::unique_ptr<Bytes::Store>> stores;
};

std::shared_ptr<BytesPool> BytesPool::make(std::size_t keep) {
  std::shared_ptr<BytesPool> pool(new BytesPool(keep));
  pool->waiting_ = std::make_unique<Waiting>();
  pool->waiting_->stores.reserve(keep);  // a buffer coming back never needs memory
  return pool;
}

BytesPool::BytesPool(std::size_t keep) : keep_(keep) {}
BytesPool::~BytesPool() = default;

std::size_t BytesPool::waiting() const {
  std::lock_guard lock(waiting_->mu);
  return waiting_->stores.size();
}

Bytes BytesPool::take(std::size_t capacity) {
  if (capacity < Bytes::shared_threshold) return Bytes::with_capacity(capacity);
  std::unique_ptr<Bytes::Store> store;
  {
    std::lock_guard lock(waiting_->mu);
    if (waiting_->capacity != capacity) {
      waiting_->stores.clear();
      waiting_->capacity = capacity;
    }
    if (!waiting_->stores.empty()) {
      store = std::move(waiting_->stores.back());
      waiting_->stores.pop_back();
    }
  }
  if (!store) {
    Bytes made = Bytes::with_capacity(capacity);
    store = std::make_unique<Bytes::Store>();
    std::swap(store->fd, made.store_->fd);
    store->file_capacity = capacity;
    // Mapped for writing before the seals: a mapping made now stays writable, while no one
    // given the descriptor can write, shrink or grow the file.
    store->mapped(0);
    if (fcntl(store->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0)
      throw std::bad_alloc();
    store->refillable = true;
  }
  Bytes b;
  std::weak_ptr<BytesPool> pool = weak_from_this();
  b.store_ = std::shared_ptr<Bytes::Store>(store.release(), [pool](Bytes::Store* s) {
    if (auto p = pool.lock()) p->give_back(s);
    else delete s;
  });
  return b;
}

void BytesPool::give_back(Bytes::Store* store) {
  std::unique_ptr<Bytes::Store> s(store);
  std::lock_guard lock(waiting_->mu);
  if (s->file_capacity == waiting_->capacity && waiting_->stores.size() < keep_)
    waiting_->stores.push_back(std::move(s));
}  // one too many, or of a size no longer asked for, ends here

}  // namespace platform
