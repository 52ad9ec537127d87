// With no descriptor left, a connection waiting on a listener cannot be
// accepted: socAccept must say so, and a socWait loop must not be handed the
// listener again and again while nothing changes. Run in a child process under
// a descriptor limit of 64, with every descriptor but the library's own taken.
// POSIX only: Windows has no such limit to set.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/socket_fixture.h"

namespace testhost {
namespace {

const rlim_t DESCRIPTOR_LIMIT = 64;
const int WAIT_LOOP_MS = 2000;
// One return per connection dropped, and a few to spare: a loop that spins
// is handed the listener tens of thousands of times.
const int MOST_RETURNS_PER_CONNECTION = 3;

struct Exhaustion {
  int connections;  // waiting when the descriptors run out
};

// Takes every descriptor left; gives them back as it ends.
class DescriptorHog {
 public:
  DescriptorHog() {
    for (int d; (d = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(d);
  }
  ~DescriptorHog() { release(); }
  void release() {
    for (int d : taken_) close(d);
    taken_.clear();
  }
  std::size_t count() const { return taken_.size(); }

 private:
  std::vector<int> taken_;
};

// The child's part; the fault found, or "".
std::string exhaustListener(const Exhaustion& c) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = DESCRIPTOR_LIMIT;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "the descriptor limit could not be set";
  LibraryHost host;
  if (!host.loaded()) return "the library did not load";
  auto socWait = reinterpret_cast<RealOf1>(host.find("socWait"));
  auto socError = reinterpret_cast<TextOf1>(host.find("socError"));
  if (socWait == nullptr || socError == nullptr) return "socWait or socError missing";
  Exports& x = host.x;
  std::uint16_t port = 0;
  double listener = listenOnSomeFreePort(host, SF_LISTEN, port);
  if (listener <= 0) return "no listener";

  std::vector<PlainSocket> clients;
  for (int i = 0; i < c.connections; ++i) clients.push_back(PlainSocket::connectTcp(port));
  socWait(0);  // whatever the wait keeps open for itself, it has now
  DescriptorHog hog;
  if (hog.count() == 0) return "no descriptor was left to take";

  int returns = 0;
  std::string fault;
  const double started = nowMilliseconds();
  while (nowMilliseconds() - started < WAIT_LOOP_MS) {
    if (socWait(0.1) != listener) continue;
    ++returns;
    double accepted = x.socAccept(listener);
    if (accepted != 0 && fault.empty()) fault = "socAccept answered " + std::to_string(accepted);
    std::string reason = socError(listener);
    if (reason != "too many open files" && fault.empty()) fault = "socError said '" + reason + "'";
  }
  const std::string counted = "socWait reported the listener " + std::to_string(returns) + " times in " +
                              std::to_string(WAIT_LOOP_MS) + " ms";
  if (!fault.empty()) return fault + "; " + counted;
  if (returns == 0) return "socWait never reported the listener";
  if (returns > MOST_RETURNS_PER_CONNECTION * c.connections) return counted;
  for (PlainSocket& client : clients)
    if (!client.peerClosed(1000)) return "a dropped connection still waits";

  // Descriptors free again: the next connection is accepted as before.
  hog.release();
  PlainSocket next = PlainSocket::connectTcp(port);
  double accepted = 0;
  for (int tries = 0; tries < 50 && accepted == 0; ++tries) {
    socWait(0.1);
    accepted = x.socAccept(listener);
  }
  if (accepted <= 0) return "no connection accepted once descriptors were free";
  // And should they run out again, the listener still has its spare.
  x.socDestroy(accepted);
  PlainSocket another = PlainSocket::connectTcp(port);
  DescriptorHog again;
  bool reported = false;
  for (int tries = 0; tries < 20 && !reported; ++tries) reported = socWait(0.1) == listener;
  if (!reported) return "the second connection was never reported";
  if (x.socAccept(listener) != 0 || !another.peerClosed(1000)) return "the spare was not there a second time";
  x.socDestroy(listener);
  return "";
}

class DescriptorExhaustionTest : public ::testing::TestWithParam<Exhaustion> {};

TEST_P(DescriptorExhaustionTest, AcceptSaysWhyAndTheWaitDoesNotSpin) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    alarm(30);  // a child that hangs ends, and its report with it
    std::string fault = exhaustListener(GetParam());
    ssize_t written = write(report[1], fault.data(), fault.size());
    _exit(written == static_cast<ssize_t>(fault.size()) ? 0 : 2);
  }
  close(report[1]);
  std::string fault;
  char chunk[256];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
    fault.append(chunk, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  EXPECT_EQ(fault, "");
}

INSTANTIATE_TEST_SUITE_P(Waiting, DescriptorExhaustionTest, ::testing::Values(Exhaustion{1}, Exhaustion{3}),
                         [](const ::testing::TestParamInfo<Exhaustion>& param) {
                           return std::to_string(param.param.connections) + "Connections";
                         });

}  // namespace
}  // namespace testhost
