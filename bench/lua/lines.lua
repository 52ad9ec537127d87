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

for _, mode in ipairs({{"polled", 0}, {"threaded", SF_THREADED}}) do
  local name, flags = mode[1], mode[2]
  local peer = common.peer("send", "lines", count, 2 * common.repeats):listening()
  local mine, theirs = common.alternate(function() return library(peer.port, flags) end,
                                        function() return luasocket(peer.port) end)
  peer:finish()
  local rate = function(seconds) return seconds and count / seconds / 1e6 end
  common.ratio("lua-lines-" .. name, common.faster(rate(mine), rate(theirs)), 1.0)
  common.row("lua-lines-" .. name, ("%d lines of 12 bytes, %s, M lines/s"):format(count, name),
             common.format(rate(mine), "%.2f"), common.format(rate(theirs), "%.2f"))
end
