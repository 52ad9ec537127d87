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

 private:
  std::function<void()> work_;
  void* thread_ = nullptr;
};

// Milliseconds on a monotonic clock.
double nowMilliseconds();

}  // namespace testhost
