// The public header as a C++ host meets it in the source tree: nothing but
// include/ on the path, no file the build makes. Compiled only.
#include <scriptsock.h>

#include <cstring>

static_assert(SCRIPTSOCK_VERSION_NUMBER == SCRIPTSOCK_VERSION_MAJOR * 10000 + SCRIPTSOCK_VERSION_MINOR * 100 +
                                               SCRIPTSOCK_VERSION_PATCH,
              "one number for the version's parts");
static_assert(sizeof SCRIPTSOCK_VERSION >= sizeof "0.0.0", "the version as text");

// The exports have C linkage and the host's calling convention.
extern "C" {
using Create = double(SCRIPTSOCK_CALL*)(double, double, const char*);
using Version = const char*(SCRIPTSOCK_CALL*)();
}
const Create create = socCreate;
const Version loaded = scriptsockVersion;

bool sameAsBuilt() { return std::strcmp(scriptsockVersion(), SCRIPTSOCK_VERSION) == 0; }

int flags() { return SF_UDP + SF_MULTICAST + VT_STRING + OPT_CONNECT_TIMEOUT; }
