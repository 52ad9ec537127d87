// One endpoint: a TCP client, listener or accepted connection, or a UDP
// socket that may be a multicast member; with its inbound side and the two
// ways of filling it, the host thread's pump and a reader thread of its own,
// both made of one receive step, and the waits of the reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/connecting.h"
#include "net/inbound.h"
#include "net/options.h"
#include "net/outbound.h"
#include "net/platform.h"
#include "net/tls.h"

namespace scriptsock {

// The flag bits of the public header, checked against it where both are seen.
enum SocketFlag : std::uint32_t {
  SF_UDP = 2,
  SF_THREADED = 4,
  SF_LISTEN = 8,
  SF_BLOCKING = 16,
  SF_MULTICAST = 32,
  SF_NOWAIT = 64,  // a TCP client: the lookup and the connect run off the host's thread
  SF_BIND = 128,   // a listener or datagram socket: `host` names the local address
  SF_IPV6 = 256,   // a listener or datagram socket of the IPv6 family, IPv4 peers included
};

constexpr std::size_t STREAM_RECEIVE_AREA = 64 * 1024;  // a stream receive that does not know what is pending
constexpr int LISTEN_BACKLOG = 16;
constexpr int TOKEN_RETRY_MS = 50;

// The reasons a wait reports a socket, as bits.
enum ReadySource : std::uint8_t {
  READY_NEW_BYTES = 1,      // bytes queued that arrived after its last read that came back empty or short
  READY_INPUT_ENDED = 2,    // a stream whose peer closed it or that failed
  READY_CONNECTION = 4,     // a listener with a connection waiting
  READY_CONNECT_ENDED = 8,  // a connect that did not wait has ended, either way: told once
  READY_SEND_ROOM = 16,     // a send queue that refused a send drained below half its limit: told once
  READY_TLS_ENDED = 32,     // a TLS handshake has ended, either way: told once
};

// Where a socket's TLS stands, as socTlsStatus answers.
enum class TlsStatus : std::uint8_t { PLAIN, HANDSHAKING, SECURE, FAILED };

// Owns a platform descriptor: closed once, when the owner ends.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(platform::Descriptor descriptor) : descriptor_(descriptor) {}
  ~OwnedDescriptor() {
    if (valid()) platform::closeSocket(descriptor_);
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

  bool valid() const { return descriptor_ != platform::NO_DESCRIPTOR; }
  platform::Descriptor get() const { return descriptor_; }
  void reset(platform::Descriptor descriptor) {
    OwnedDescriptor replaced(descriptor_);
    descriptor_ = descriptor;
  }
  platform::Descriptor release() {
    platform::Descriptor released = descriptor_;
    descriptor_ = platform::NO_DESCRIPTOR;
    return released;
  }

 private:
  platform::Descriptor descriptor_ = platform::NO_DESCRIPTOR;
};

class Socket {
 public:
  Socket();                                                    // to be opened by open()
  Socket(std::uint32_t flags, platform::Descriptor accepted);  // open from the start
  // Stops the reader thread (woken, then awaited), drops the multicast
  // membership, then closes the descriptor: its number is never reused while
  // the reader could still use it.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Makes the platform socket the flags ask for; false when any step fails.
  // A socket opens once.
  bool open(std::uint32_t flags, std::uint16_t port, const char* host);
  // A waiting connection as a socket of its own, reader thread started; null
  // when this is no listener or nothing waits. With no descriptor left for
  // it, the connection is dropped (see dropWaitingConnection) and the
  // failure noted.
  std::unique_ptr<Socket> accept();

  bool isStream() const { return !has(SF_UDP); }
  bool isListening() const { return has(SF_LISTEN); }
  bool waitsOnReads() const { return has(SF_BLOCKING); }
  // A listener's or datagram socket's own family; a client's and an
  // accepted socket's come from their peer, and count as IPv4 here.
  platform::Family family() const {
    return has(SF_IPV6) && (has(SF_UDP) || has(SF_LISTEN)) ? platform::Family::IPV6 : platform::Family::IPV4;
  }
  platform::Descriptor descriptor() const { return descriptor_.get(); }

  // ---- connects that never wait (socket.cpp), on the host's thread ----

