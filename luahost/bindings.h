// The library's exports and constants, as Lua globals or as fields of a table.
#pragma once

#include <vector>

struct lua_State;

namespace luahost {

// Names of the exports that `library` (a dlopen handle) does not have.
std::vector<const char*> missingExports(void* library);
// Every export the host binds, in the order bound.
std::vector<const char*> exportNames();

// Sets one global per export. A present export calls straight into the
// library; an absent one raises a Lua error naming it when called.
void bindExports(lua_State* L, void* library);

// Sets the SF_*, VT_* and OPT_* constants as integer globals.
void bindConstants(lua_State* L);
// Their names, in the order bound.
std::vector<const char*> constantNames();

// The same, as fields of the table at `table` instead of globals.
void bindExports(lua_State* L, int table, void* library);
void bindConstants(lua_State* L, int table);

}  // namespace luahost
