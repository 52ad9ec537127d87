/* scriptsock: sockets, byte buffers and SHA-256 for scripting hosts.
 *
 * Every export takes doubles and NUL-terminated strings and returns one double
 * or one string, with the cdecl convention. Sockets and buffers are named by
 * small whole-number handles carried in doubles. Returned strings live in the
 * library and stay valid until the next call that writes the same area;
 * they are never null. See docs/reference.md.
 *
 * Call every export from one thread. The handles, the library's state and
 * the returned texts have no lock, so two calls must never run at once, not
 * even on different sockets or buffers; a host of several threads makes
 * every call from one of them, or holds one lock of its own around each
 * call. The reader threads of SF_THREADED sockets are the library's own and
 * never call into the host. */
#ifndef SCRIPTSOCK_H
#define SCRIPTSOCK_H

/* SCRIPTSOCK_VERSION ("1.1.0") and its parts as numbers. */
#include "scriptsock_version.h"

#if defined(_WIN32)
#define SCRIPTSOCK_CALL __cdecl
#if defined(SCRIPTSOCK_BUILDING)
#define SCRIPTSOCK_API __declspec(dllexport)
#else
#define SCRIPTSOCK_API __declspec(dllimport)
#endif
#else
#define SCRIPTSOCK_CALL
#define SCRIPTSOCK_API __attribute__((visibility("default")))
#endif

/* The library's own build checks that nothing can escape an export. */
#if defined(__cplusplus) && defined(SCRIPTSOCK_BUILDING)
#define SCRIPTSOCK_NOEXCEPT noexcept
#else
#define SCRIPTSOCK_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Socket flags, passed to socCreate as a sum. */
enum { SF_UDP = 2, SF_THREADED = 4, SF_LISTEN = 8, SF_BLOCKING = 16, SF_MULTICAST = 32 };

/* Value types for bufferAdd, socReceiveReal and socPeek. */
enum { VT_STRING = 0, VT_BYTE = 1, VT_SHORT = 2, VT_INT = 3, VT_FLOAT = 4, VT_DOUBLE = 5 };

