#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {
char g_process_name[17] = {};

// Read before main runs, while the first thread still carries the program's name.
struct ReadProcessName {
  ReadProcessName() {
    int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, g_process_name, sizeof g_process_name - 1);
    close(fd);
    if (n <= 0) return;
    if (g_process_name[n - 1] == '\n') --n;
    g_process_name[n] = '\0';
  }
} read_process_name;
}  // namespace

long process_id() { return static_cast<long>(getpid()); }
unsigned effective_user_id() { return static_cast<unsigned>(geteuid()); }
const char* process_name() { return g_process_name; }

}  // namespace platform
