// The two root classes of the network library and two small helpers.
//
// TTavoComponent is the base of every library class; TTavoComponentCritical adds one
// recursive POSIX mutex that the object owns from construction to destruction. The
// socket class descends from it, yet nothing in the library locks it: a socket is
// used by one thread at a time. STARTINGREAD/STARTINGWRITE lock the mutex and
// FINISHEDREAD/FINISHEDWRITE unlock it, for callers that share an object on purpose.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "classlib/Object.h"
#include "netlib/wvutil_common.h"

class TTavoComponent : public TObject {
 public:
  TTavoComponent() = default;
  ~TTavoComponent() override = default;

  // "2019-12-18", the release of the library's interface.
  std::string GETRELEASEDATE() const;
  // Accepts a text and keeps nothing.
  void SETRELEASEDATE(std::string_view value);
};

class TTavoComponentCritical : public TTavoComponent {
 public:
  // Sets up the recursive mutex. A failure of the set-up is not reported; the lock
  // calls then do nothing (see mutex_ready()).
  TTavoComponentCritical();
  ~TTavoComponentCritical() override;
  TTavoComponentCritical(const TTavoComponentCritical&) = delete;
  TTavoComponentCritical& operator=(const TTavoComponentCritical&) = delete;

  void STARTINGREAD();
  void STARTINGWRITE();
  void FINISHEDREAD();
  void FINISHEDWRITE();

  // True when the mutex was set up (always, short of resource exhaustion).
  bool mutex_ready() const { return mutex_ready_; }

 protected:
  TWvMutex FCRITICALSECTION;
  std::unique_ptr<TWvMutexAttr> ATTR;  // owned; destroyed again once the mutex exists

 private:
  bool mutex_ready_ = false;
};

namespace wvutil_classes {

// Initialises attr, makes it recursive, initialises mutex with it and destroys attr
// again in every case; returns 0 or the error number of the first failing call (the
// mutex is then not initialised).
int INITIALIZECRITICALSECTION(TWvMutexAttr& attr, TWvMutex& mutex);

// Sets the variable to nullptr first, then frees the object it held (nothing for
// nullptr).
template <typename T>
void FREEANDNIL(T*& obj) {
  T* held = obj;
  obj = nullptr;
  delete held;
}

}  // namespace wvutil_classes