  // Takes over a connect that ended off the host's thread: its descriptor,
  // its options and reader thread, or its failure, which ends the input.
  // Every export that names a socket calls it first.
  void adoptFinishedConnect() {
    if (pending_ != nullptr) adoptConnectOutcome();  // inline: every export on a socket asks
  }
  // Whether a connect that does not wait is still under way: reads find
  // nothing then, and sends are refused.
  bool isConnecting() {
    adoptFinishedConnect();
    return pending_ != nullptr;
  }

  // ---- on the host's thread (receiving.cpp) ----

  // Moves bytes the system holds into the queue, if the host's thread fills
  // it (no reader thread); with `wait`, first waits for one arrival. Takes at
  // most what was pending when it began: a peer that keeps sending cannot
  // keep the host here.
  void pump(bool wait);
  // Takes exactly `count` bytes from the front into dest (a null dest
  // discards them); count 0 takes every queued byte. Pumps first unless the
  // queue of a stream already holds them; a socket that waits on reads waits
  // for a first arrival into an empty queue. False, taking nothing, when
  // fewer are queued.
  bool readBytes(std::uint8_t* dest, std::uint32_t count) { return readInto(dest, count); }
  // The same, appending to the end of `dest` straight from the queue's
  // storage. Running out of memory throws, with nothing taken.
  bool readBytes(ByteStore& dest, std::uint32_t count) { return readInto(dest, count); }
  // Takes the bytes before the first occurrence of the delimiter into dest as
  // text (at most `capacity` of them) and removes them; the delimiter goes too
  // when all the bytes before it fit, otherwise it and the rest stay queued.
  // A full queue (see Inbound::full) without the delimiter hands out its
  // first bytes, no more than are queued nor than `capacity`.
  // A socket that waits on reads waits until the delimiter is queued or can
  // no longer arrive. Not found: dest holds the empty text, nothing is taken.
  // The search goes on from where the last one for the same delimiter stopped,
  // so polling for a line costs only the bytes that arrived since. A
  // delimiter longer than the queue's limit is refused: nothing is received
  // or taken, and the failure is noted.
  bool readUntil(char* dest, std::size_t capacity, const char* delimiter);
  std::size_t queuedBytes() const { return inbound_.publishedSize(); }

  // Bytes a read could take now; a socket without a reader thread first
  // takes what the system holds, without waiting.
  std::size_t available();
  // Whether the system must be asked for this socket's input, by watching
  // the descriptor: a listener, or a socket that no reader thread fills.
  bool pollsForInput() const { return descriptor_.valid() && (isListening() || !hasReader()); }

  // ---- for the wait on many sockets (readiness.cpp) ----

  // The handle the registry gave it, for its notices (host thread, once).
  void takeHandle(std::uint32_t handle);
  // Why a wait may report the socket now, as ReadySource bits; 0 when a read
  // could not make progress. `connectionWaiting`: the system says a
  // listener has one.
  std::uint8_t readySources(bool connectionWaiting) const;
  // What the wait is to watch the descriptor for (platform::Interest bits).
  std::uint8_t waitInterest() const;
  // The system says the descriptor is readable: takes what it holds without
  // waiting, so that the socket is reported only for what a read would
  // find (an empty datagram, or one too long, leaves nothing).
  void collectReadable();
  // The system says the descriptor can take bytes again: a polled socket's
  // send queue goes on draining.
  void onWritable() { flushQueuedSends(); }
  // The wait returned it: the reasons told once are told.
  void reported() {
    connectFinished_ = false;
    sendRoomReturned_.store(false);
    tlsEnded_.store(false);
  }
  // Asks the next wait to look at this socket again: its readiness or the
  // interest it is watched with may have changed. From any thread.
  void notice() noexcept;
  // The wait took the notice (host thread).
  void noticeTaken() { noticed_.store(false); }
  // Deliveries and ends so far, read by a read before it looks at the queue.
  std::uint32_t arrivals() const { return arrivals_.load(); }
  // A read's outcome: one that came back empty or short leaves the socket
  // unready for its queued bytes until something arrives after
  // `arrivalsSeen`. Inline for the usual read, which took bytes from a
  // socket that was ready and holds no TLS plaintext back.
  void noteRead(bool progressed, std::uint32_t arrivalsSeen) {
    if (progressed && !spent_ && !tlsHeld_.load(std::memory_order_relaxed)) return;
    noteUnusualRead(progressed, arrivalsSeen);
  }
  // The dotted address of the last datagram's sender; empty before the first.
  void copyLastSender(char text[ADDRESS_TEXT_SIZE]);

