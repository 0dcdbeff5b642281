#include "nubo/segy/mapping_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

namespace nubo::segy::detail {
namespace {

struct Guard {
  GuardedRange range;
  bool active = false;
};

thread_local Guard t_guard;

// Written once, before our handler can run.
struct sigaction g_before {};

void pass_on(int sig, siginfo_t* info, void* context) {
  if (g_before.sa_flags & SA_SIGINFO) {
    g_before.sa_sigaction(sig, info, context);
    return;
  }
  if (g_before.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, not a fault: ignored as before
  if (g_before.sa_handler == SIG_DFL || g_before.sa_handler == SIG_IGN) {
    // The process ends as it would have without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
    return;
  }
  g_before.sa_handler(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  Guard& g = t_guard;
  const auto* at = static_cast<const std::byte*>(info->si_addr);
  if (g.active && info->si_code > 0 && at >= g.range.begin && at < g.range.end) {
    g.active = false;
    // Whoever called us may have blocked more than SIGBUS for the handler
    // (ThreadSanitizer blocks every signal).
    if (context) {
      g.range.mask = static_cast<const ucontext_t*>(context)->uc_sigmask;
    } else {
      ::pthread_sigmask(SIG_SETMASK, nullptr, &g.range.mask);
      sigdelset(&g.range.mask, sig);
    }
    siglongjmp(g.range.jump, 1);
  }
  pass_on(sig, info, context);
}

bool install() {
  struct sigaction before {};
  if (::sigaction(SIGBUS, nullptr, &before) != 0) return false;
  g_before = before;
  struct sigaction ours {};
  ours.sa_sigaction = on_sigbus;
  sigemptyset(&ours.sa_mask);
  // NODEFER: a fault passed on to the default action while the handler runs
  // must not wait blocked. ONSTACK: a thread that set up an alternate stack
  // for faults keeps using it.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  return ::sigaction(SIGBUS, &ours, nullptr) == 0;
}

}  // namespace

bool guard_ready() noexcept {
  static const bool installed = install();
  return installed;
}

GuardedRange* guard_enter(const std::byte* begin, const std::byte* end) noexcept {
  (void)guard_ready();
  Guard& g = t_guard;
  g.range.begin = begin;
  g.range.end = end;
  // The handler runs on this thread between any two of its instructions.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g.active = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return &g.range;
}

std::uint64_t page_size() noexcept {
  static const std::uint64_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{4096};
  }();
  return size;
}

bool file_reaches(int fd, std::uint64_t end) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= end;
}

void guard_after_jump() noexcept { ::pthread_sigmask(SIG_SETMASK, &t_guard.range.mask, nullptr); }

void guard_leave() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard.active = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace nubo::segy::detail
