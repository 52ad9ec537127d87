-- lua-bulk: 256 MiB from the peer, read 1024 bytes a call, through a polled
-- and a threaded library socket and through LuaSocket.
--   scriptsock-lua bench/lua/bulk.lua [--quick] [--ipv6]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")

local PIECE = 1024
local total = (common.quick and 16 or 256) * 1024 * 1024

local function library(port, flags)
  return common.timedLibrary(port, flags, function(s, start) return common.readPieces(s, total, PIECE, start) end)
end

local function luasocket(port)
  return common.timedLuaSocket(port, function(c) return common.receivePieces(c, total, PIECE) end)
end

common.eachMode("lua-bulk", "bytes", total, library, luasocket,
                function(seconds) return total / seconds / 1e6 end,
                function(name) return ("%d MiB, 1024 bytes a call, %s, MB/s"):format(total >> 20, name) end)
