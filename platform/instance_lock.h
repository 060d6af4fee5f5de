#pragma once
// The instance lock: an exclusive flock on a file in the user's runtime folder. The system lets
// go of it when the process ends, however it ends.
#include <memory>
#include <string>

namespace platform {

class InstanceLock {
 public:
  // Takes the lock; null when another process holds it or the file cannot be opened.
  static std::unique_ptr<InstanceLock> take(const std::string& path);
  ~InstanceLock();  // releases it
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
