// scale: one listener serving 1,000 concurrent connections, polled and then
// threaded, beside raw sockets serving the same: messages per second through
// them, and what each threaded socket costs in memory. A child process, the
// "scale-clients" role, holds the 1,000 client ends as raw sockets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "raw.h"
#include "support/child_process.h"
#include "support/peer.h"

#if defined(_WIN32)
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

using testhost::text;

constexpr int CONNECTIONS = 1000;
const char MESSAGE[] = "scale-0123456789";  // 16 bytes, no NUL inside
constexpr std::size_t MESSAGE_SIZE = sizeof MESSAGE - 1;
constexpr int CONNECT_BATCH = 8;
constexpr double STALL_SECONDS = 5;  // a sweep that answers nothing for this long has failed
// The flags this file uses. scriptsock.h can't be included beside windows.h
// (whose VT_INT and friends its value types would collide with).
enum SocketFlags { SF_THREADED = 4, SF_LISTEN = 8 };

// ---- the clients ------------------------------------------------------------

// Connects `connections` clients, then for each round sends one message on
// every connection and reads every reply.
int clientsRole(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return 2;
  auto port = static_cast<std::uint16_t>(std::atoi(arguments[0].c_str()));
  int connections = std::atoi(arguments[1].c_str());
  int rounds = std::atoi(arguments[2].c_str());
  raw::raiseDescriptorLimit();
  // A few at a time, each batch waiting for the server's welcome byte on
  // every connection, so that the listener's backlog of 16 never overflows
  // (an overflow costs the client a SYN retry of a second or more).
  std::vector<raw::Socket> clients;
  while (static_cast<int>(clients.size()) < connections) {
    std::size_t first = clients.size();
    for (int i = 0; i < CONNECT_BATCH && static_cast<int>(clients.size()) < connections; ++i) {
      clients.push_back(raw::Socket::connectTcp(port));
      if (!clients.back().valid()) return 3;
    }
    char welcome;
    for (std::size_t i = first; i < clients.size(); ++i)
      if (clients[i].receive(&welcome, 1) != 1) return 3;
  }
  char reply[MESSAGE_SIZE];
  for (int round = 0; round < rounds; ++round) {
    for (raw::Socket& client : clients)
      if (!client.sendAll(MESSAGE, MESSAGE_SIZE)) return 4;
    for (raw::Socket& client : clients) {
      std::size_t got = 0;
      while (got < MESSAGE_SIZE) {
        long n = client.receive(reply + got, MESSAGE_SIZE - got);
        if (n <= 0) return 5;
        got += static_cast<std::size_t>(n);
      }
    }
  }
  return 0;
}

BENCH_ROLE("scale-clients", clientsRole);

// ---- memory -----------------------------------------------------------------

// What the process holds, in bytes: resident (working set) and committed, and
// the address space it has reserved (committed included). On Windows also the
// address space still free in pieces of 1 MiB, what a thread's stack needs.
struct Memory {
  double resident = 0;
  double committed = 0;
  double reserved = 0;
  double free = 0;
};

#if defined(_WIN32)
// Reserves 1 MiB pieces until none is left, counts them, and lets them go.
double freeAddressSpace() {
  constexpr SIZE_T PIECE = 1 << 20;
  std::vector<void*> pieces;
  while (void* piece = VirtualAlloc(nullptr, PIECE, MEM_RESERVE, PAGE_NOACCESS)) {
    pieces.push_back(piece);
    if (pieces.size() >= (sizeof(void*) == 4 ? 4096u : 2048u)) break;  // enough to tell, on 64 bits
  }
  for (void* piece : pieces) VirtualFree(piece, 0, MEM_RELEASE);
  return static_cast<double>(pieces.size()) * PIECE;
}

