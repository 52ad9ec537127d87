// A connect that a signal interrupts goes on in the background; the library
// must report the connection it makes, not the EALREADY or EISCONN that
// POSIX lets a second connect call answer (Linux happens to answer 0 there).
// POSIX only: Windows has no such interruption.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "net/socket_fixture.h"

namespace testhost {
namespace {

using InterruptedConnectTest = SocketTest;

std::atomic<int> interruptions{0};
int listenerToWatch = -1;

// Holds the interrupted thread until the connection has completed (it waits
// in the listener's queue), so that the connect returns only after that.
void waitForTheConnection(int) {
  interruptions.fetch_add(1);
  pollfd p{listenerToWatch, POLLIN, 0};
  poll(&p, 1, 5000);
}

// The host's own handler, without SA_RESTART, for the test's length.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = waitForTheConnection;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// A plain TCP listener on 127.0.0.1 whose accept queue holds one connection.
int listenWithRoomForOne(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 0) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(where.sin_port);
  return fd;
}

int connectPlain(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  return fd;
}

int acceptPlain(int listener, int timeoutMs) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 ? accept(listener, nullptr, nullptr) : -1;
}

// The listener's queue is full, so the library's connect waits for the
// system to send its SYN again (about a second later). Meanwhile the queue is
// emptied and a signal comes, whose handler returns once the connection is
// made: the interrupted connect has then completed in the background.
TEST_F(InterruptedConnectTest, AnInterruptedConnectReportsTheConnectionItMakes) {
  InterruptingSignal signal;
  std::uint16_t port = 0;
  int listener = listenWithRoomForOne(port);
  ASSERT_GE(listener, 0);
  int filler = connectPlain(port);
  ASSERT_GE(filler, 0);
  listenerToWatch = listener;

  const pthread_t hostThread = pthread_self();
  interruptions = 0;
  double client = -1;
  {
    Background interrupter([&] {
      sleepMilliseconds(200);  // the library's connect waits by now
      close(acceptPlain(listener, 1000));
      pthread_kill(hostThread, SIGUSR1);
    });
    client = x.socCreate(0, port, text("127.0.0.1"));
  }
  EXPECT_GT(interruptions.load(), 0);
  ASSERT_EQ(client, 1);
  int accepted = acceptPlain(listener, 2000);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(x.socSendToken(client, text("x"), 0, text("")), 1);
  char byte = 0;
  EXPECT_EQ(recv(accepted, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  close(accepted);
  close(filler);
  close(listener);
}

}  // namespace
}  // namespace testhost