  // The datagram at the front of the queue: its unread bytes (0 when none is
  // queued, always for a stream) and its sender. A pumped socket with none
  // queued pumps first, without waiting.
  struct FrontDatagram {
    std::size_t unread;
    platform::Address sender;
  };
  FrontDatagram frontDatagram();

  // ---- the send queue (sending.cpp) ----

  // Whether a stream's sends go through its queue: OPT_SEND_QUEUE is set.
  bool queuesSends() const { return isStream() && !isListening() && outbound_.queues(); }
  // A send through the queue, whole or not at all: a polled socket hands the
  // system what it takes now without waiting, and the rest joins the queue;
  // a threaded one queues it all for its sender thread. False, the reason
  // noted, when it does not fit, the sends were shut down or the connection
  // failed.
  bool queueSend(const std::uint8_t* bytes, std::size_t count);
  // Bytes queued and not yet taken by the system.
  std::size_t pendingSends() const { return outbound_.publishedSize(); }
  // No more sends: what is queued still goes, then the sending half closes;
  // reads go on. False, the reason noted, for a listener or datagram socket
  // or when the system refuses. Once shut down, again is done.
  bool shutDownSending();
  bool sendsShutDown();
  // The socket's own limit for one send, in milliseconds; 0 for none.
  std::uint32_t sendTimeLimitMs() const { return options_.value(Option::SEND_TIMEOUT); }
  // The longest datagram a send may carry: OPT_DATAGRAM_SIZE once raised;
  // at the default, what the system takes, as sends always went.
  std::size_t longestDatagramSent() const {
    const std::size_t kept = options_.value(Option::DATAGRAM_SIZE);
    return kept > DEFAULT_DATAGRAM_SIZE ? kept : LARGEST_DATAGRAM;
  }

  // For a wait on many sockets. A polled socket whose queue holds bytes:
  // the wait watches it for writability.
  bool hasQueuedSends() const { return !hasReader() && outbound_.publishedSize() > 0; }
  // Never waits: a polled socket hands the system what it takes now (and
  // closes its sending half once all went, if asked to); a failure is noted.
  // A threaded socket's sender thread does this itself.
  void flushQueuedSends() {
    if (hasQueuedSends()) flushQueue();
  }

  // ---- TLS (tls_socket.cpp), on the host's thread ----

  // Begins the handshake as a client of settings.serverName; an empty name
  // is the host the socket was made with, or an accepted socket's peer
  // address. A connect under way begins it once connected. False, the reason
  // noted, for a listener, a datagram socket, a socket that has started TLS
  // already, or when no session can start (then the status is FAILED).
  bool startTls(tls::ClientSettings settings);
  TlsStatus tlsStatus() const { return tlsStatus_.load(); }
  // Protocol and cipher once secure; "" before.
  std::string tlsInfo();
  // Trust anchors for this socket's handshake, added to those it has.
  void addTrust(const tls::Certificates& anchors);
  const tls::Certificates& trust() const { return trust_; }

  // A send on a socket that started TLS: encrypted, then written whole, or
  // queued as records when it queues sends. False, the reason noted, before
  // the handshake has ended or once it failed.
  bool sendEncrypted(const std::uint8_t* bytes, std::size_t count);

  // ---- status, reasons, options (socket_controls.cpp) ----

  // The options that sockets made from now on start with (host thread only).
  static SocketOptions& defaults();
  // Why the last open that failed did (host thread only).
  static platform::Failure& lastOpenFailure();
  // False once a stream's peer closed it, its receiving failed for good or
  // its queued sends failed.
  // Without a reader thread, first takes what the system holds, and learns
  // of an end that waits there, without waiting.
  bool stillReceives();
  platform::Failure lastFailure() const { return failure_.load(); }
  void noteFailure(platform::Failure failure) { failure_ = failure; }
  // The bound port; 0 when there is none.
  std::uint16_t localPort() const;
  // Whether the option means anything for this kind of socket.
  bool fits(const OptionRow& option) const;
  // Sets an option that fits, the value checked already; false when the
  // platform refuses it, and nothing changes then.
  bool setOption(const OptionRow& option, std::uint32_t value);

 private:
  friend struct SocketProbe;  // the receive fuzzer's way in: deliveries without the system

