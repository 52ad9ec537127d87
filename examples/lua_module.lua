-- The library as a module of a stock Lua 5.4, after `luarocks make`:
--   lua5.4 lua_module.lua [PORT]
-- require returns one table with every function and constant, sleep and
-- clock, so nothing becomes a global (lua5.4 -l scriptsock.globals SCRIPT
-- runs a script written for scriptsock-lua instead). A UDP socket sends a
-- datagram to itself on loopback.
local scriptsock = require "scriptsock"
local port = tonumber(arg[1]) or 5560

print("scriptsock " .. scriptsock.scriptsockVersion())
print('sha256("abc") = ' .. scriptsock.sha256("abc"))

local udp = scriptsock.socCreate(scriptsock.SF_UDP, port, "")
assert(udp >= 1, "cannot open UDP port " .. port)
assert(scriptsock.socSendToken(udp, "hello from a module\n", port, "127.0.0.1") == 1, "send failed")

-- The module brings sleep and clock, as scriptsock-lua has them.
local deadline = scriptsock.clock() + 10
local line = scriptsock.socReceiveToken(udp, "\n")
while line == "" do
  assert(scriptsock.clock() < deadline, "the datagram never came")
  scriptsock.sleep(0.01)
  line = scriptsock.socReceiveToken(udp, "\n")
end
print("received: " .. line .. " from " .. scriptsock.socIpAddress(udp))
assert(scriptsock.socDestroy(udp) == 1)
print("lua_module ok")
