// Threads of the network library: the record handed to a new thread and the entry
// routine every such thread runs.
//
// The creator allocates a TOOTrick with new, fills in the method and its Sender and
// hands it to start_thread; from then on the record belongs to the thread, which
// calls OOFUNC(SENDERPARAMETER) and frees the record however OOFUNC ends. Threads are
// detached: nothing joins them.
#pragma once

#include <cstdint>
#include <functional>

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

}  // namespace wvutil_threads
