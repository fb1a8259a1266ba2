// Stack capture on Linux.
//
// Return addresses are taken by walking the chain of frame pointers (the
// project is built with -fno-omit-frame-pointer): a handful of loads per
// frame, where the DWARF unwinder of the C++ runtime spends over a
// hundred nanoseconds per frame interpreting call-frame information. Frames
// of libraries built without frame pointers are skipped or end the walk;
// those are library frames that the stack text drops anyway. Every step is
// checked to stay inside the thread's own stack and to return into loaded
// code, so a broken chain ends the walk instead of reading stray memory.
//
// Names come from libbacktrace, which finds the executable through
// /proc/self/exe and reads the DWARF line tables of it and of the shared
// libraries it has loaded.
#include <dlfcn.h>
#include <pthread.h>

#include "common/errs/stack.h"
#include "common/errs/stack_sys.h"

namespace kelvo::common::errs::stack {

namespace {

// The bounds of the calling thread's stack, looked up once per thread.
struct StackBounds {
  std::uintptr_t lo = 0, hi = 0;
  bool known = false;
};

const StackBounds& threadStack() {
  thread_local StackBounds b;
  if (!b.known) {
    b.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        b.lo = reinterpret_cast<std::uintptr_t>(addr);
        b.hi = b.lo + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return b;
}

bool inLoadedObject(std::uintptr_t pc) {
  dl_find_object found;
  return _dl_find_object(reinterpret_cast<void*>(pc), &found) == 0;
}

}  // namespace

#if defined(__x86_64__) || defined(__aarch64__)
// A frame record on both: [fp] = the caller's frame pointer, [fp + 1] = the
// return address.
[[gnu::noinline]] std::size_t CaptureAddresses(std::uintptr_t* out, std::size_t max) {
  const StackBounds& stack = threadStack();
  if (stack.hi == 0) return 0;
  auto fp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::size_t n = 0;
  while (n < max) {
    if (fp < stack.lo || fp + 2 * sizeof(std::uintptr_t) > stack.hi || fp % sizeof(std::uintptr_t) != 0) break;
    const auto* record = reinterpret_cast<const std::uintptr_t*>(fp);
    const std::uintptr_t ret = record[1];
    const std::uintptr_t next = record[0];
    if (ret == 0 || !inLoadedObject(ret)) break;
    // The address inside the call instruction, so that its line is the call's.
    out[n++] = ret - 1;
    if (next <= fp) break;  // the chain always runs toward the stack's base
    fp = next;
  }
  return n;
}
#else
namespace {
struct Addresses {
  std::uintptr_t* out;
  std::size_t max;
  std::size_t n = 0;
};
int onPC(void* data, std::uintptr_t pc) {
  auto* a = static_cast<Addresses*>(data);
  a->out[a->n++] = pc;
  return a->n >= a->max ? 1 : 0;
}
}  // namespace

std::size_t CaptureAddresses(std::uintptr_t* out, std::size_t max) {
  backtrace_state* s = sys::State();
  if (!s || max == 0) return 0;
  Addresses a{out, max};
  backtrace_simple(s, 0, onPC, sys::OnError, &a);
  return a.n;
}
#endif

namespace sys {

void OnError(void*, const char*, int) {}

backtrace_state* State() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, OnError, nullptr);
  return s;
}

}  // namespace sys

}  // namespace kelvo::common::errs::stack
