#include "platform/fault_signals.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/threads.h"

namespace platform {

namespace {

// SIGABRT and SIGTRAP too: a library that gives up (abort(), GLib's g_error when it cannot get a
// descriptor) ends the process as surely as a fault, and deserves the same report. A panic's
// own abort is told apart by the host's handler, which then writes nothing more.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t alt_stack_bytes = 64 * 1024;

std::atomic<FaultHandler> g_handler{nullptr};
std::atomic<bool> g_installed{false};
std::atomic<pid_t> g_faulting_thread{0};

struct AltStack {
  void* base = nullptr;
  ~AltStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, alt_stack_bytes);
  }
};
thread_local AltStack t_alt_stack;
// The lowest address of this thread's own stack, for telling a stack overflow from other faults.
thread_local std::uintptr_t t_stack_low = 0;

void note_stack_low() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) t_stack_low = reinterpret_cast<std::uintptr_t>(base);
  pthread_attr_destroy(&attr);
}

// A fault just below the stack's end (in its guard pages) is the stack running over.
bool is_stack_overflow(int sig, const siginfo_t* info) {
  if (sig != SIGSEGV || !info || t_stack_low == 0) return false;
  auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  constexpr std::uintptr_t reach = 1024 * 1024;
  return at < t_stack_low + 4096 && at + reach >= t_stack_low;
}

void copy_cut(char* out, std::size_t size, const char* text) {
  std::size_t n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

void end_with_default(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Pending until the handler returns; a real fault would also fault again on return.
  raise(sig);
}

void on_fault(int sig, siginfo_t* info, void* context) {
  pid_t self = gettid();
  pid_t first = 0;
  if (!g_faulting_thread.compare_exchange_strong(first, self)) {
    // A fault while reporting this one: give up at once. Another thread's fault waits, since
    // the first report ends the process anyway.
    if (first == self) return end_with_default(sig);
    for (;;) pause();
  }
  FaultInfo fault;
  fault.code = is_stack_overflow(sig, info) ? 0xC00000FD : fault_code(sig, info ? info->si_code : 0);
  std::uintptr_t pc = 0;
  if (context) pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  Dl_info dl{};
  if (pc && dladdr(reinterpret_cast<void*>(pc), &dl) && dl.dli_fname && dl.dli_fbase) {
    const char* slash = std::strrchr(dl.dli_fname, '/');
    copy_cut(fault.module, sizeof fault.module, slash ? slash + 1 : dl.dli_fname);
    fault.offset = pc - reinterpret_cast<std::uintptr_t>(dl.dli_fbase);
  } else {
    copy_cut(fault.module, sizeof fault.module, "?");
    fault.offset = pc;
  }
  thread_name_into(fault.thread, sizeof fault.thread);
  if (FaultHandler handler = g_handler.load()) handler(fault);
  end_with_default(sig);
}

}  // namespace

std::uint32_t fault_code(int sig, int si_code) {
  switch (sig) {
    case SIGSEGV: return 0xC0000005;  // access violation
    case SIGBUS: return 0xC0000006;   // in-page error: a mapped file shrank under us
    case SIGILL: return 0xC000001D;   // illegal instruction
    case SIGABRT: return 0xC0000409;  // an abort is reported as a fast fail
    case SIGTRAP: return 0x80000003;  // breakpoint
    case SIGFPE:
      switch (si_code) {
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        default: return 0xC0000094;  // integer divide by zero
      }
    default: return 0;
  }
}

void use_fault_stack_on_this_thread() {
  if (!g_installed.load() || t_alt_stack.base) return;
  note_stack_low();
  void* base = mmap(nullptr, alt_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = base;
  ss.ss_size = alt_stack_bytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, alt_stack_bytes);
    return;
  }
  t_alt_stack.base = base;
}

bool install_fault_handlers(FaultHandler handler) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  g_handler.store(handler);
  // Resolve the loader's lookup now: the first dladdr must not have to load anything.
  Dl_info dl{};
  dladdr(reinterpret_cast<void*>(&on_fault), &dl);
  use_fault_stack_on_this_thread();
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : fault_signals) sigaction(sig, &sa, nullptr);
  return true;
}

}  // namespace platform
