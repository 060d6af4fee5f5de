#include "platform/loaded_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/process.h"

namespace platform {

namespace {

// A memory file holding `image`, sealed so that neither this process nor anyone it hands the
// descriptor to can change, grow or shrink it; an empty descriptor with `error` set otherwise.
OwnedFd sealed_copy(const char* name, std::span<const std::uint8_t> image, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return OwnedFd();
  };
  OwnedFd fd(claim_descriptor(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (fd.get() < 0) return fail("memfd_create");
  for (std::size_t done = 0; done < image.size();) {
    ssize_t n = write(fd.get(), image.data() + done, std::min<std::size_t>(image.size() - done, 1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail("F_ADD_SEALS");
  return fd;
}

}  // namespace

void* load_library_image(const char* name, std::span<const std::uint8_t> image, std::string* error) {
  static std::mutex mu;
  static std::vector<OwnedFd>* kept = new std::vector<OwnedFd>;  // for the whole run
  OwnedFd fd = sealed_copy(name, image, error);
  if (fd.get() < 0) return nullptr;
  std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* text = dlerror();
    if (error) *error = text ? text : "";
    return nullptr;
  }
  std::lock_guard lock(mu);
  kept->push_back(std::move(fd));
  return module;
}

void* library_symbol(void* module, const char* name) {
  dlerror();
  return dlsym(module, name);
}

void unload_library(void* module) {
  if (module) dlclose(module);
}

}  // namespace platform
