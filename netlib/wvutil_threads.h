// Threads of the network library: the record handed to a new thread and the entry
// routine every such thread runs.
//
// The creator allocates a TOOTrick with new, fills in the method and its Sender and
// hands it to start_thread; from then on the record belongs to the thread, which
// calls OOFUNC(SENDERPARAMETER) and frees the record however OOFUNC ends. Threads are
// detached: nothing joins them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "classlib/Object.h"

// A method bound to its object, taking the Sender.
using TWvThreadHook = std::function<void(TObject*)>;

struct TOOTrick {
  int32_t THREADHANDLE = 0;            // never set or read
  TWvThreadHook OOFUNC;                // the method the thread runs
  TObject* SENDERPARAMETER = nullptr;  // not owned: the method's argument
};
using POOTrick = TOOTrick*;

namespace wvutil_threads {

// The entry routine of a thread: calls p->OOFUNC(p->SENDERPARAMETER), swallows
// whatever escapes it, frees p and returns 0 (which ends the thread). p must come
// from new; a null p or an empty OOFUNC only frees the record.
int32_t OOTHREADHOOK(POOTrick p);

// Starts a detached thread running OOTHREADHOOK(p). On success the thread owns p.
// Throws Exception "Cannot start thread: <reason>" when the system refuses a new
// thread; p is then untouched and still the caller's to free.
void start_thread(POOTrick p);

// A lock that is granted in the order it was asked for. Whoever unlocks while others
// wait hands it straight to the one that has waited longest, so a thread that unlocks
// and locks again at once cannot overtake them (a plain mutex lets it, and a busy
// thread can then starve the rest). lock and unlock satisfy BasicLockable, so
// std::lock_guard works; not recursive. Any thread may lock; only the holder unlocks.
class fifo_mutex {
 public:
  fifo_mutex() = default;
  fifo_mutex(const fifo_mutex&) = delete;
  fifo_mutex& operator=(const fifo_mutex&) = delete;

  void lock();
  void unlock();
  // Threads waiting for the lock now (for diagnostics and tests).
  int32_t waiting();

 private:
  // One thread in the queue; it lives on that thread's stack while it waits.
  struct waiter {
    std::condition_variable woken;
    bool granted = false;
    waiter* next = nullptr;
  };
  std::mutex mutex_;
  bool held_ = false;
  waiter* first_ = nullptr;  // not owned: the longest waiting
  waiter* last_ = nullptr;   // not owned
};

}  // namespace wvutil_threads
