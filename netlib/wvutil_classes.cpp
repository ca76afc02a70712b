/*
 * Gives each library object a fixed release text, and the critical subclass a recursive mutex that
 * lives from constructor to destructor. The lock calls do nothing when setting up that mutex
 * failed.
 */
#include "netlib/wvutil_classes.h"

std::string TTavoComponent::GETRELEASEDATE() const { return "2019-12-18"; }

void TTavoComponent::SETRELEASEDATE(std::string_view) {}

TTavoComponentCritical::TTavoComponentCritical() : ATTR(std::make_unique<TWvMutexAttr>()) {
  // A POSIX status of 0 is the only success, so any error number leaves the mutex unused.
  mutex_ready_ = wvutil_classes::INITIALIZECRITICALSECTION(*ATTR, FCRITICALSECTION) == 0;
}

TTavoComponentCritical::~TTavoComponentCritical() {
  if (mutex_ready_) pthread_mutex_destroy(&FCRITICALSECTION);
}

void TTavoComponentCritical::STARTINGREAD() {
  if (mutex_ready_) pthread_mutex_lock(&FCRITICALSECTION);
}

// Reads and writes share one mutex. Being recursive, it lets the holding thread lock again, with
// one unlock owed for each lock.
void TTavoComponentCritical::STARTINGWRITE() {
  if (mutex_ready_) pthread_mutex_lock(&FCRITICALSECTION);
}

void TTavoComponentCritical::FINISHEDREAD() {
  if (mutex_ready_) pthread_mutex_unlock(&FCRITICALSECTION);
}

void TTavoComponentCritical::FINISHEDWRITE() {
  if (mutex_ready_) pthread_mutex_unlock(&FCRITICALSECTION);
}

namespace wvutil_classes {

int INITIALIZECRITICALSECTION(TWvMutexAttr& attr, TWvMutex& mutex) {
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;  // nothing to destroy: the record never came to life
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

}  // namespace wvutil_classes
