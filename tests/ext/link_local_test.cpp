// Link-local IPv6 over the sandbox's veth pair, against a Python listener on
// fe80::b scoped to ll1 (link_local_peer.py starts it and names its port):
// a client given the scope as a number reaches it, reads its peer back with
// the numeric scope, and a scope that names no interface is a bad address
// with nothing left open.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <iphlpapi.h>
#else
#include <net/if.h>
#endif

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

const double CONNECTING = 2;
const char* const INTERFACE = "ll1";

// The interface's index as the system's own API gives it. Wine's
// if_nametoindex knows only its own adapter names, so there the adapter
// whose friendly name is the Linux name is looked up instead.
unsigned long systemIndexOf(const char* name) {
#if defined(_WIN32)
  ULONG size = 16384;
  std::vector<unsigned char> list(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size) != ERROR_SUCCESS) return 0;
  const std::wstring wanted(name, name + std::strlen(name));
  for (const IP_ADAPTER_ADDRESSES* a = adapters; a != nullptr; a = a->Next)
    if (a->FriendlyName != nullptr && wanted == a->FriendlyName) return a->IfIndex;
  return 0;
#else
  return if_nametoindex(name);
#endif
}

class LinkLocalTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    const char* port = std::getenv("SCRIPTSOCK_LINK_LOCAL_PORT");
    const char* index = std::getenv("SCRIPTSOCK_LINK_LOCAL_INDEX");
    if (port == nullptr || index == nullptr)
      GTEST_SKIP() << "run by link_local_peer.py, which starts the peer";
    peerPort = std::atoi(port);
    kernelIndex = std::strtoul(index, nullptr, 10);
    scoped = "fe80::b%" + std::to_string(kernelIndex);
  }

  int peerPort = 0;
  unsigned long kernelIndex = 0;  // as Linux numbers the interface
  std::string scoped;             // the peer's address with its numeric scope
};

// Wine hands scope ids to Linux unchanged, so the number its own API reports
// has to be the kernel's, or no numeric scope a script reads there would work.
TEST_F(LinkLocalTest, TheSystemNumbersTheInterfaceAsTheKernelDoes) {
  EXPECT_EQ(systemIndexOf(INTERFACE), kernelIndex);
}

TEST_F(LinkLocalTest, ClientsReachAScopedAddressBothWays) {
  struct Case {
    std::string host;
    double flags;
  } cases[] = {
    {scoped, 0},
    {"[" + scoped + "]", 0},
    {scoped, SF_NOWAIT + SF_THREADED},
#if !defined(_WIN32)
    {"fe80::b%" + std::string(INTERFACE), 0},  // Wine's if_nametoindex knows no Linux names
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " flags " + std::to_string(static_cast<int>(c.flags)));
    double h = x.socCreate(c.flags, peerPort, text(c.host.c_str()));
    ASSERT_GT(h, 0) << e.socError(0);
    double status = CONNECTING;
    eventually([&] { return (status = e.socStatus(h)) != CONNECTING; }, 5000);
    ASSERT_EQ(status, 1) << e.socError(h);
    EXPECT_STREQ(x.socIpAddress(h), scoped.c_str());
    EXPECT_EQ(x.socSendToken(h, text("ping\n"), 0, text("")), 1);
    const std::string reply = "ping from " + scoped;  // the peer saw us come over ll1
    EXPECT_TRUE(waitQueued(h, static_cast<double>(reply.size() + 1), 5000));
    EXPECT_EQ(std::string(x.socReceiveToken(h, text("\n"))), reply);
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

TEST_F(LinkLocalTest, AScopeNamingNoInterfaceIsABadAddress) {
  std::vector<std::string> hosts = {"fe80::b%99999", "[fe80::b%99999]", "fe80::b%4294967295",
                                    "fe80::b%nosuch"};
#if defined(_WIN32)
  hosts.push_back("fe80::b%" + std::string(INTERFACE));  // a Linux name, unknown to Wine's own lookup
#endif
  const int before = openDescriptorCount();
  for (const std::string& address : hosts) {
    SCOPED_TRACE(address);
    for (double flags : {0.0, SF_NOWAIT}) {
      EXPECT_EQ(x.socCreate(flags, peerPort, text(address.c_str())), -1) << flags;
      EXPECT_STREQ(e.socError(0), "bad address") << flags;
    }
  }
  EXPECT_LE(openDescriptorCount(), before + (ON_WINDOWS ? WINDOWS_HANDLE_SLACK : 0));
}

}  // namespace
}  // namespace testhost
