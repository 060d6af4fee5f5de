#include "platform/threads.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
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

void run_parallel(std::size_t count, std::size_t workers, const std::string& name,
                  const std::function<void(std::size_t)>& job) {
  struct Shared {
    std::function<void(std::size_t)> job;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable all_done;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->job = job;
  shared->count = count;
  // Whoever runs takes the next call until none is left; the jobs' own data is touched only
  // inside `job`, which has returned for every i before the caller goes on.
  auto work = [shared] {
    for (std::size_t i; (i = shared->next.fetch_add(1)) < shared->count;) {
      try {
        shared->job(i);
      } catch (const std::exception&) {
      }
      std::lock_guard lock(shared->mu);
      if (++shared->done == shared->count) shared->all_done.notify_all();
    }
  };
  for (std::size_t started = 1; started < std::min(workers, count); ++started) {
    try {
      spawn_detached(name, work);
    } catch (const std::exception&) {
      break;
    }
  }
  work();
  std::unique_lock lock(shared->mu);
  shared->all_done.wait(lock, [&] { return shared->done == shared->count; });
}

}  // namespace platform
