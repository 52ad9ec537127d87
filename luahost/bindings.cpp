// One table of the library's exports, and the generic call that turns Lua
// values into an export's doubles and char* and its result back into Lua;
// one of the constants and one of the host's own functions. Both front ends
// bind from here: scriptsock-lua as globals, the module for stock
// interpreters as the table that require returns. A new export goes into
// EXPORTS, a new constant into CONSTANTS, and nothing else is needed.
#include "bindings.h"

#include <dlfcn.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <lua.hpp>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host_functions.h"
#include "scriptsock.h"

namespace luahost {
namespace {

// Lua errors unwind by longjmp, so nothing with a destructor may live in a
// frame below a call that can raise one: these hold only doubles and pointers.

template <typename T>
T argument(lua_State* L, int index);

// Every parameter must be given, numbers and texts alike: a call that is
// short of one raises "bad argument #N ... (... expected, got no value)".
template <>
double argument<double>(lua_State* L, int index) {
  return luaL_checknumber(L, index);
}

// An explicit nil passes a null pointer, which the exports answer as the
// reference says. C would see a text only up to its first NUL, so one that
// holds a NUL is refused rather than cut. The text stays valid for the call
// because the value stays on the stack.
template <>
const char* argument<const char*>(lua_State* L, int index) {
  if (lua_isnone(L, index)) luaL_typeerror(L, index, "string");
  if (lua_isnil(L, index)) return nullptr;
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  if (std::memchr(text, '\0', length) != nullptr)
    luaL_argerror(L, index, "contains a NUL byte; use a buffer");
  return text;
}

// How a numeric result reaches Lua: as a float, as an integer when it is a
// whole number (handles, counts, 1/0/-1 answers), or as an integer when the
// value type asked for is one of the integer types.
enum class Number { REAL, WHOLE, BY_TYPE };

// A whole number that Lua's integers hold becomes one: handles then print
// as 1, not 1.0. Anything else stays a float.
void pushNumber(lua_State* L, double value, bool whole) {
  lua_Integer integer = 0;
  if (whole && std::floor(value) == value && lua_numbertointeger(value, &integer))
    lua_pushinteger(L, integer);
  else
    lua_pushnumber(L, value);
}

// The type code is the second argument; VT_BYTE, VT_SHORT and VT_INT (1 to
// 3, cut toward zero as the library does) carry integers.
template <Number kind, typename Arguments>
bool wholeResult(const Arguments& arguments) {
  if constexpr (kind == Number::WHOLE) {
    return true;
  } else if constexpr (kind == Number::BY_TYPE) {
    double type = std::get<1>(arguments);
    return type >= 1 && type < 4;
  } else {
    return false;
  }
}

template <Number kind, typename Function>
struct Export;

// Calls the export whose address is the closure's upvalue, with its
// parameters taken from the Lua arguments in order.
template <Number kind, typename Result, typename... Params>
struct Export<kind, Result (*)(Params...)> {
  using Pointer = Result (*)(Params...);

  static int call(lua_State* L) { return callWith(L, std::index_sequence_for<Params...>{}); }

