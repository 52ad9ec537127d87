// Child processes for tests, on the platform's own calls.
#include "support/child_process.h"

#include <cstdio>
#include <cstdlib>

#include "support/timing.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace testhost {

bool ChildProcess::startSelf(const std::vector<std::string>& arguments) {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result equal to the buffer size means the path was cut short, so it counts as a failure like
  // 0.
  if (n == 0 || n >= MAX_PATH) return false;
  std::string line = std::string("\"") + path + "\"";
  for (const std::string& a : arguments) line += " " + a;
  // CreateProcessA takes a writable command line, hence a terminated copy and not c_str().
  std::vector<char> command(line.begin(), line.end());
  command.push_back('\0');
  STARTUPINFOA start{};
  start.cb = sizeof start;
  // The three handles below are used only with this flag, and they reach the child because the
  // call also turns handle inheritance on.
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(path, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &started))
    return false;
  // Only the process handle is needed; wait() closes that one.
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  return true;
#else
  std::vector<char*> argv;
  argv.push_back(program_invocation_short_name);
  // These pointers borrow from `arguments`, which outlives the spawn call.
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  // /proc/self/exe names the running binary whatever the working directory or argv[0] is.
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return false;
  pid_ = child;
  return true;
#endif
}

int ChildProcess::wait(int timeoutMs) {
#if defined(_WIN32)
  HANDLE child = static_cast<HANDLE>(process_);
  process_ = nullptr;
  if (WaitForSingleObject(child, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    TerminateProcess(child, 99);
    // Termination is asynchronous, so the child gets up to five seconds to be really gone before
    // its handle is closed.
    WaitForSingleObject(child, 5000);
    CloseHandle(child);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  // Printed in hex because crash codes are known in that form, such as 0xc0000005 for an access
  // violation.
  if (code != 0) std::fprintf(stderr, "child exit code 0x%lx\n", static_cast<unsigned long>(code));
  return static_cast<int>(code);
#else
  pid_t child = pid_;
  pid_ = -1;
  auto start = Clock::now();
  int status = 0;
  for (;;) {
    // WNOHANG makes this return 0 while the child still runs, which leads on to the timeout check
    // and a 5 ms sleep.
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return -2;
    if (msSince(start) >= timeoutMs) {
      kill(child, SIGKILL);
      // Reaps the killed child, which would otherwise stay behind as a zombie.
      waitpid(child, &status, 0);
      return -1;
    }
    sleepMilliseconds(5);
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "child ended by signal %d\n", WTERMSIG(status));
    // Follows the shell's convention: a child ended by signal 11 gives 139.
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
#endif
}

void endProcessNow(int code) {
#if defined(_WIN32)
  // Unlike ExitProcess, this does not run the DLL detach routines, which need the loader lock.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  std::_Exit(code);
}

}  // namespace testhost
