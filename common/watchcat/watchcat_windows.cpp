// Windows: the stacks of the Go threads are walked while each is suspended
// for a moment (its context and the x64 unwind tables); memory figures come
// from the process heaps and the process memory counters.
#define NOMINMAX
#include <windows.h>
// windows.h first: psapi.h depends on it.
#include <psapi.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "common/sync/sync.h"
#include "common/watchcat/watchcat_sys.h"

namespace kelvo::common::watchcat::sys {

namespace {

constexpr int kMaxFrames = 64;

struct Walk {
  DWORD tid = 0;
  std::uint64_t id = 0;
  DWORD64 pcs[kMaxFrames];
  int n = 0;
  bool taken = false;
};

// Walks a suspended thread's stack from its context with the unwind tables
// of the loaded images. Runs while the thread is suspended, so it must not
// allocate (the thread may hold the heap lock).
int walkStack(CONTEXT ctx, DWORD64* pcs) {
  int n = 0;
#if defined(__x86_64__) || defined(_M_X64)
  while (n < kMaxFrames && ctx.Rip != 0) {
    pcs[n++] = ctx.Rip;
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = ::RtlLookupFunctionEntry(ctx.Rip, &imageBase, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      ctx.Rip = *reinterpret_cast<const DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, ctx.Rip, fn, &ctx, &handlerData, &establisher, nullptr);
  }
#else
  (void)ctx;
  (void)pcs;
#endif
  return n;
}

// "module+0xoffset": the images are built with DWARF, which the system's
// debug help cannot read, so the module and offset are what can be told.
std::string describe(DWORD64 pc) {
  HMODULE module = nullptr;
  char name[MAX_PATH] = "??";
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(pc), &module)) {
    ::GetModuleFileNameA(module, name, sizeof name);
  }
  char buf[MAX_PATH + 64];
  std::snprintf(buf, sizeof buf, "%s+0x%llx\n\t0x%llx\n", name,
                static_cast<unsigned long long>(pc - reinterpret_cast<DWORD64>(module)),
                static_cast<unsigned long long>(pc));
  return buf;
}

void appendFrames(std::string& out, const DWORD64* pcs, int n) {
  for (int i = 0; i < n; ++i) out += describe(pcs[i]);
}

}  // namespace

std::string AllStacks() {
  static std::mutex mu;
  std::lock_guard lock(mu);

  void* own[kMaxFrames];
  const USHORT nOwn = ::RtlCaptureStackBackTrace(1, kMaxFrames, own, nullptr);
  std::uint64_t ownID = 0;

  std::vector<Walk> walks;
  sync::VisitGoThreads([&](std::span<const sync::GoThread> threads) {
    walks.resize(threads.size());  // before any thread is suspended
    const DWORD me = ::GetCurrentThreadId();
    for (size_t i = 0; i < threads.size(); ++i) {
      Walk& w = walks[i];
      w.id = threads[i].id;
      w.tid = static_cast<DWORD>(threads[i].native);
      if (w.tid == me) {
        ownID = w.id;
        continue;
      }
      HANDLE h = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, w.tid);
      if (!h) continue;
      if (::SuspendThread(h) != static_cast<DWORD>(-1)) {
        CONTEXT ctx{};
        ctx.ContextFlags = CONTEXT_FULL;
        if (::GetThreadContext(h, &ctx)) {
          w.n = walkStack(ctx, w.pcs);
          w.taken = true;
        }
        ::ResumeThread(h);
      }
      ::CloseHandle(h);
    }
  });

  std::string out = "thread " + std::to_string(::GetCurrentThreadId());
  if (ownID) out += " [go " + std::to_string(ownID) + "]";
  out += " (collecting):\n";
  for (USHORT i = 0; i < nOwn; ++i) out += describe(reinterpret_cast<DWORD64>(own[i]));
  for (const Walk& w : walks) {
    if (w.tid == ::GetCurrentThreadId()) continue;
    out += '\n';
    if (!w.taken) {
      out += "thread " + std::to_string(w.tid) + " [go " + std::to_string(w.id) + "]: no stack\n";
      continue;
    }
    out += "thread " + std::to_string(w.tid) + " [go " + std::to_string(w.id) + "]:\n";
    appendFrames(out, w.pcs, w.n);
  }
  return out;
}

MemStats ReadMemStats() {
  MemStats m;
  // The heaps' own summary (Windows 10 and later): looked up, not linked,
  // so that the program still starts where it is missing.
  using HeapSummaryFn = BOOL(WINAPI*)(HANDLE, DWORD, LPHEAP_SUMMARY);
  static const auto heapSummary = reinterpret_cast<HeapSummaryFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "HeapSummary")));
  if (heapSummary) {
    HANDLE heaps[64];
    DWORD n = ::GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < n && i < 64; ++i) {
      HEAP_SUMMARY s{};
      s.cb = sizeof s;
      if (heapSummary(heaps[i], 0, &s)) {
        m.alloc += s.cbAllocated;
        m.sys += s.cbCommitted;
      }
    }
  }

  // The process memory counters from psapi.dll, when it has them.
  using GetProcessMemoryInfoFn = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
  static const auto getMemoryInfo = [] {
    HMODULE psapi = ::LoadLibraryW(L"psapi.dll");
    return psapi ? reinterpret_cast<GetProcessMemoryInfoFn>(
                       reinterpret_cast<void*>(::GetProcAddress(psapi, "GetProcessMemoryInfo")))
                 : nullptr;
  }();
  if (getMemoryInfo) {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;  // 72 bytes on 64-bit Windows
    if (getMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc) && pmc.WorkingSetSize > 0) {
      m.pagefileUsage = pmc.PagefileUsage;
      m.workingSetSize = pmc.WorkingSetSize;
    }
  }
  return m;
}

}  // namespace kelvo::common::watchcat::sys
