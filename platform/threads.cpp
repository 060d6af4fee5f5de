#include "platform/threads.h"

#include <pthread.h>

#include <thread>

namespace platform {

void name_this_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {
struct Job {
  std::function<void()> body;
};
void* run_job(void* p) {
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
    body();
  }).detach();
}

}  // namespace platform
