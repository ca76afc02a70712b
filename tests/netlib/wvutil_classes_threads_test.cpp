/*
 * Tests the object helpers and the thread helpers. The thread tests build a heap record that holds
 * a method and its Sender, then give it to the hook or to the thread starter. Sentinel's live
 * count shows when the record has been released, and Probe plays the Sender and reports whether it
 * was destroyed. The fifo_mutex test keeps each thread from asking until the one before it is
 * queued, so the order in which they asked is known.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "classlib/Exception.h"
#include "netlib/wvutil_classes.h"
#include "netlib/wvutil_threads.h"

namespace {

// Counts its live copies, so a test can tell that a record and its method are gone.
struct Sentinel {
  // Construction and copying raise live and destruction lowers it, while assignment leaves it
  // alone, so it counts objects rather than values.
  static std::atomic<int> live;
  Sentinel() { ++live; }
  Sentinel(const Sentinel&) { ++live; }
  Sentinel& operator=(const Sentinel&) = default;
  ~Sentinel() { --live; }
};
std::atomic<int> Sentinel::live{0};

// Plays the Sender: calls counts how often a method reached it, and destroyed_ sets the caller's
// flag if the object is deleted.
class Probe : public TObject {
 public:
  explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }
  int calls = 0;

 private:
  bool* destroyed_;
};

}  // namespace

TEST(WvutilClasses, ComponentReleaseDate) {
  TTavoComponent c;
  EXPECT_EQ(c.GETRELEASEDATE(), "2019-12-18");
  // SETRELEASEDATE leaves the reported release date unchanged.
  c.SETRELEASEDATE("2030-01-01");
  EXPECT_EQ(c.GETRELEASEDATE(), "2019-12-18");
}

TEST(WvutilClasses, CriticalMutexIsRecursive) {
  TTavoComponentCritical c;
  ASSERT_TRUE(c.mutex_ready());
  c.STARTINGREAD();
  c.STARTINGWRITE();  // the same thread may lock again
  c.FINISHEDWRITE();
  c.FINISHEDREAD();

  TWvMutexAttr attr;
  TWvMutex m;
  // INITIALIZECRITICALSECTION returns 0 on success and makes the mutex recursive, so a trylock by
  // the owner succeeds; each lock needs its own unlock before destroy.
  ASSERT_EQ(wvutil_classes::INITIALIZECRITICALSECTION(attr, m), 0);
  EXPECT_EQ(pthread_mutex_lock(&m), 0);
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);  // recursive: a second lock succeeds
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(pthread_mutex_destroy(&m), 0);
}

TEST(WvutilClasses, FreeAndNilClearsTheVariableBeforeFreeing) {
  bool destroyed = false;
  Probe* p = new Probe(&destroyed);
  wvutil_classes::FREEANDNIL(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(destroyed);
  wvutil_classes::FREEANDNIL(p);  // nothing for nullptr
  EXPECT_EQ(p, nullptr);
}

// Whether the method returns or throws any kind of value, OOTHREADHOOK returns 0 and frees the
// record with its captured Sentinel, and it leaves the Sender alive.
TEST(WvutilThreads, HookCallsTheMethodAndFreesTheRecordWhateverHappens) {
  bool destroyed = false;
  Probe sender(&destroyed);
  struct Case {
    const char* name;
    int raise;  // 0 none, 1 library exception, 2 std exception, 3 other
  } cases[] = {{"returns", 0}, {"raises Exception", 1}, {"raises std", 2}, {"raises int", 3}};
  for (auto& c : cases) {
    POOTrick p = new TOOTrick;
    p->SENDERPARAMETER = &sender;
    int raise = c.raise;
    // The lambda owns a Sentinel copy, so live drops to 0 only once the record's method has been
    // destroyed.
    p->OOFUNC = [raise, s = Sentinel()](TObject* obj) {
      static_cast<Probe*>(obj)->calls++;
      if (raise == 1) throw Exception("boom");
      if (raise == 2) throw std::runtime_error("boom");
      if (raise == 3) throw 7;
    };
    ASSERT_GT(Sentinel::live.load(), 0);
    EXPECT_EQ(wvutil_threads::OOTHREADHOOK(p), 0) << c.name;
    EXPECT_EQ(Sentinel::live.load(), 0) << c.name;
  }
  EXPECT_EQ(sender.calls, 4);
  EXPECT_FALSE(destroyed);  // the Sender is not the record's to free

  EXPECT_EQ(wvutil_threads::OOTHREADHOOK(new TOOTrick), 0);  // no method: only freed
  EXPECT_EQ(wvutil_threads::OOTHREADHOOK(nullptr), 0);
}

TEST(WvutilThreads, StartThreadRunsTheMethodOnAnotherThread) {
  bool destroyed = false;
  Probe sender(&destroyed);
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> done = ran.get_future();
  POOTrick p = new TOOTrick;
  p->SENDERPARAMETER = &sender;
  p->OOFUNC = [&ran, s = Sentinel()](TObject*) {
    ran.set_value(std::this_thread::get_id());
    throw Exception("escapes the method");
  };
  // An exception leaving the method does not end the process; the method runs on another thread
  // and the record is freed after it.
  wvutil_threads::start_thread(p);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  // The record goes right after the method; wait for it, bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Sentinel::live.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Sentinel::live.load(), 0);
}

TEST(WvutilThreads, FifoMutexServesInTheOrderAsked) {
  wvutil_threads::fifo_mutex m;
  std::mutex order_mutex;
  std::vector<int> order;
  m.lock();
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      std::lock_guard<wvutil_threads::fifo_mutex> hold(m);
      std::lock_guard<std::mutex> o(order_mutex);
      order.push_back(k);
    });
    // The next thread asks only once this one waits, so the order asked is 0, 1, 2.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m.waiting() != k + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(m.waiting(), k + 1);
  }
  // Unlocking and locking at once queues behind the three.
  m.unlock();
  // The main thread asks fourth, so its lock returns only after threads 0, 1 and 2 have each run
  // in turn, which leaves no waiter.
  m.lock();
  {
    std::lock_guard<std::mutex> o(order_mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(m.waiting(), 0);
  m.unlock();
  for (auto& t : threads) t.join();
}
