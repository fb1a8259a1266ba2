// The process's allocator, set once by a program before its first thread:
// buffers of the data path (4 MiB batches, 1 MiB reads, messages up to the
// wire's 16 MiB limit) are reused from the allocator's free memory instead
// of being given back to the system and faulted in again page by page.
#pragma once

#include <cstddef>

namespace kelvo::common::util {

// Largest block served from the allocator's heaps rather than mapped on its
// own (and unmapped when freed): above every data-path buffer.
inline constexpr std::size_t kHeapBlockLimit = std::size_t{32} << 20;
// Free memory each heap keeps at its top before it gives the excess back.
inline constexpr std::size_t kKeptFreeTop = std::size_t{256} << 20;
// Free memory a heap keeps beyond what it holds. A thread's heap grows in
// extra mappings of 64 MiB each, and one that falls empty was unmapped
// whole, whatever kKeptFreeTop says: a transfer's buffers were mapped and
// faulted in again batch after batch. Padding of one such mapping keeps it.
inline constexpr std::size_t kKeptHeapPad = std::size_t{64} << 20;
// Heaps ("arenas") the allocator may make for the threads to share. Its
// default, eight per processor, spreads the buffers of one transfer over
// dozens of heaps (each thread that allocates picks one), and each heap then
// grows to its own peak: memory freed in one is never reused by the next.
inline constexpr int kHeaps = 2;

// Sets the allocator as above, once per process; later calls do nothing.
// Programs call it first thing in main. Returns whether the allocator took
// the settings (not on Windows, nor under the address sanitizer's
// allocator).
bool KeepFreedMemory();

}  // namespace kelvo::common::util
