// Runs a function on a thread of its own, for the far end of a test that must
// act while the library waits; joined when it goes out of scope. (GCC's win32
// thread model has no std::thread.)
#pragma once

#include <functional>

namespace testhost {

class Background {
 public:
  explicit Background(std::function<void()> work);
  ~Background();  // waits for the work to end
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return thread_ != nullptr; }

 private:
  std::function<void()> work_;
  void* thread_ = nullptr;
};

// Runs `work` on a thread nobody joins, for a watchdog or a sender that lasts
// until the process ends. False when no thread could be started.
bool startDetached(std::function<void()> work);

// Milliseconds on a monotonic clock.
double nowMilliseconds();

}  // namespace testhost