Memory processMemory() {
  Memory memory;
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters)) {
    memory.resident = static_cast<double>(counters.WorkingSetSize);
    memory.committed = static_cast<double>(counters.PrivateUsage);
  }
  MEMORY_BASIC_INFORMATION region;
  for (auto* at = static_cast<char*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_FREE) memory.reserved += static_cast<double>(region.RegionSize);
    if (static_cast<char*>(region.BaseAddress) + region.RegionSize < at) break;  // wrapped
  }
  memory.free = freeAddressSpace();
  return memory;
}

using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
struct ThreadBasics {
  LONG exitStatus;
  void* teb;
  void* clientId[2];
  ULONG_PTR affinity;
  LONG priority;
  LONG basePriority;
};

// The address space reserved for one thread's stack, from its thread block:
// the stack base less the start of the stack's allocation (the block's
// DeallocationStack); 0 when unknown.
double stackReservation(DWORD threadId, QueryThread query) {
  constexpr std::size_t DEALLOCATION_STACK = sizeof(void*) == 4 ? 0xE0C : 0x1478;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (thread == nullptr) return 0;
  ThreadBasics basics{};
  double size = 0;
  if (query(thread, 0, &basics, sizeof basics, nullptr) == 0 && basics.teb != nullptr) {
    auto* block = static_cast<char*>(basics.teb);
    char* base = static_cast<char*>(reinterpret_cast<NT_TIB*>(block)->StackBase);
    char* start = *reinterpret_cast<char**>(block + DEALLOCATION_STACK);
    if (start != nullptr && start < base) size = static_cast<double>(base - start);
  }
  CloseHandle(thread);
  return size;
}

// The stack reservations of this process's threads, in bytes, where known.
std::vector<double> threadStackReservations() {
  std::vector<DWORD> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) threads.push_back(entry.th32ThreadID);
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
  std::vector<double> sizes;
  for (DWORD id : threads) {
    double size = query != nullptr ? stackReservation(id, query) : 0;
    if (size > 0) sizes.push_back(size);
  }
  return sizes;
}
#else
// VmRSS and VmSize; Linux overcommits, so the reserved size stands for both
// committed and reserved.
Memory processMemory() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    double kib = std::atof(line.c_str() + line.find(':') + 1);
    if (line.rfind("VmRSS:", 0) == 0) memory.resident = kib * 1024;
    if (line.rfind("VmSize:", 0) == 0) memory.reserved = kib * 1024;
  }
  memory.committed = memory.reserved;
  return memory;
}

std::vector<double> threadStackReservations() { return {}; }
#endif

// ---- raw threads: the baseline of a threaded socket's memory --------------------

constexpr int RAW_THREADS = 100;
constexpr std::size_t RAW_THREAD_STACK = 64 * 1024;  // what the library's reader threads ask for

// What one parked thread with a 64 KiB stack costs the process.
struct ThreadCost {
  Memory memory;     // per thread
  double stack = 0;  // the median stack reservation, where it can be read
  int started = 0;
};

// Subtracts, per thread.
Memory costPerThread(const Memory& before, const Memory& after, int threads) {
  const double n = threads > 0 ? threads : 1;
  return {(after.resident - before.resident) / n, (after.committed - before.committed) / n,
          (after.reserved - before.reserved) / n, (before.free - after.free) / n};
}

// Raw threads that wait until released; what they cost is measured once
// they have started.
class ParkedThreads {
 public:
  ParkedThreads();
  ~ParkedThreads() { release(); }
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;
  const ThreadCost& cost() const { return cost_; }
  void release();

 private:
  ThreadCost cost_;
#if defined(_WIN32)
  HANDLE release_ = nullptr;
  std::vector<HANDLE> threads_;
#else
  int ends_[2] = {-1, -1};
  std::vector<pthread_t> threads_;
#endif
};

#if defined(_WIN32)
DWORD WINAPI parkedThread(LPVOID release) {
  WaitForSingleObject(release, INFINITE);
  return 0;
}

