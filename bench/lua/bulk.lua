-- lua-bulk: 256 MiB from the peer, read 1024 bytes a call, through a polled
-- and a threaded library socket and through LuaSocket.
--   scriptsock-lua bench/lua/bulk.lua [--quick] [--ipv6]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")

local PIECE = 1024
local total = (common.quick and 16 or 256) * 1024 * 1024

-- Polls without waiting: a read that finds too little is made again.
local function library(port, flags)
  return common.timedLibrary(port, flags, function(s, start)
    local taken, spins = 0, 0
    while taken < total do
      local piece = socReceiveString(s, 0, PIECE)
      local length = #piece
      if length == PIECE then
        taken = taken + length
      elseif length ~= 0 then
        break  -- a short piece: bytes were lost
      else
        spins = spins + 1
        if common.givesUp(spins, start) then break end
      end
    end
    return taken == total
  end)
end

local function luasocket(port)
  return common.timedLuaSocket(port, function(c)
    local taken = 0
    while taken < total do
      local piece = c:receive(PIECE)
      if not piece then break end
      taken = taken + #piece
    end
    return taken == total
  end)
end

common.eachMode("lua-bulk", "bytes", total, library, luasocket,
                function(seconds) return total / seconds / 1e6 end,
                function(name) return ("%d MiB, 1024 bytes a call, %s, MB/s"):format(total >> 20, name) end)
