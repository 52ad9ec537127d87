// GoogleTest needs std::mutex and std::condition_variable, which GCC's win32
// thread model leaves out. The tests run their assertions on one thread, so a
// minimal slim-lock version is all it takes. Windows test builds only.
#pragma once

#include <winsock2.h>  // before windows.h, for the tests that use sockets
#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace std {

class mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native_handle() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class condition_variable {
 public:
  void notify_one() { WakeConditionVariable(&cv_); }
  void notify_all() { WakeAllConditionVariable(&cv_); }
  void wait(unique_lock<mutex>& lock) {
    SleepConditionVariableSRW(&cv_, lock.mutex()->native_handle(), INFINITE, 0);
  }
  template <typename Predicate>
  void wait(unique_lock<mutex>& lock, Predicate done) {
    while (!done()) wait(lock);
  }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

}  // namespace std