ParkedThreads::ParkedThreads() : release_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  Memory before = processMemory();
  for (int i = 0; i < RAW_THREADS; ++i)
    if (HANDLE thread = CreateThread(nullptr, RAW_THREAD_STACK, parkedThread, release_,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr))
      threads_.push_back(thread);
  Sleep(100);
  cost_.started = static_cast<int>(threads_.size());
  cost_.memory = costPerThread(before, processMemory(), cost_.started);
  cost_.stack = bench::median(threadStackReservations());
}

void ParkedThreads::release() {
  if (release_ == nullptr) return;
  SetEvent(release_);
  for (HANDLE thread : threads_) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  threads_.clear();
  CloseHandle(release_);
  release_ = nullptr;
}
#else
// Parks until the pipe's writing end closes.
void* parkedThread(void* pipeEnd) {
  char byte;
  while (read(*static_cast<int*>(pipeEnd), &byte, 1) < 0) {
  }
  return nullptr;
}

ParkedThreads::ParkedThreads() {
  if (pipe(ends_) != 0) return;
  Memory before = processMemory();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, RAW_THREAD_STACK);
  for (int i = 0; i < RAW_THREADS; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, parkedThread, &ends_[0]) == 0) threads_.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  testhost::sleepMilliseconds(100);
  cost_.started = static_cast<int>(threads_.size());
  cost_.memory = costPerThread(before, processMemory(), cost_.started);
}

void ParkedThreads::release() {
  if (ends_[0] < 0) return;
  close(ends_[1]);
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
  close(ends_[0]);
  ends_[0] = ends_[1] = -1;
}
#endif

// ---- the server side ----------------------------------------------------------

// One server end of the benchmark: it accepts every client, then answers each
// message with one of its own. The library's and the raw one differ only here.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  // Takes one waiting connection and sends it a welcome byte; false when none
  // came before the deadline.
  virtual bool acceptOne(double deadline) = 0;
  // Answers the next message on connection i if one is there.
  virtual bool answer(int i) = 0;
  virtual int accepted() const = 0;
};

class LibraryServer : public Server {
 public:
  LibraryServer(testhost::LibraryHost& host, int flags) : x_(host.x) {
    listener_ = testhost::listenOnSomeFreePort(host, SF_LISTEN | flags, port_);
  }
  ~LibraryServer() override {
    for (double handle : connections_) x_.socDestroy(handle);
    if (listener_ > 0) x_.socDestroy(listener_);
  }
  std::uint16_t port() const override { return listener_ > 0 ? port_ : 0; }
  // The listener never waits, so this polls it; without a pause, so that the
  // backlog of 16 never fills while the clients connect.
  bool acceptOne(double deadline) override {
    for (;;) {
      double handle = x_.socAccept(listener_);
      if (handle > 0) {
        connections_.push_back(handle);
        return x_.socSendToken(handle, text("w"), 0, text("")) == 1;
      }
      if (raw::nowSeconds() > deadline) return false;
    }
  }
  bool answer(int i) override {
    double handle = connections_[i];
    if (std::strlen(x_.socReceiveString(handle, 0, MESSAGE_SIZE)) != MESSAGE_SIZE) return false;
    return x_.socSendToken(handle, text(MESSAGE), 0, text("")) == 1;
  }
  int accepted() const override { return static_cast<int>(connections_.size()); }

 private:
  testhost::Exports& x_;
  double listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<double> connections_;
};

