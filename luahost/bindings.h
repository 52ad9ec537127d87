// What a script is given: the library's exports, its constants and the
// host's own functions, as Lua globals or as fields of a table.
#pragma once

#include <vector>

struct lua_State;

namespace luahost {

// Names of the exports that `library` (a dlopen handle) does not have.
std::vector<const char*> missingExports(void* library);
// Every export the host binds, in the order bound.
std::vector<const char*> exportNames();
// The SF_*, VT_*, OPT_* and TLS_* constants, in the order bound.
std::vector<const char*> constantNames();

// Sets everything into the table at `table`: one function per export, one
// integer per constant, and sleep and clock. scriptsock-lua passes the
// global table and the module the one require returns, so both give the same
// names from the same lists. A present export calls straight into the
// library; an absent one raises a Lua error naming it when called.
void bindAll(lua_State* L, int table, void* library);

}  // namespace luahost
