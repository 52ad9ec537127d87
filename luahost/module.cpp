// require "scriptsock" for stock Lua 5.4 interpreters: the library's code is
// linked into this module, and the module's own exports are bound into the
// table that require returns, through the same binding table as scriptsock-lua.
#include <dlfcn.h>

#include <lua.hpp>

#include "bindings.h"

extern "C" __attribute__((visibility("default"))) int luaopen_scriptsock(lua_State* L) {
  // The module's own handle, so that the exports are found by name as
  // scriptsock-lua finds them. The reference it adds keeps the code loaded
  // while closures that point into it may still be called.
  Dl_info self;
  void* module = nullptr;
  if (dladdr(reinterpret_cast<void*>(&luaopen_scriptsock), &self) != 0 && self.dli_fname != nullptr)
    module = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return luaL_error(L, "scriptsock: cannot find the module's own exports");
  lua_newtable(L);
  luahost::bindExports(L, -1, module);
  luahost::bindConstants(L, -1);
  return 1;
}
