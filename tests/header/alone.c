/* The public header as a C host meets it in the source tree: nothing but
 * include/ on the path, no file the build makes. Compiled only. */
#include <scriptsock.h>

typedef char version_number_agrees[SCRIPTSOCK_VERSION_NUMBER == SCRIPTSOCK_VERSION_MAJOR * 10000 +
                                                                    SCRIPTSOCK_VERSION_MINOR * 100 +
                                                                    SCRIPTSOCK_VERSION_PATCH
                                       ? 1
                                       : -1];

static const char version[] = SCRIPTSOCK_VERSION;

/* Every export, through a pointer of the type a host would use. */
double(SCRIPTSOCK_CALL* const create)(double, double, const char*) = socCreate;
const char*(SCRIPTSOCK_CALL* const token)(double, const char*) = socReceiveToken;
double(SCRIPTSOCK_CALL* const wait)(double) = socWait;
const char*(SCRIPTSOCK_CALL* const loaded)(void) = scriptsockVersion;

int flags(void) { return SF_UDP + SF_THREADED + VT_DOUBLE + OPT_QUEUE_LIMIT + (int)sizeof version; }
