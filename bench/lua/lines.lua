-- lua-lines: 1,000,000 short lines, read one a call with
-- socReceiveToken(s, "\n") on a polled and a threaded socket, and with
-- LuaSocket's c:receive("*l").
--   scriptsock-lua bench/lua/lines.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")

local count = common.quick and 100000 or 1000000
local LAST = ("line %07d"):format(count - 1)

local function library(port, flags)
  return common.timedLibrary(port, flags, function(s, start)
    local taken, spins, line = 0, 0, ""
    while taken < count do
      line = socReceiveToken(s, "\n")
      if line ~= "" then
        taken = taken + 1
      else
        spins = spins + 1
        if common.givesUp(spins, start) then break end
      end
    end
    return taken == count and line == LAST
  end)
end

local function luasocket(port)
  return common.timedLuaSocket(port, function(c)
    local taken, line = 0, nil
    while taken < count do
      line = c:receive("*l")
      if not line then break end
      taken = taken + 1
    end
    return taken == count and line == LAST
  end)
end

common.eachMode("lua-lines", "lines", count, library, luasocket,
                function(seconds) return count / seconds / 1e6 end,
                function(name) return ("%d lines of 12 bytes, %s, M lines/s"):format(count, name) end, "%.2f")
