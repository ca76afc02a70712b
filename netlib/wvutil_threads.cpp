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

}  // namespace wvutil_threads
