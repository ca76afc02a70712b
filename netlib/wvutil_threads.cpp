#include "netlib/wvutil_threads.h"

#include <memory>
#include <system_error>
#include <thread>

#include "classlib/Exception.h"

namespace wvutil_threads {

int32_t OOTHREADHOOK(POOTrick p) {
  // Owning the record from the first line frees it on every way out.
  std::unique_ptr<TOOTrick> trick(p);
  if (trick && trick->OOFUNC) {
    try {
      trick->OOFUNC(trick->SENDERPARAMETER);
    } catch (...) {
      // Nothing above the thread's entry could handle it; the thread just ends.
    }
  }
  return 0;
}

void start_thread(POOTrick p) {
  try {
    std::thread(OOTHREADHOOK, p).detach();
  } catch (const std::system_error& e) {
    throw Exception("Cannot start thread: %s", e.what());
  }
}

void fifo_mutex::lock() {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!held_ && first_ == nullptr) {
    held_ = true;
    return;
  }
  waiter me;
  (last_ != nullptr ? last_->next : first_) = &me;
  last_ = &me;
  me.woken.wait(hold, [&] { return me.granted; });
}

// The lock passes to the first waiter without being released in between. The waiter is
// woken while the mutex is still held: once it is released the waiter may return and
// its record is gone.
void fifo_mutex::unlock() {
  std::lock_guard<std::mutex> hold(mutex_);
  waiter* next = first_;
  if (next == nullptr) {
    held_ = false;
    return;
  }
  first_ = next->next;
  if (first_ == nullptr) last_ = nullptr;
  next->granted = true;
  next->woken.notify_one();
}

int32_t fifo_mutex::waiting() {
  std::lock_guard<std::mutex> hold(mutex_);
  int32_t n = 0;
  for (const waiter* w = first_; w != nullptr; w = w->next) ++n;
  return n;
}

}  // namespace wvutil_threads