SCRIPTSOCK_API double SCRIPTSOCK_CALL socCreate(double flags, double port,
                                                const char* host) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socAccept(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socDestroy(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socReceiveReal(double handle, double type) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL socReceiveString(double handle, double unused,
                                                            double count) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL socReceiveToken(double handle,
                                                           const char* delimiter) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socPeek(double handle, double type, double count) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socSendToken(double handle, const char* text, double port,
                                                   const char* host) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socSendBuffer(double handle, double bufferHandle, double port,
                                                    const char* host) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL socIpAddress(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferCreate(void) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferAdd(double handle, double type, double value,
                                                const char* text) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferDestroy(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL sha256(const char* text) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL internetStatus(void) SCRIPTSOCK_NOEXCEPT;

/* ---- Extension exports ----------------------------------------------------
 * Beyond the fifteen above, with the same conventions: 1 done, 0 not done,
 * -1 for a handle that names no socket; string results never null. */

/* Status, reasons, options and the local port. */

/* Flags beyond the first five, for socCreate.
 * SF_NOWAIT (a TCP client): socCreate answers at once; the name lookup and
 * the connect run off the host's thread, socStatus answers 2 until they end
 * (then 1, or 0 with socError saying why), and a name not found fails
 * instead of meaning 127.0.0.1. SF_BIND (a listener or a UDP socket that
 * joins no group): `host` names the one local address to bind. */
enum { SF_NOWAIT = 64, SF_BIND = 128 };

/* SF_IPV6 (a listener or a UDP socket): an IPv6 socket that takes IPv4 peers
 * too (dual-stack; OPT_V6ONLY makes it IPv6 only), bound to [::] or with
 * SF_BIND to IPv6 text; with SF_MULTICAST its group is IPv6 (ff02::1 ...).
 * A TCP client ignores it: its address gives its family. */
enum { SF_IPV6 = 256 };

/* Options for socOption. Handle 0 sets the default for sockets made later. */
enum {
  OPT_NODELAY = 1,         /* TCP: send small writes at once, 0 or 1 */
  OPT_KEEPALIVE = 2,       /* TCP: probe an idle connection, 0 or 1 */
  OPT_MULTICAST_TTL = 3,   /* UDP: hops a multicast datagram may take, 0 to 255 */
  OPT_MULTICAST_LOOP = 4,  /* UDP: multicast sent on this machine reaches its members, 0 or 1 */
  OPT_BROADCAST = 5,       /* UDP: sends to broadcast addresses allowed, 0 or 1 */
  OPT_QUEUE_LIMIT = 6,     /* bytes the inbound queue may hold, 1024 to 536870912
                              (268435456 in a 32-bit process) */
  OPT_SEND_TIMEOUT = 7,    /* seconds one send may take in all; 0: no limit */
  OPT_CONNECT_TIMEOUT = 8, /* seconds a TCP connect may take, 0: the system's; handle 0 or a
                              connect under way (SF_NOWAIT) */
  OPT_SEND_QUEUE = 9       /* TCP: bytes a send queue may hold, so that sends never wait,
                              0 to 536870912 (268435456 in a 32-bit process); 0: sends wait */
};

/* An SF_IPV6 listener or UDP socket takes IPv6 peers alone, 0 or 1; taken when
 * the socket binds: set it on handle 0 before socCreate. */
enum { OPT_V6ONLY = 10 };

/* UDP: the longest datagram kept, 1024 (the default) to 65507; raised above
 * 1024, longer sends are refused too. At any time, or on handle 0. */
enum { OPT_DATAGRAM_SIZE = 11 };

/* 1 while the socket can still receive, 0 once a stream ended (queued bytes
 * stay readable) or its queued sends failed, 2 while a connect made with
 * SF_NOWAIT is under way, -1 for no socket. */
SCRIPTSOCK_API double SCRIPTSOCK_CALL socStatus(double handle) SCRIPTSOCK_NOEXCEPT;
/* The last failure's reason as short English text, "" when none; handle 0
 * names the last socCreate that failed. */
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL socError(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socOption(double handle, double option,
                                                double value) SCRIPTSOCK_NOEXCEPT;
/* The port the socket is bound to, 0 when none, -1 for no socket. */
SCRIPTSOCK_API double SCRIPTSOCK_CALL socLocalPort(double handle) SCRIPTSOCK_NOEXCEPT;

/* Datagram senders and waiting.
 * A datagram socket remembers where each queued datagram begins and who sent
 * it; reads still take bytes across datagrams as before. socDatagramSize: the
 * unread bytes of the datagram at the front of the queue, 0 when none (never
 * 0 while one is there: an empty datagram leaves no record). socDatagramAddress
 * and socDatagramPort: its sender, "" and 0 when none. A socket without a
 * reader thread and with nothing queued runs its pump first, without waiting.
 * socWait: the handle of a socket with which a read can make progress now
 * (bytes that arrived after its last read that came back empty or short,
 * input that has ended, or a listener with a connection waiting), or that
 * has news told once (a connect made with SF_NOWAIT has ended, a send queue
 * that refused a send has drained below half its limit), waiting up to
 * `seconds` for one; 0 when none came in time. Queued bytes keep a socket
 * ready wait after wait until a read finds too few. Sockets take turns, from
 * the one after the handle returned last; 0 seconds or less only looks. */
SCRIPTSOCK_API double SCRIPTSOCK_CALL socDatagramSize(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL socDatagramAddress(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socDatagramPort(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socWait(double seconds) SCRIPTSOCK_NOEXCEPT;

/* Sends that never wait.
 * With OPT_SEND_QUEUE set, a TCP send hands the system what it takes now and
 * queues the rest, whole or not at all: one that does not fit answers 0 with
 * socError "send queue full". The queue drains by itself. socPending: bytes
 * queued and not yet taken by the system, -1 for no socket. socShutdown: no
 * more sends; what is queued still goes, then the peer reads the end; reads
 * go on. 0 with a reason for a listener or datagram socket. socDestroy drops
 * what is still queued. */
SCRIPTSOCK_API double SCRIPTSOCK_CALL socPending(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socShutdown(double handle) SCRIPTSOCK_NOEXCEPT;

/* What is queued.
 * socAvailable: bytes a read could take now, -1 for no socket. A socket
 * without a reader thread first collects what the system holds, without
 * waiting. A datagram socket counts the bytes of every queued datagram. */
SCRIPTSOCK_API double SCRIPTSOCK_CALL socAvailable(double handle) SCRIPTSOCK_NOEXCEPT;

/* IPv6. socAddressFamily: 4 or 6 for a stream's peer (an IPv4 peer mapped
 * into IPv6 is 4), for a listener or datagram socket its own family; 0 while
 * a connect made with SF_NOWAIT is under way or after it failed; -1 for no
 * socket. */
SCRIPTSOCK_API double SCRIPTSOCK_CALL socAddressFamily(double handle) SCRIPTSOCK_NOEXCEPT;

/* TLS on a TCP stream.
 * socTlsStart: begins a TLS handshake as a client on a connected TCP client
 * or accepted socket, or on one still connecting with SF_NOWAIT (it begins
 * once connected): 1 when it has begun, 0 with a reason when it cannot (a
 * listener, a datagram socket, TLS started already, unknown flags), -1 for
 * no socket. `serverName` is sent as SNI and is the name the certificate
 * must carry (a DNS name, or an IP address matched against its IP entries);
 * "" means the host the socket was made with, for an accepted socket its
 * peer's address. Until the handshake ends a read takes nothing and a send
 * answers 0; then the queue holds the decrypted bytes and every send is
 * encrypted. socWait reports the socket once when the handshake ends.
 * socTlsStatus: 0 plain, 1 handshaking, 2 secure, 3 failed (socError says
 * why), -1 for no socket. socTlsTrust: adds trust anchors (PEM text, one
 * or more certificates) to the socket's handshake, or with handle 0 to every
 * handshake started later: the number added, 0 when the text holds none that
 * parse (nothing is added), -1 for no socket. socTlsInfo: the protocol and cipher, for example
 * "TLSv1.3 TLS_AES_256_GCM_SHA384"; "" until secure. */
enum {
  TLS_NO_VERIFY = 1, /* no chain or name check: for tests only */
  TLS_OWN_TRUST = 2  /* trust only the anchors given with socTlsTrust, not the system's */
};
SCRIPTSOCK_API double SCRIPTSOCK_CALL socTlsStart(double handle, const char* serverName,
                                                  double flags) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socTlsStatus(double handle) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL socTlsTrust(double handle, const char* pem) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL socTlsInfo(double handle) SCRIPTSOCK_NOEXCEPT;

/* Readable buffers.
 * socReceiveBuffer: moves `count` queued bytes (0: every byte queued) to the
 * end of the buffer, all or nothing, waiting as socReceiveString does; the
 * bytes moved, 0 when fewer are queued (or for a negative or NaN count, with
 * socError(handle) "bad count"), -1 for no socket or no buffer. Binary data
 * goes here: texts end at their first NUL.
 * A buffer reads from its read position, which reads and bufferSeek move;
 * appending (bufferAdd, socReceiveBuffer, bufferLoad) leaves it where it was,
 * bufferClear puts it back at 0. bufferSize: its bytes, -1 for no buffer.
 * bufferRead: the next value of a VT_* number type, 0 when too few bytes are
 * left or the type carries no number, -1 for no buffer. bufferReadText: the
 * next `count` bytes (at most 1024) as text, "" when fewer are left.
 * bufferSeek: 1, 0 for a position outside [0, size], -1 for no buffer.
 * bufferClear: 1, -1 for no buffer. bufferSha256: the digest of every byte
 * as 64 hex digits, "" for no buffer. bufferSave: writes every byte to a
 * temporary file beside `path` and renames it to `path`, so no partial file
 * is left under it; bufferLoad appends a file's bytes. Both answer the bytes
 * written or appended, -1 for no buffer or on failure (nothing changed).
 * A buffer call that fails says why in socError(0). Paths are UTF-8. */
SCRIPTSOCK_API double SCRIPTSOCK_CALL socReceiveBuffer(double handle, double buffer,
                                                       double count) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferSize(double buffer) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferRead(double buffer, double type) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL bufferReadText(double buffer, double count) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferSeek(double buffer, double position) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferClear(double buffer) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL bufferSha256(double buffer) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferSave(double buffer, const char* path) SCRIPTSOCK_NOEXCEPT;
SCRIPTSOCK_API double SCRIPTSOCK_CALL bufferLoad(double buffer, const char* path) SCRIPTSOCK_NOEXCEPT;

/* Version */

/* The library's version as text, for example "1.1.0": what a host loaded,
 * to compare with the SCRIPTSOCK_VERSION it was written against. */
SCRIPTSOCK_API const char* SCRIPTSOCK_CALL scriptsockVersion(void) SCRIPTSOCK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* SCRIPTSOCK_H */
