// This same program started again as a child process, for tests that need a
// second process: one that must end on its own, or a second library instance.
#pragma once

#include <string>
#include <vector>

namespace testhost {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs this program with `arguments`, sharing the standard streams.
  bool startSelf(const std::vector<std::string>& arguments);
  // The child's exit code; -1 when it had to be killed after timeoutMs, -2
  // when it was lost. Call once.
  int wait(int timeoutMs);

 private:
#if defined(_WIN32)
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// Ends this process at once, taking no lock (not even the loader's): a hung
// step may hold them.
[[noreturn]] void endProcessNow(int code);

}  // namespace testhost
