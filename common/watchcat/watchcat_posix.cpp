// Linux: the stacks of the Go threads are taken by the threads themselves,
// each in a handler of a real-time signal sent to it alone; memory figures
// come from the allocator (mallinfo2) and from /proc/self/status.
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/errs/stack.h"
#include "common/sync/sync.h"
#include "common/watchcat/watchcat_sys.h"

namespace kelvo::common::watchcat::sys {

namespace {

constexpr int kMaxFrames = 64;
// How long the collector waits for all threads together to answer. A thread
// that blocks the signal, or is stuck where a sanitizer holds signals back,
// is reported without a stack.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(500);

// One thread's answer. The handler fills it and then sets done; nothing else
// touches it until the collector has seen done.
struct Capture {
  void* pcs[kMaxFrames];
  int n = 0;
  std::uintptr_t interrupted = 0;  // the instruction the signal interrupted, when known
  pid_t tid = 0;
  std::atomic<bool> armed{false};  // set (release) by the collector before it signals
  std::atomic<bool> done{false};   // set (release) by the handler when it is finished
};

int stackSignal() { return SIGRTMIN + 5; }

std::uintptr_t interruptedPC(void* uc) {
  [[maybe_unused]] const auto* ctx = static_cast<const ucontext_t*>(uc);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(ctx->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Async-signal-safe: no allocation, no locks. backtrace() is safe here once
// the unwinder is loaded (install() does that), and errno is kept for the
// interrupted code. Only signals queued by this process with a capture
// attached are answered.
void onStackSignal(int, siginfo_t* info, void* uc) {
  const int saved = errno;
  if (info && info->si_code == SI_QUEUE && info->si_pid == ::getpid() && info->si_value.sival_ptr) {
    auto* c = static_cast<Capture*>(info->si_value.sival_ptr);
    // Pairs with the collector's release: the capture is fully made before
    // the handler writes into it.
    if (!c->armed.load(std::memory_order_acquire)) {
      errno = saved;
      return;
    }
    c->tid = ::gettid();
    c->interrupted = uc ? interruptedPC(uc) : 0;
    c->n = ::backtrace(c->pcs, kMaxFrames);
    c->done.store(true, std::memory_order_release);
  }
  errno = saved;
}

bool install() {
  static const bool ok = [] {
    // The first backtrace() loads the unwinder library and allocates: done
    // here, never inside the handler.
    void* prime[4];
    ::backtrace(prime, 4);
    struct sigaction sa{};
    sa.sa_sigaction = onStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(stackSignal(), &sa, nullptr) == 0;
  }();
  return ok;
}

// Captures whose thread did not answer in time: its handler may still write
// into one later, so they are never freed.
std::vector<std::unique_ptr<Capture>>& abandoned() {
  static auto* v = new std::vector<std::unique_ptr<Capture>>();
  return *v;
}

std::string hex(std::uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(v));
  return buf;
}

// The frames from start on; the first is the exact interrupted instruction
// when exact is set, every other one a return address (looked up one byte
// back, inside the call).
void appendFrames(std::string& out, void* const* pcs, int n, int start, bool exact) {
  for (int i = start; i < n; ++i) {
    const auto pc = reinterpret_cast<std::uintptr_t>(pcs[i]);
    const std::uintptr_t at = i == start && exact ? pc : pc - 1;
    for (const errs::stack::Frame& f : errs::stack::Symbolize(at)) {
      out += f.function.empty() ? "??" : f.function;
      out += "\n\t";
      out += f.file.empty() ? hex(pc) : f.file + ":" + std::to_string(f.line);
      out += '\n';
    }
  }
}

}  // namespace

std::string AllStacks() {
  // One collection at a time; it also guards the symbol state.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const bool signals = install();

  void* own[kMaxFrames];
  const int nOwn = ::backtrace(own, kMaxFrames);
  std::uint64_t ownID = 0;

  struct Asked {
    sync::GoThread thread;
    std::unique_ptr<Capture> capture;
    bool sent = false;
  };
  std::vector<Asked> asked;
  // The registry stays locked until every thread answered (or the time is
  // up): a listed thread cannot end, so its pthread_t stays valid for the
  // signal and it cannot leave with the signal still pending.
  sync::VisitGoThreads([&](std::span<const sync::GoThread> threads) {
    const pthread_t self = ::pthread_self();
    asked.reserve(threads.size());
    for (const auto& t : threads) {
      const auto pt = static_cast<pthread_t>(t.native);
      if (::pthread_equal(pt, self)) {
        ownID = t.id;
        continue;
      }
      Asked& a = asked.emplace_back(Asked{t, std::make_unique<Capture>(), false});
      if (signals) {
        sigval v{};
        v.sival_ptr = a.capture.get();
        a.capture->armed.store(true, std::memory_order_release);
        a.sent = ::pthread_sigqueue(pt, stackSignal(), v) == 0;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    for (const Asked& a : asked) {
      while (a.sent && !a.capture->done.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  });

  // Symbolised outside the signal handlers and outside the registry.
  std::string out = "thread " + std::to_string(::gettid());
  if (ownID) out += " [go " + std::to_string(ownID) + "]";
  out += " (collecting):\n";
  appendFrames(out, own, nOwn, 1, false);
  for (Asked& a : asked) {
    out += '\n';
    const Capture& c = *a.capture;
    if (!a.sent || !c.done.load(std::memory_order_acquire)) {
      out += "thread ? [go " + std::to_string(a.thread.id) + "]: no stack (the thread did not answer)\n";
      // Its handler may still run and write into the capture.
      if (a.sent) abandoned().push_back(std::move(a.capture));
      continue;
    }
    out += "thread " + std::to_string(c.tid) + " [go " + std::to_string(a.thread.id) + "]:\n";
    // The frames before the interrupted instruction are the handler's own.
    int start = 0;
    for (int i = 0; c.interrupted && i < c.n; ++i) {
      if (reinterpret_cast<std::uintptr_t>(c.pcs[i]) == c.interrupted) {
        start = i;
        break;
      }
    }
    appendFrames(out, c.pcs, c.n, start, start > 0);
  }
  return out;
}

MemStats ReadMemStats() {
  MemStats m;
  const struct mallinfo2 mi = ::mallinfo2();
  // Bytes in chunks handed out: from the arenas and mapped on their own.
  m.alloc = mi.uordblks + mi.hblkhd;
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kb = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> kb) m.sys = kb * 1024;
    if (key == "VmStk:" && status >> kb) m.stackInUse = kb * 1024;
  }
  return m;
}

}  // namespace kelvo::common::watchcat::sys
