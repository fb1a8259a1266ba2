#include "agent/diskattachments/diskattachments.h"

namespace kelvo::agent::diskattachments {

void WriterPreferringLock::lock() {
  std::unique_lock l(mu_);
  ++waitingWriters_;
  writersCV_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

void WriterPreferringLock::unlock() {
  std::lock_guard l(mu_);
  writer_ = false;
  // Another waiting writer goes first; readers get in once none waits.
  if (waitingWriters_ > 0) {
    writersCV_.notify_one();
  } else {
    readersCV_.notify_all();
  }
}

void WriterPreferringLock::lock_shared() {
  std::unique_lock l(mu_);
  readersCV_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

void WriterPreferringLock::unlock_shared() {
  std::lock_guard l(mu_);
  if (--readers_ == 0 && waitingWriters_ > 0) writersCV_.notify_one();
}

Registry& Default() {
  static Registry registry;
  return registry;
}

}  // namespace kelvo::agent::diskattachments
