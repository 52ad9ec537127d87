-- lua-typed: 1,000,000 little-endian int32 values, read one a call with
-- socReceiveReal(s, VT_INT) on a polled and a threaded socket, and with
-- LuaSocket's c:receive(4) and string.unpack("<i4", ...).
--   scriptsock-lua bench/lua/typed.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")

local count = common.quick and 100000 or 1000000
local SUM = count * (count + 1) // 2  -- the peer sends 1 to count

-- The values are never 0, so a 0 means that no whole value was queued yet.
local function library(port, flags)
  return common.timedLibrary(port, flags, function(s, start)
    local taken, spins, sum = 0, 0, 0
    while taken < count do
      local value = socReceiveReal(s, VT_INT)
      if value ~= 0 then
        taken = taken + 1
        sum = sum + value
      else
        spins = spins + 1
        if common.givesUp(spins, start) then break end
      end
    end
    return taken == count and sum == SUM
  end)
end

local function luasocket(port)
  return common.timedLuaSocket(port, function(c)
    local taken, sum = 0, 0
    local unpack = string.unpack
    while taken < count do
      local bytes = c:receive(4)
      if not bytes then break end
      taken = taken + 1
      sum = sum + unpack("<i4", bytes)
    end
    return taken == count and sum == SUM
  end)
end

common.eachMode("lua-typed", "ints", count, library, luasocket,
                function(seconds) return count / seconds / 1e6 end,
                function(name) return ("%d int32 values, %s, M values/s"):format(count, name) end, "%.2f")
