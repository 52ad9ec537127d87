-- lua-lines: 1,000,000 short lines, read one a call with
-- socReceiveToken(s, "\n") on a polled and a threaded socket, and with
-- LuaSocket's c:receive("*l").
--   scriptsock-lua bench/lua/lines.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")
local socket = common.socket

local count = common.quick and 100000 or 1000000
local LAST = ("line %07d"):format(count - 1)

local function library(port, flags)
  local s = socCreate(flags, port, "127.0.0.1")
  if s <= 0 then return nil end
  local start, taken, spins, line = common.now(), 0, 0, ""
  while taken < count do
    line = socReceiveToken(s, "\n")
    if line ~= "" then
      taken = taken + 1
    else
      spins = spins + 1
      if spins % 4096 == 0 and common.timedOut(start) then break end
    end
  end
  local seconds = common.now() - start
  socDestroy(s)
  return taken == count and line == LAST and seconds or nil
end

local function luasocket(port)
  local c = socket.connect("127.0.0.1", port)
  if not c then return nil end
  local start, taken, line = common.now(), 0, nil
  while taken < count do
    line = c:receive("*l")
    if not line then break end
    taken = taken + 1
  end
  local seconds = common.now() - start
  c:close()
  return taken == count and line == LAST and seconds or nil
end

common.eachMode("lua-lines", "lines", count, library, luasocket,
                function(seconds) return count / seconds / 1e6 end,
                function(name) return ("%d lines of 12 bytes, %s, M lines/s"):format(count, name) end, "%.2f")
