// Background work for tests, on the platform's own threads.
#include "support/background.h"

#include <chrono>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace testhost {
namespace {
#if defined(_WIN32)
// Borrows the function from the Background object, whose destructor waits for this thread before
// work_ goes away.
DWORD WINAPI run(LPVOID work) {
  (*static_cast<std::function<void()>*>(work))();
  return 0;
}
#else
// Borrows work_ as the Windows version does, so it must not delete it.
void* run(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return nullptr;
}
#endif

#if defined(_WIN32)
// Owns the function it is given, since nobody joins this thread and could free it later.
DWORD WINAPI runDetached(LPVOID work) {
  auto* owned = static_cast<std::function<void()>*>(work);
  (*owned)();
  delete owned;
  return 0;
}
#else
// Takes ownership of the heap copy made by startDetached and frees it once the work returns.
void* runDetached(void* work) {
  auto* owned = static_cast<std::function<void()>*>(work);
  (*owned)();
  delete owned;
  return nullptr;
}
#endif
}  // namespace

// A failed start leaves thread_ null, which is what started() reports and what tells the
// destructor that there is nothing to join.
Background::Background(std::function<void()> work) : work_(std::move(work)) {
#if defined(_WIN32)
  thread_ = CreateThread(nullptr, 0, run, &work_, 0, nullptr);
#else
  // The header stores a plain void*, so the pthread_t lives on the heap and the destructor frees
  // it after the join.
  auto* thread = new pthread_t;
  if (pthread_create(thread, nullptr, run, &work_) == 0) {
    thread_ = thread;
  } else {
    delete thread;
  }
#endif
}

Background::~Background() {
  if (!thread_) return;
#if defined(_WIN32)
  WaitForSingleObject(static_cast<HANDLE>(thread_), INFINITE);
  CloseHandle(static_cast<HANDLE>(thread_));
#else
  auto* thread = static_cast<pthread_t*>(thread_);
  pthread_join(*thread, nullptr);
  delete thread;
#endif
}

bool startDetached(std::function<void()> work) {
  // The thread may outlive this call, so it gets a heap copy and not a pointer to the parameter.
  auto* owned = new std::function<void()>(std::move(work));
#if defined(_WIN32)
  HANDLE thread = CreateThread(nullptr, 0, runDetached, owned, 0, nullptr);
  if (thread == nullptr) {
    // No thread took the copy over, so it is still ours to free.
    delete owned;
    return false;
  }
  // Closing the handle does not stop the thread; it only gives up our reference to it.
  CloseHandle(thread);
#else
  pthread_t thread;
  if (pthread_create(&thread, nullptr, runDetached, owned) != 0) {
    delete owned;
    return false;
  }
  pthread_detach(thread);
#endif
  return true;
}

double nowMilliseconds() {
  using namespace std::chrono;
  // The clock's starting point is arbitrary, so only differences between two readings mean
  // anything. Fractions of a millisecond are kept.
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace testhost
