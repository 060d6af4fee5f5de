#include "platform/threads.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/fault_signals.h"
#include "platform/process.h"

namespace platform {

namespace {
// Whether this thread was named on purpose (1), started unnamed on purpose (2), or neither (0):
// a thread inherits its creator's name, so the name alone cannot tell.
thread_local int t_named = 0;

void copy_cut(char* out, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}
}  // namespace

void name_this_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
  t_named = 1;
}

void thread_name_into(char* out, std::size_t size) {
  if (gettid() == getpid()) return copy_cut(out, size, "main");
  if (t_named == 2) return copy_cut(out, size, "unnamed");
  char name[17] = {};
  if (prctl(PR_GET_NAME, name) != 0) return copy_cut(out, size, "unnamed");
  // Threads that the toolkit or a library named keep their names; one that merely inherited
  // the program's name was never named.
  if (t_named == 0 && std::strcmp(name, process_name()) == 0) return copy_cut(out, size, "unnamed");
  copy_cut(out, size, name);
}

std::string thread_name() {
  char buf[32];
  thread_name_into(buf, sizeof buf);
  return buf;
}

namespace {
struct Job {
  std::function<void()> body;
};
void* run_job(void* p) {
  use_fault_stack_on_this_thread();
  static_cast<Job*>(p)->body();
  return nullptr;
}
}  // namespace

bool run_on_big_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  Job job{body};
  pthread_t t;
  int rc = pthread_create(&t, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

void spawn_detached(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    if (!name.empty()) name_this_thread(name);
    else t_named = 2;
    use_fault_stack_on_this_thread();
    body();
  }).detach();
}

}  // namespace platform
