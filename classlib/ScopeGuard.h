// Cleanup that runs when a scope ends, on the normal path and when an exception
// leaves it alike, so a restore or an undo is written once:
//   ScopeGuard::restore_value keep(x);          // x is put back as it is now
//   ScopeGuard::restore_value keep(x, during);  // x becomes `during`, then comes back
//   ScopeGuard::on_exit done([&] { --depth; });
//   ScopeGuard::on_failure undo([&] { rollback(); });  // only when an exception leaves
// A guard is dismissed by dismiss(): its action then does not run. Guards are neither
// copied nor moved; they run in the reverse order of their declaration, like any local.
// An action that throws on the normal path (an unlock, a write) passes its exception on
// to the caller; while an exception is already leaving the scope, the action's own
// exception is dropped so that the first fault is the one reported. A guard belongs to
// the thread that made it. An action that cannot throw (a noexcept lambda, the restore
// of a value whose assignment cannot throw) skips that bookkeeping: such a guard costs
// no more than its action, also where it runs for every key or page. On such a path an
// undo that cannot throw is an on_exit dismissed once the step it guards is done: it
// does what on_failure does without asking for the count twice.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace ScopeGuard {

// Runs ACTION from a guard's destructor: an exception from it goes on to the caller
// unless one that was not in flight at IN_FLIGHT is already unwinding the scope.
template <typename F>
void run_at_exit(F& action, int in_flight) {
  if constexpr (std::is_nothrow_invocable_v<F&>) {
    action();
  } else {
    if (std::uncaught_exceptions() <= in_flight) {
      action();
      return;
    }
    try {
      action();
    } catch (...) {
    }
  }
}

// The exceptions in flight now, for an action that may throw (see run_at_exit); one
// that cannot never asks.
template <typename F>
int in_flight_for() noexcept {
  if constexpr (std::is_nothrow_invocable_v<F&>)
    return 0;
  else
    return std::uncaught_exceptions();
}

// Runs ACTION when the scope ends, whatever way it ends.
template <typename F>
class [[nodiscard]] on_exit {
 public:
  explicit on_exit(F action) noexcept(std::is_nothrow_move_constructible_v<F>)
      : action_(std::move(action)), in_flight_(in_flight_for<F>()) {}
  ~on_exit() noexcept(std::is_nothrow_invocable_v<F&>) {
    if (armed_) run_at_exit(action_, in_flight_);
  }
  on_exit(const on_exit&) = delete;
  on_exit& operator=(const on_exit&) = delete;
  void dismiss() noexcept { armed_ = false; }

 private:
  F action_;
  int in_flight_;
  bool armed_ = true;
};

// Runs ACTION only when the scope is left by an exception that was not in flight when
// the guard was made (so a guard made inside a handler or a destructor during
// unwinding still tells its own failure from the one around it).
template <typename F>
class [[nodiscard]] on_failure {
 public:
  explicit on_failure(F action) noexcept(std::is_nothrow_move_constructible_v<F>)
      : action_(std::move(action)), in_flight_(std::uncaught_exceptions()) {}
  ~on_failure() {
    if (!armed_ || std::uncaught_exceptions() <= in_flight_) return;
    try {
      action_();
    } catch (...) {
    }
  }
  on_failure(const on_failure&) = delete;
  on_failure& operator=(const on_failure&) = delete;
  void dismiss() noexcept { armed_ = false; }

 private:
  F action_;
  int in_flight_;
  bool armed_ = true;
};

// Puts TARGET back to the value it had when the guard was made. TARGET must outlive the
// guard; the saved value is a copy.
template <typename T>
class [[nodiscard]] restore_value {
 public:
  explicit restore_value(T& target)
      : target_(target), saved_(target), in_flight_(in_flight_for<put_back>()) {}
  // TARGET takes DURING for the life of the guard.
  template <typename U>
  restore_value(T& target, U&& during)
      : target_(target), saved_(target), in_flight_(in_flight_for<put_back>()) {
    target_ = std::forward<U>(during);
  }
  ~restore_value() noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (!armed_) return;
    put_back action{*this};
    run_at_exit(action, in_flight_);
  }
  restore_value(const restore_value&) = delete;
  restore_value& operator=(const restore_value&) = delete;
  void dismiss() noexcept { armed_ = false; }
  // The value TARGET will be given back.
  const T& saved() const noexcept { return saved_; }

 private:
  struct put_back {
    restore_value& guard;
    void operator()() noexcept(std::is_nothrow_move_assignable_v<T>) {
      guard.target_ = std::move(guard.saved_);
    }
  };

  T& target_;
  T saved_;
  int in_flight_;
  bool armed_ = true;
};

template <typename T, typename U>
restore_value(T&, U&&) -> restore_value<T>;

}  // namespace ScopeGuard
