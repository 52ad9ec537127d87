-- The library as a module of a stock Lua 5.4, after `luarocks make`:
--   lua5.4 lua_module.lua [PORT]
-- require returns one table with every function and constant, so nothing
-- becomes a global. A UDP socket sends a datagram to itself on loopback.
local scriptsock = require "scriptsock"
local port = tonumber(arg[1]) or 5560

print("scriptsock " .. scriptsock.scriptsockVersion())
print('sha256("abc") = ' .. scriptsock.sha256("abc"))

local udp = scriptsock.socCreate(scriptsock.SF_UDP, port, "")
assert(udp >= 1, "cannot open UDP port " .. port)
assert(scriptsock.socSendToken(udp, "hello from a module\n", port, "127.0.0.1") == 1, "send failed")

-- A stock interpreter has no sleep: the poll spins, with a deadline.
local deadline = os.time() + 10
local line = ""
while line == "" do
  assert(os.time() < deadline, "the datagram never came")
  line = scriptsock.socReceiveToken(udp, "\n")
end
print("received: " .. line .. " from " .. scriptsock.socIpAddress(udp))
assert(scriptsock.socDestroy(udp) == 1)
print("lua_module ok")
