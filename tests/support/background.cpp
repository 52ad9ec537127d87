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
DWORD WINAPI run(LPVOID work) {
  (*static_cast<std::function<void()>*>(work))();
  return 0;
}
#else
void* run(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return nullptr;
}
#endif
}  // namespace

Background::Background(std::function<void()> work) : work_(std::move(work)) {
#if defined(_WIN32)
  thread_ = CreateThread(nullptr, 0, run, &work_, 0, nullptr);
#else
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

double nowMilliseconds() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace testhost
