// require "scriptsock" for stock Lua 5.4 interpreters: the library's code is
// linked into this module, and the module's own exports are bound into the
// table that require returns, through the same binding table as scriptsock-lua.
// require "scriptsock.globals" (lua5.4 -l scriptsock.globals SCRIPT) sets
// the same table's fields as globals, as scriptsock-lua has them, so that a
// script written for it runs unchanged.
#include <dlfcn.h>

#include <lua.hpp>

#include "bindings.h"

#define LUAHOST_MODULE_ENTRY extern "C" __attribute__((visibility("default"))) int

LUAHOST_MODULE_ENTRY luaopen_scriptsock(lua_State* L) {
  // The module's own handle, so that the exports are found by name as
  // scriptsock-lua finds them. The reference it adds keeps the code loaded
  // while closures that point into it may still be called.
  Dl_info self;
  void* module = nullptr;
  if (dladdr(reinterpret_cast<void*>(&luaopen_scriptsock), &self) != 0 && self.dli_fname != nullptr)
    module = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return luaL_error(L, "scriptsock: cannot find the module's own exports");
  lua_newtable(L);
  luahost::bindAll(L, -1, module);
  return 1;
}

// Lua's loader finds this in scriptsock.so itself (its all-in-one search).
// The table is require "scriptsock"'s own, made here if it is not yet. It
// returns nothing, so that the table has no third name in package.loaded.
LUAHOST_MODULE_ENTRY luaopen_scriptsock_globals(lua_State* L) {
  luaL_requiref(L, "scriptsock", luaopen_scriptsock, 0);
  lua_pushglobaltable(L);
  lua_pushnil(L);
  while (lua_next(L, -3) != 0) {  // module, _G, name, value
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    // Raw, so that a strict-globals metatable cannot refuse what was asked for.
    lua_rawset(L, -4);
  }
  return 0;
}
