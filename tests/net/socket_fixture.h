// What the socket tests share: a freshly loaded library, plain peers on
// loopback, and bounded waits for what threads deliver.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/background.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace testhost {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.loaded()); }

  // A library TCP client connected to a plain listener, and the plain end.
  double connectClient(double flags, PlainSocket& peer) {
    PlainSocket listener = PlainSocket::listenTcp();
    double handle = x.socCreate(flags, listener.port(), text("127.0.0.1"));
    peer = listener.accept();
    return handle;
  }

  // A connection accepted by a library listener from a plain client.
  double acceptClient(double listenerFlags, PlainSocket& peer, double* listenerHandle = nullptr) {
    std::uint16_t port = 0;
    double listener = listenOnSomeFreePort(listenerFlags, port);
    if (listenerHandle) *listenerHandle = listener;
    peer = PlainSocket::connectTcp(port);
    return acceptWithin(listener, 2000);
  }

  // The queued bytes, taken one by one (a NUL reads back as the empty text).
  std::string drain(double h) {
    std::string all;
    while (x.socPeek(h, VT_STRING, 1) == 1) all += x.socReceiveString(h, 0, 1)[0];
    return all;
  }

  // A library listener; a port of an earlier test may still be in TIME_WAIT.
  double listenOnSomeFreePort(double flags, std::uint16_t& port) {
    return testhost::listenOnSomeFreePort(host, flags, port);
  }

  double acceptWithin(double listener, int timeoutMs) {
    return testhost::acceptWithin(x, listener, timeoutMs);
  }

  // Waits until `count` bytes are queued (threaded sockets fill in the background).
  bool waitQueued(double handle, double count, int timeoutMs = 3000) {
    double until = nowMilliseconds() + timeoutMs;
    while (x.socPeek(handle, VT_STRING, count) == 0) {
      if (nowMilliseconds() > until) return false;
      sleepMilliseconds(2);
    }
    return true;
  }

  std::string receiveString(double handle, double count) { return x.socReceiveString(handle, 0, count); }

  LibraryHost host;
  Exports& x = host.x;
};

}  // namespace testhost
