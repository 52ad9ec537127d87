// One table of the library's exports, and the generic call that turns Lua
// values into an export's doubles and char* and its result back into Lua.
// Both front ends bind from here: scriptsock-lua as globals, the module for
// stock interpreters as the table that require returns.
#include "bindings.h"

#include <dlfcn.h>

#include <cstddef>
#include <lua.hpp>
#include <tuple>
#include <utility>

#include "scriptsock.h"

namespace luahost {
namespace {

// Lua errors unwind by longjmp, so nothing with a destructor may live in a
// frame below a call that can raise one: these hold only doubles and pointers.

template <typename T>
T argument(lua_State* L, int index);

template <>
double argument<double>(lua_State* L, int index) {
  return luaL_checknumber(L, index);
}

// nil passes a null pointer. The text stays valid for the call because the
// value stays on the stack; C sees it up to the first NUL.
template <>
const char* argument<const char*>(lua_State* L, int index) {
  if (lua_isnoneornil(L, index)) return nullptr;
  return luaL_checkstring(L, index);
}

void pushResult(lua_State* L, double value) { lua_pushnumber(L, value); }

// Copied at once: the library's text is only valid until its next call.
void pushResult(lua_State* L, const char* text) { lua_pushstring(L, text); }

template <typename Function>
struct Export;

// Calls the export whose address is the closure's upvalue, with its
// parameters taken from the Lua arguments in order.
template <typename Result, typename... Params>
struct Export<Result (*)(Params...)> {
  using Pointer = Result (*)(Params...);

  static int call(lua_State* L) { return callWith(L, std::index_sequence_for<Params...>{}); }

  template <std::size_t... I>
  static int callWith(lua_State* L, std::index_sequence<I...>) {
    auto function = reinterpret_cast<Pointer>(lua_touserdata(L, lua_upvalueindex(1)));
    // Braces evaluate left to right, so a bad argument is reported in order.
    std::tuple<Params...> arguments{argument<Params>(L, static_cast<int>(I) + 1)...};
    pushResult(L, std::apply(function, arguments));
    return 1;
  }
};

struct ExportEntry {
  const char* name;
  lua_CFunction call;
};

// The signature comes from the header's declaration, so the table cannot
// drift from it; decltype does not evaluate, so nothing links the library.
#define LUAHOST_EXPORT(name) \
  { #name, &Export < decltype(&::name)> ::call }

const ExportEntry EXPORTS[] = {
    LUAHOST_EXPORT(socCreate),
    LUAHOST_EXPORT(socAccept),
    LUAHOST_EXPORT(socDestroy),
    LUAHOST_EXPORT(socReceiveReal),
    LUAHOST_EXPORT(socReceiveString),
    LUAHOST_EXPORT(socReceiveToken),
    LUAHOST_EXPORT(socPeek),
    LUAHOST_EXPORT(socSendToken),
    LUAHOST_EXPORT(socSendBuffer),
    LUAHOST_EXPORT(socIpAddress),
    // Extension exports: datagram senders and waiting.
    LUAHOST_EXPORT(socDatagramSize),
    LUAHOST_EXPORT(socDatagramAddress),
    LUAHOST_EXPORT(socDatagramPort),
    LUAHOST_EXPORT(socWait),
    // The rest of the fifteen, then the version: a message naming the missing
    // exports ends with these.
    LUAHOST_EXPORT(bufferCreate),
    LUAHOST_EXPORT(bufferAdd),
    LUAHOST_EXPORT(bufferDestroy),
    LUAHOST_EXPORT(sha256),
    LUAHOST_EXPORT(internetStatus),
    LUAHOST_EXPORT(scriptsockVersion),
};

#undef LUAHOST_EXPORT

struct Constant {
  const char* name;
  int value;
};

const Constant CONSTANTS[] = {
    {"SF_UDP", SF_UDP},           {"SF_THREADED", SF_THREADED},   {"SF_LISTEN", SF_LISTEN},
    {"SF_BLOCKING", SF_BLOCKING}, {"SF_MULTICAST", SF_MULTICAST}, {"VT_STRING", VT_STRING},
    {"VT_BYTE", VT_BYTE},         {"VT_SHORT", VT_SHORT},         {"VT_INT", VT_INT},
    {"VT_FLOAT", VT_FLOAT},       {"VT_DOUBLE", VT_DOUBLE},
};

// Stands in for an export the library lacks, so that a script calling it
// learns why instead of getting "attempt to call a nil value".
int callAbsentExport(lua_State* L) {
  lua_pushfstring(L, "scriptsock-lua: the library has no export %s", lua_tostring(L, lua_upvalueindex(1)));
  return lua_error(L);
}

}  // namespace

std::vector<const char*> missingExports(void* library) {
  std::vector<const char*> missing;
  for (const ExportEntry& entry : EXPORTS) {
    if (dlsym(library, entry.name) == nullptr) missing.push_back(entry.name);
  }
  return missing;
}

void bindExports(lua_State* L, int table, void* library) {
  table = lua_absindex(L, table);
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
  table = lua_absindex(L, table);
  for (const Constant& constant : CONSTANTS) {
    lua_pushinteger(L, constant.value);
    lua_setfield(L, table, constant.name);
  }
}

void bindExports(lua_State* L, void* library) {
  lua_pushglobaltable(L);
  bindExports(L, -1, library);
  lua_pop(L, 1);
}

void bindConstants(lua_State* L) {
  lua_pushglobaltable(L);
  bindConstants(L, -1);
  lua_pop(L, 1);
}

}  // namespace luahost