  // What one receive step did.
  enum class Step : std::uint8_t {
    DELIVERED,  // bytes, or an empty datagram, joined the queue
    DROPPED,    // a datagram too long, or for which there was no room
    FULL,       // a queue at its limit: nothing was received
    FAILED,     // a datagram socket's receive failed
    ENDED,      // a stream ended: nothing more will be received
    NOTHING,    // a receive that must not wait found nothing
  };
  // How a datagram receive may receive: as the socket's mode has it (waiting
  // in blocking mode when the system holds nothing), or only what is there now.
  enum class Receive : std::uint8_t { WAITING, IF_READY };
  struct Outcome {
    Step step;
    std::size_t count;          // bytes delivered
    std::size_t datagrams = 0;  // datagrams taken from the system, queued or dropped
    bool drained = false;       // fewer datagrams came than there was room for: the system had no more
  };

  bool has(std::uint32_t flag) const { return (flags_ & flag) != 0; }
  platform::SocketKind kind() const {
    return isStream() ? platform::SocketKind::STREAM : platform::SocketKind::DATAGRAM;
  }
  bool hasReader() const { return readerThread_.state != nullptr; }
  bool isPumped() const { return descriptor_.valid() && !isListening() && !hasReader(); }

  bool flagsFit() const;
  bool openKind(std::uint16_t port, const char* host);
  bool openDatagram(std::uint16_t port, const char* host);
  bool openListener(std::uint16_t port, const char* host);
  bool openOwnFamily(platform::SocketKind kind);
  bool takeGroup(const char* host);
  bool openClient(std::uint16_t port, const char* host);
  bool startConnecting(std::uint16_t port, const char* host);
  bool localAddressOf(const char* host, std::uint16_t port, platform::Address& local);
  void becomeOpen();
  void adoptConnectOutcome();
  void takeFlags(std::uint32_t flags);
  bool failed();
  void dropWaitingConnection();
  void startReader();
  // Stops the reader and sender threads: woken, then awaited.
  void stopThreads();

  // The one receive step of both fill paths: room is reserved in the queue
  // before bytes leave the system, so none is ever lost for want of memory.
  // A stream receive takes at most `budget` bytes, and no more than the
  // queue's limit leaves room for.
  Outcome receiveStep(platform::Descriptor descriptor, std::size_t budget);
  Outcome receiveStreamBytes(platform::Descriptor descriptor, std::size_t budget);
  Outcome receiveDatagrams(platform::Descriptor descriptor, Receive how);
  Outcome settle(const platform::Received& received);
  Outcome queueDatagrams(std::uint8_t* area, std::size_t stride, const platform::Received* results,
                         std::size_t count, bool reserved);
  void announceArrival();
  void endInput(InputState state);
  static void readerEntry(void* socket);
  void readerLoop();
  void awaitRoom();
  void backOff(int failures);
  void wakeReaderIfRoom();
  template <typename Dest>
  bool readInto(Dest& dest, std::uint32_t count);
  void collectForRead(std::uint32_t count);
  template <typename Dest>
  bool takeBytes(Dest& dest, std::uint32_t count);
  enum class Search : std::uint8_t { TAKEN, NOT_QUEUED, AWAITED_READER };
  Search takeQueuedToken(char* dest, std::size_t capacity, const char* delimiter);
  bool fetchInputForToken(bool& pumped);
  bool awaitPumpedInput();
  bool readerMayDeliver() const;
  void learnOfEnd();
  void noteUnusualRead(bool progressed, std::uint32_t arrivalsSeen);
  bool applyOption(const OptionRow& option, std::uint32_t value);
  void applyOptions();
  // The one way a queue limit reaches the socket; a raised one may free a
  // stream that waits for room.
  void setQueueLimit(std::size_t limit);
  // The send queue's limit; 0 (no queue) only while nothing is queued.
  bool setSendQueueLimit(std::size_t limit);
  // The longest datagram kept; false, the reason noted, when the area for
  // receiving without room cannot be had.
  bool setLongestDatagram(std::size_t longest);

  bool sendsFailed();
  bool admitToQueue(std::size_t count);
  bool refuseSend();
  void failSends(platform::Failure failure);
  void tellRoomReturned();
  // After a connect that did not wait: a threaded socket's sender takes what
  // was queued meanwhile; a failed connect drops it.
  void startSenderForQueued();
  void dropQueuedSends(platform::Failure failure);
  void flushQueue();
  bool queueForSender(const std::uint8_t* bytes, std::size_t count);
  bool startSender();
  static void senderEntry(void* socket);
  void senderLoop();
  bool sendChunk(std::size_t count);