// Raw sockets polled the way the pump does it: FIONREAD, then a receive of
// what it reports (at most 1024 bytes) into the connection's queue.
class RawServer : public Server {
 public:
  RawServer() : listener_(raw::Socket::listenTcp()) {}
  std::uint16_t port() const override { return listener_.valid() ? listener_.port() : 0; }
  bool acceptOne(double deadline) override {
    int waitMs = static_cast<int>(std::max(0.0, deadline - raw::nowSeconds()) * 1000);
    if (!listener_.waitReadable(waitMs)) return false;
    raw::Socket connection = listener_.accept();
    if (!connection.valid()) return false;
    connections_.push_back(std::move(connection));
    queues_.emplace_back();
    return connections_.back().sendAll("w", 1);
  }
  bool answer(int i) override {
    raw::Socket& connection = connections_[i];
    long pending = connection.pending();
    if (pending > 0) {
      char area[1024];
      long n = connection.receive(area, std::min<long>(pending, sizeof area));
      if (n > 0) queues_[i].append(area, static_cast<std::size_t>(n));
    }
    char message[MESSAGE_SIZE];
    return queues_[i].take(message, MESSAGE_SIZE) && connection.sendAll(MESSAGE, MESSAGE_SIZE);
  }
  int accepted() const override { return static_cast<int>(connections_.size()); }

 private:
  raw::Socket listener_;
  std::vector<raw::Socket> connections_;
  std::vector<raw::ByteQueue> queues_;
};

struct Run {
  int accepted = 0;
  double messages = 0;
  double seconds = 0;
  bool complete = false;
  double acceptSeconds = 0;
  double wanted = 0;
  int threadsAdded = 0;  // to the whole process, once every connection is in
  Memory before, after;
  std::vector<double> stacks;
};

// Starts the clients, accepts them all, then sweeps the connections answering
// messages until every round is through.
Run serve(Server& server, int rounds, double limitSeconds) {
  Run run;
  run.before = processMemory();
  const int threadsBefore = testhost::threadCount();
  if (server.port() == 0) return run;
  testhost::ChildProcess clients;
  if (!clients.startSelf({"--role", "scale-clients", std::to_string(server.port()),
                          std::to_string(CONNECTIONS), std::to_string(rounds)}))
    return run;
  const double acceptStart = raw::nowSeconds(), deadline = acceptStart + limitSeconds;
  while (server.accepted() < CONNECTIONS && server.acceptOne(deadline)) {
  }
  run.accepted = server.accepted();
  run.acceptSeconds = raw::nowSeconds() - acceptStart;
  run.threadsAdded = testhost::threadCount() - threadsBefore;
  const double wanted = static_cast<double>(run.accepted) * rounds;
  double start = raw::nowSeconds(), lastAnswer = start;
  while (run.accepted == CONNECTIONS && run.messages < wanted && raw::nowSeconds() < deadline &&
         raw::nowSeconds() - lastAnswer < STALL_SECONDS) {
    for (int i = 0; i < run.accepted; ++i)
      if (server.answer(i)) {
        ++run.messages;
        lastAnswer = raw::nowSeconds();
      }
  }
  run.seconds = lastAnswer - start;
  run.wanted = wanted;
  run.after = processMemory();
  run.stacks = threadStackReservations();
  bool answered = run.messages == wanted && wanted > 0;
  // Clients still waiting for replies that will not come are ended at once.
  run.complete = clients.wait(answered ? static_cast<int>(limitSeconds * 1000) : 1000) == 0 && answered;
  return run;
}

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char line[200];
  std::snprintf(line, sizeof line, pattern, a, b, c);
  return line;
}

std::string describe(const Run& run) {
  double rate = run.seconds > 0 ? run.messages / run.seconds : 0;
  return format("%.0f messages/s | %.0f connections accepted in %.2f s", rate, run.accepted,
                run.acceptSeconds) +
         format(", %.0f messages answered", run.messages) + (run.complete ? "" : " | FAILED");
}

std::string kib(double bytes) { return format("%.0f KiB", bytes / 1024); }

