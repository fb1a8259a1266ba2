// The physical disks the agent attached to this machine itself (virtual-disk
// images it opened to read), with the lock that orders attaching and
// detaching against the discovery of the machine's own storage.
//
// Attach and detach hold the lock for writing across the whole operation and
// register or unregister the disk number under it; discovery holds it for
// reading while it lists volumes and disks and leaves the registered disks
// out. So an image the agent attached is never reported as a disk of the
// machine, and discovery never sees an attach or detach halfway done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace kelvo::agent::diskattachments {

// A read/write lock that prefers writers: once a writer waits, new readers
// wait behind it. Discoveries may run back to back from several requests, and
// a lock that lets readers in while others still read would keep an attach
// waiting for as long as discoveries overlap.
class WriterPreferringLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readersCV_;
  std::condition_variable writersCV_;
  int readers_ = 0;          // holding the lock for reading
  int waitingWriters_ = 0;   // waiting for the lock
  bool writer_ = false;      // a writer holds it
};

// The registry: the lock and the set of disk numbers it guards.
class Registry {
 public:
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  void RLock() { lock_.lock_shared(); }
  void RUnlock() { lock_.unlock_shared(); }

  // The caller holds the write lock.
  void Register(std::uint32_t diskNumber) { disks_.insert(diskNumber); }
  // Removing a number that is not registered is no error. The caller holds
  // the write lock.
  void Unregister(std::uint32_t diskNumber) { disks_.erase(diskNumber); }
  // A copy of the set. The caller holds at least the read lock.
  std::set<std::uint32_t> DiskNumbers() const { return disks_; }

 private:
  WriterPreferringLock lock_;
  std::set<std::uint32_t> disks_;
};

// The process-wide registry, empty when the process starts.
Registry& Default();

inline void Lock() { Default().Lock(); }
inline void Unlock() { Default().Unlock(); }
inline void RLock() { Default().RLock(); }
inline void RUnlock() { Default().RUnlock(); }
inline void Register(std::uint32_t diskNumber) { Default().Register(diskNumber); }
inline void Unregister(std::uint32_t diskNumber) { Default().Unregister(diskNumber); }
inline std::set<std::uint32_t> DiskNumbers() { return Default().DiskNumbers(); }

}  // namespace kelvo::agent::diskattachments
