-- luarocks make scriptsock-1.1.0-1.rockspec: builds require "scriptsock" for
-- Lua 5.4 with CMake and installs it into the rocks tree. The version here
-- follows the CMake project's; the luarocks test checks that they agree.
rockspec_format = "3.0"
package = "scriptsock"
version = "1.1.0-1"
source = {
  url = "git+file:///scriptsock",
  tag = "v1.1.0",
}
description = {
  summary = "TCP, UDP and multicast sockets, byte buffers and SHA-256 through numeric handles",
  detailed = [[
    The scriptsock library as a Lua module: require "scriptsock" returns a table
    with every function of the library, its SF_*, VT_*, OPT_* and TLS_*
    constants, sleep and clock; require "scriptsock.globals" sets them as
    globals, as the scriptsock-lua host has them.
  ]],
  license = "MIT",
}
dependencies = {
  "lua >= 5.4, < 5.5",
}
build = {
  type = "command",
  build_command = [[mkdir -p build && cmake -S . -B build/luarocks -DCMAKE_BUILD_TYPE=Release -DSCRIPTSOCK_TESTS=OFF ]]
    .. [[-DSCRIPTSOCK_REPRODUCIBLE=ON >build/luarocks.log && ]]
    .. [[cmake --build build/luarocks --target scriptsock_lua_module -j 8 >>build/luarocks.log]],
  install = {
    lib = { scriptsock = "build/luarocks/lua/scriptsock.so" },
  },
}