  template <std::size_t... I>
  static int callWith(lua_State* L, std::index_sequence<I...>) {
    auto function = reinterpret_cast<Pointer>(lua_touserdata(L, lua_upvalueindex(1)));
    // Braces evaluate left to right, so a bad argument is reported in order.
    std::tuple<Params...> arguments{argument<Params>(L, static_cast<int>(I) + 1)...};
    if constexpr (std::is_same_v<Result, double>) {
      pushNumber(L, std::apply(function, arguments), wholeResult<kind>(arguments));
    } else {
      // Copied at once: the library's text is only valid until its next call.
      lua_pushstring(L, std::apply(function, arguments));
    }
    return 1;
  }
};

struct ExportEntry {
  const char* name;
  lua_CFunction call;
};

// The signature comes from the header's declaration, so the table cannot
// drift from it; decltype does not evaluate, so nothing links the library.
#define LUAHOST_EXPORT(name, kind) \
  { #name, &Export < Number::kind, decltype(&::name)> ::call }

// Socket functions together, then buffers, then the rest.
const ExportEntry EXPORTS[] = {
    LUAHOST_EXPORT(socCreate, WHOLE),
    LUAHOST_EXPORT(socAccept, WHOLE),
    LUAHOST_EXPORT(socDestroy, WHOLE),
    LUAHOST_EXPORT(socReceiveReal, BY_TYPE),
    LUAHOST_EXPORT(socReceiveString, REAL),
    LUAHOST_EXPORT(socReceiveToken, REAL),
    LUAHOST_EXPORT(socPeek, WHOLE),
    LUAHOST_EXPORT(socSendToken, WHOLE),
    LUAHOST_EXPORT(socSendBuffer, WHOLE),
    LUAHOST_EXPORT(socIpAddress, REAL),
    // The extension exports.
    LUAHOST_EXPORT(socStatus, WHOLE),
    LUAHOST_EXPORT(socError, REAL),
    LUAHOST_EXPORT(socOption, WHOLE),
    LUAHOST_EXPORT(socLocalPort, WHOLE),
    LUAHOST_EXPORT(socDatagramSize, WHOLE),
    LUAHOST_EXPORT(socDatagramAddress, REAL),
    LUAHOST_EXPORT(socDatagramPort, WHOLE),
    LUAHOST_EXPORT(socWait, WHOLE),
    LUAHOST_EXPORT(socPending, WHOLE),
    LUAHOST_EXPORT(socShutdown, WHOLE),
    LUAHOST_EXPORT(socAvailable, WHOLE),
    LUAHOST_EXPORT(socAddressFamily, WHOLE),
    LUAHOST_EXPORT(socTlsStart, WHOLE),
    LUAHOST_EXPORT(socTlsStatus, WHOLE),
    LUAHOST_EXPORT(socTlsTrust, WHOLE),
    LUAHOST_EXPORT(socTlsInfo, REAL),
    // Readable buffers.
    LUAHOST_EXPORT(socReceiveBuffer, WHOLE),
    LUAHOST_EXPORT(bufferSize, WHOLE),
    LUAHOST_EXPORT(bufferRead, BY_TYPE),
    LUAHOST_EXPORT(bufferReadText, REAL),
    LUAHOST_EXPORT(bufferSeek, WHOLE),
    LUAHOST_EXPORT(bufferClear, WHOLE),
    LUAHOST_EXPORT(bufferSha256, REAL),
    LUAHOST_EXPORT(bufferSave, WHOLE),
    LUAHOST_EXPORT(bufferLoad, WHOLE),
    // Buffers and the rest, then the version: a message naming the missing
    // exports ends with these.
    LUAHOST_EXPORT(bufferCreate, WHOLE),
    LUAHOST_EXPORT(bufferAdd, WHOLE),
    LUAHOST_EXPORT(bufferDestroy, WHOLE),
    LUAHOST_EXPORT(sha256, REAL),
    LUAHOST_EXPORT(internetStatus, WHOLE),
    LUAHOST_EXPORT(scriptsockVersion, REAL),
};

#undef LUAHOST_EXPORT

struct Constant {
  const char* name;
  int value;
};

const Constant CONSTANTS[] = {
    {"SF_UDP", SF_UDP},
    {"SF_THREADED", SF_THREADED},
    {"SF_LISTEN", SF_LISTEN},
    {"SF_BLOCKING", SF_BLOCKING},
    {"SF_MULTICAST", SF_MULTICAST},
    {"SF_NOWAIT", SF_NOWAIT},
    {"SF_BIND", SF_BIND},
    {"SF_IPV6", SF_IPV6},
    {"VT_STRING", VT_STRING},
    {"VT_BYTE", VT_BYTE},
    {"VT_SHORT", VT_SHORT},
    {"VT_INT", VT_INT},
    {"VT_FLOAT", VT_FLOAT},
    {"VT_DOUBLE", VT_DOUBLE},
    {"OPT_NODELAY", OPT_NODELAY},
    {"OPT_KEEPALIVE", OPT_KEEPALIVE},
    {"OPT_MULTICAST_TTL", OPT_MULTICAST_TTL},
    {"OPT_MULTICAST_LOOP", OPT_MULTICAST_LOOP},
    {"OPT_BROADCAST", OPT_BROADCAST},
    {"OPT_QUEUE_LIMIT", OPT_QUEUE_LIMIT},
    {"OPT_SEND_TIMEOUT", OPT_SEND_TIMEOUT},
    {"OPT_CONNECT_TIMEOUT", OPT_CONNECT_TIMEOUT},
    {"OPT_SEND_QUEUE", OPT_SEND_QUEUE},
    {"OPT_V6ONLY", OPT_V6ONLY},
    {"OPT_DATAGRAM_SIZE", OPT_DATAGRAM_SIZE},
    {"TLS_NO_VERIFY", TLS_NO_VERIFY},
    {"TLS_OWN_TRUST", TLS_OWN_TRUST},
};

// Not the library's: stock Lua has no pause and no steady clock.
const luaL_Reg HOST_FUNCTIONS[] = {
    {"sleep", sleepFor},
    {"clock", steadyClock},
};

// Stands in for an export the library lacks, so that a script calling it
// learns why instead of getting "attempt to call a nil value".
int callAbsentExport(lua_State* L) {
  lua_pushfstring(L, "scriptsock-lua: the library has no export %s", lua_tostring(L, lua_upvalueindex(1)));
  return lua_error(L);
}

void bindExports(lua_State* L, int table, void* library) {
  for (const ExportEntry& entry : EXPORTS) {
    if (void* address = dlsym(library, entry.name)) {
      lua_pushlightuserdata(L, address);
      lua_pushcclosure(L, entry.call, 1);
    } else {
      lua_pushstring(L, entry.name);
      lua_pushcclosure(L, callAbsentExport, 1);
    }
    lua_setfield(L, table, entry.name);
  }
}

void bindConstants(lua_State* L, int table) {
  for (const Constant& constant : CONSTANTS) {
    lua_pushinteger(L, constant.value);
    lua_setfield(L, table, constant.name);
  }
}

void bindHostFunctions(lua_State* L, int table) {
  for (const luaL_Reg& function : HOST_FUNCTIONS) {
    lua_pushcfunction(L, function.func);
    lua_setfield(L, table, function.name);
  }
}

}  // namespace

std::vector<const char*> missingExports(void* library) {
  std::vector<const char*> missing;
  for (const ExportEntry& entry : EXPORTS) {
    if (dlsym(library, entry.name) == nullptr) missing.push_back(entry.name);
  }
  return missing;
}

std::vector<const char*> exportNames() {
  std::vector<const char*> names;
  for (const ExportEntry& entry : EXPORTS) names.push_back(entry.name);
  return names;
}

std::vector<const char*> constantNames() {
  std::vector<const char*> names;
  for (const Constant& constant : CONSTANTS) names.push_back(constant.name);
  return names;
}

void bindAll(lua_State* L, int table, void* library) {
  table = lua_absindex(L, table);
  bindExports(L, table, library);
  bindConstants(L, table);
  bindHostFunctions(L, table);
}

}  // namespace luahost