  // TLS: the queue holds plaintext; ciphertext passes through the session.
  bool tlsBegun() const { return tlsBegun_.load(); }
  std::string defaultServerName();
  bool beginTls();
  void failTls(platform::Failure failure);
  void tellTlsEnded();
  void pumpTls(bool wait);
  bool readyToReceiveTls(Outcome& outcome);
  Outcome receiveTlsBytes(platform::Descriptor descriptor, std::size_t budget);
  Outcome takeCiphertext(const std::uint8_t* data, std::size_t count);
  bool moveTlsPlaintext();
  bool moveDecrypted();
  void takeHeldPlaintext();
  void settleTls();
  bool endTlsInputIfOver();
  platform::Failure sendTls(const std::uint8_t* bytes, std::size_t count);
  bool queueTlsSend(const std::uint8_t* bytes, std::size_t count);
  void closeTls();
  void passRecordsOn();
  void awaitWriterTurn();
  platform::Failure writeRecords(std::uint64_t deadlineUs);
  bool queueRecords();
  bool appendRecordsToQueue();
  platform::Failure refusedTlsSend() const;

  std::uint32_t flags_ = 0;
  OwnedDescriptor descriptor_;
  OwnedDescriptor spare_;  // a listener's, held for a connection no descriptor is left for
  platform::Membership membership_{};
  platform::Thread readerThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<platform::Failure> failure_{platform::Failure::NONE};
  std::atomic<std::uint32_t> handle_{0};       // 0 until the registry gives one
  std::atomic<bool> noticed_{false};           // listed for the wait, not yet taken
  std::atomic<std::uint32_t> arrivals_{0};     // deliveries and ends, counted under lock_
  bool spent_ = false;                         // host thread: the last read came back empty or short,
  std::uint32_t spentAt_ = 0;                  // with this many arrivals seen
  SocketOptions options_;                      // host thread; the queue limit is read from inbound_
  PendingConnect* pending_ = nullptr;          // host thread: a connect under way off it
  bool connectFinished_ = false;               // host thread: a connect that did not wait ended, not yet told
  std::atomic<bool> sendRoomReturned_{false};  // the send queue's room returned, not yet told

  platform::Lock lock_;
  // Guarded by lock_:
  Inbound inbound_;
  bool readerAwaitsRoom_ = false;
  platform::Condition arrival_;  // after each delivery and at the end of input
  platform::Condition room_;     // the queue fell to its low mark, or the socket stops
  // A datagram socket whose limit was raised: where a receive that found no
  // memory for its datagram puts it, to drop it whole. Made once, never
  // replaced: the reader may be receiving into it.
  std::unique_ptr<std::uint8_t[]> dropArea_;
  Outbound outbound_;
  platform::Condition sendWork_;  // bytes queued, the sends shut down, or the socket stops
  // The sender thread's own: queued bytes are copied out under the lock, so
  // that sends may join the queue while a copy is on its way.
  platform::Thread senderThread_;
  std::unique_ptr<std::uint8_t[]> senderChunk_;

  // TLS. The host's thread alone:
  std::string hostText_;                         // a client's host as it was made with
  tls::Certificates trust_;                      // anchors for its handshake
  std::unique_ptr<tls::ClientSettings> tlsDue_;  // asked for while connecting
  std::unique_ptr<std::uint8_t[]> tlsArea_;      // ciphertext from the system; one fill path uses it
  std::atomic<bool> tlsBegun_{false};            // the session exists: every byte received is ciphertext
  std::atomic<TlsStatus> tlsStatus_{TlsStatus::PLAIN};
  std::atomic<bool> tlsEnded_{false};                                   // the handshake ended, not yet told
  std::atomic<platform::Failure> tlsFailure_{platform::Failure::NONE};  // why it FAILED
  std::atomic<bool> tlsHeld_{false};  // the session kept plaintext: the queue was full
  platform::Lock tlsLock_;
  // Guarded by tlsLock_ (taken before lock_, never while it is held):
  std::unique_ptr<tls::Session> tls_;
  bool tlsWriting_ = false;               // a thread is writing records; it writes those added meanwhile too
  platform::Condition tlsWritten_;        // the writing thread is done
  std::vector<std::uint8_t> tlsRecords_;  // the writing thread's copy of what it writes
};

}  // namespace scriptsock