// Per threaded socket that got its reader thread (the thread is nearly all
// of the cost), beside a parked raw thread asking the same stack.
void reportMemory(bench::Report& report, const Run& threaded, const ThreadCost& rawThread,
                  const bench::Options& options) {
  const Memory socket = costPerThread(threaded.before, threaded.after, threaded.threadsAdded);
  const Memory& thread = rawThread.memory;
  if (options.platform == "native") {
    // VmSize also counts the malloc arenas glibc makes for threads that
    // allocate (64 MiB reserved each, at most 8 per core): address space only.
    report.rows.push_back("memory per threaded socket | VmRSS " + kib(socket.resident) + " | VmSize " +
                          kib(socket.reserved));
    report.rows.push_back("raw thread with a 64 KiB stack | VmRSS " + kib(thread.resident) + " | VmSize " +
                          kib(thread.reserved));
    return;
  }
  // Wine leaves the committed count at zero. In a 32-bit process it also
  // shows areas it keeps for itself as reserved, yet hands them out, so the
  // space that stays free tells what the threads took.
  auto addressSpace = [](const Memory& m) { return sizeof(void*) == 4 ? m.free : m.reserved; };
  auto committed = [](const Memory& m) {
    return m.committed > 0 ? kib(m.committed) : std::string("not reported");
  };
  report.rows.push_back("memory per threaded socket | working set " + kib(socket.resident) + " | committed " +
                        committed(socket) + " | address space " + kib(addressSpace(socket)));
  report.rows.push_back("raw thread asking a 64 KiB stack | working set " + kib(thread.resident) +
                        " | committed " + committed(thread) + " | address space " +
                        kib(addressSpace(thread)));
  if (sizeof(void*) == 4)
    report.rows.push_back(
        format("32-bit address space free in 1 MiB pieces | %.0f MiB before the threaded "
               "connections | %.0f MiB with them",
               threaded.before.free / 1048576.0, threaded.after.free / 1048576.0));
  report.rows.push_back("stack reserved, 64 KiB asked | reader thread " +
                        kib(bench::median(threaded.stacks)) + " | raw thread " + kib(rawThread.stack));
}

bench::Report scale(testhost::LibraryHost& host, const bench::Options& options) {
  const bool native = options.platform == "native";
  const int rounds = native ? (options.quick ? 5 : 50) : (options.quick ? 1 : 3);
  const double limit = native ? 60 : 180;
  raw::raiseDescriptorLimit();
  Run polled, threaded, baseline;
  {
    LibraryServer server(host, 0);
    polled = serve(server, rounds, limit);
  }
  ThreadCost rawThread;
  {
    ParkedThreads parked;
    rawThread = parked.cost();
    // In a 32-bit process the address space they hold would keep reader
    // threads out. Natively they stay till the end, so that the reader
    // threads cannot take over their cached stacks and look cheaper.
    if (!native) parked.release();
    LibraryServer server(host, SF_THREADED);
    threaded = serve(server, rounds, limit);
  }
  {
    RawServer server;
    baseline = serve(server, rounds, limit);
  }
  bench::Report report;
  // The share of all messages answered, and of reader threads that started.
  auto served = [](const Run& run) {
    return run.complete ? 1 : run.wanted > 0 ? run.messages / run.wanted : 0;
  };
  report.ratios.push_back({"polled-served", served(polled), 1, false});
  report.ratios.push_back({"threaded-served", served(threaded), 1, false});
  report.ratios.push_back(
      {"threaded-readers", threaded.threadsAdded / static_cast<double>(CONNECTIONS), 1, false});
  report.rows.push_back("library, 1000 polled connections | " + describe(polled));
  report.rows.push_back("library, 1000 threaded connections | " + describe(threaded));
  report.rows.push_back("raw, 1000 connections, FIONREAD then recv | " + describe(baseline));
  report.rows.push_back(format("threads added by 1000 threaded connections | %.0f", threaded.threadsAdded) +
                        format(" | raw threads started %.0f of %.0f", rawThread.started, RAW_THREADS));
  reportMemory(report, threaded, rawThread, options);
  return report;
}

BENCH_COMPARISON("scale", scale);

}  // namespace
