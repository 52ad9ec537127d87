// The flags socCreate takes and the value types the buffer and receive calls
// take, as the doubles a scripting host passes.
#pragma once

namespace testhost {

constexpr double SF_UDP = 2, SF_THREADED = 4, SF_LISTEN = 8, SF_BLOCKING = 16, SF_MULTICAST = 32;
constexpr double SF_NOWAIT = 64, SF_BIND = 128, SF_IPV6 = 256;
constexpr double VT_STRING = 0, VT_BYTE = 1, VT_SHORT = 2, VT_INT = 3, VT_FLOAT = 4, VT_DOUBLE = 5;

}  // namespace testhost
