// scriptsockVersion: the version this library was built as, so that a host
// can check what it loaded. Constant text, valid for as long as the library.
#include "scriptsock.h"

extern "C" const char* SCRIPTSOCK_CALL scriptsockVersion() noexcept { return SCRIPTSOCK_VERSION; }
