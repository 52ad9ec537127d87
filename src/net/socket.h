// The record of one endpoint: a TCP client, listener or accepted connection,
// or a UDP socket that may be a multicast member; with its inbound queue and,
// when threaded, the reader thread that fills it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/address.h"
#include "net/inbound_queue.h"
#include "net/platform.h"

namespace scriptsock {

enum SocketFlag : std::uint32_t {
  SF_UDP = 2,
  SF_THREADED = 4,
  SF_LISTEN = 8,
  SF_BLOCKING = 16,
  SF_MULTICAST = 32,
};

constexpr std::size_t RECEIVE_CHUNK = 1024;  // most bytes one receive delivers
constexpr int LISTEN_BACKLOG = 16;

// Whether more input can still arrive on the socket.
enum class InputState : std::uint8_t {
  OPEN,
  ENDED,    // a stream whose peer closed it or that failed: nothing more comes
  FAILING,  // a datagram socket whose last receive failed
};

class Socket {
 public:
  Socket();                                                    // to be opened by open()
  Socket(std::uint32_t flags, platform::Descriptor accepted);  // open from the start
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Makes the platform socket the flags ask for; false when any step fails
  // (the descriptor made so far stays, for destruction to close).
  bool open(std::uint32_t flags, std::uint16_t port, const char* host);
  // A waiting connection as a socket of its own, reader thread started; null
  // when this is no listener or nothing waits.
  std::unique_ptr<Socket> accept();
  // Stops the reader thread, drops the membership, closes the descriptor.
  void close();

  bool has(std::uint32_t flag) const { return (flags & flag) != 0; }
  bool isStream() const { return !has(SF_UDP); }
  bool isListening() const { return has(SF_LISTEN); }
  bool isThreaded() const { return has(SF_THREADED); }

  std::uint32_t flags = 0;
  platform::Descriptor descriptor = platform::NO_DESCRIPTOR;
  InboundQueue inbound;             // guarded by lock
  char peerText[DOTTED_TEXT_SIZE];  // guarded by lock
  platform::Thread readerThread;
  platform::Lock lock;
  platform::Membership membership{};
  platform::Signal arrival;  // notified under lock after each append or end of input
  std::atomic<InputState> input{InputState::OPEN};

  // Appends a delivery under the lock and wakes waiting readers. Sets
  // peerText for datagram sockets when `sender` is given.
  void deliver(const std::uint8_t* bytes, std::size_t count, const platform::Address* sender);
  void setInput(InputState state);

 private:
  enum class Step { DELIVERED, DROPPED, FAILED, ENDED, STOPPED };

  bool openDatagram(std::uint16_t port, const char* host);
  bool openListener(std::uint16_t port);
  bool openClient(std::uint16_t port, const char* host);
  void startReader();
  static void readerEntry(void* socket);
  void readerLoop();
  Step receiveStep();
  void backOff(int failures);
  void releaseDescriptor();

  std::atomic<bool> stopping_{false};
};

}  // namespace scriptsock
