-- lua-udp: the peer sends 64-byte datagrams as fast as it can, from six
-- processes; the script takes one a call, with socReceiveString(s, 0, 64) on
-- a polled and a threaded library socket and with LuaSocket's u:receive().
-- The figure is the datagrams received per second from the first to the
-- last, so a lost one counts against its side.
--   scriptsock-lua bench/lua/udp.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")
common.ipv4Only("lua-udp")
local socket = common.socket

local SIZE = 64
local count = common.quick and 20000 or 200000
local QUIET_SECONDS = 0.3  -- the peer is done once nothing came for this long
local FIRST_WAIT_SECONDS = 10
-- One Python sender sends slower than either side receives, and the figure
-- would be its own; six send faster, so the script's side sets the rate.
local SENDERS = 6

-- Counts what arrives until the peer has stopped: the datagrams and the
-- seconds from the first to the last.
local function tally(received, first, last)
  if received < 2 then return nil end
  return {received = received, seconds = last - first}
end

local function library(flags)
  local port = common.freePort()
  local s = socCreate(flags, port, nil)
  if s <= 0 then return nil end
  local peer = common.peer("udp", port, count, SIZE, SENDERS)
  local received, first, last = 0, nil, nil
  local begun = common.now()
  while true do
    local datagram = socReceiveString(s, 0, SIZE)
    local now = common.now()
    if datagram ~= "" then
      received = received + 1
      first = first or now
      last = now
    elseif (last and now - last > QUIET_SECONDS) or (not last and now - begun > FIRST_WAIT_SECONDS) then
      break
    end
  end
  peer:finish()
  socDestroy(s)
  return tally(received, first, last)
end

local function luasocket()
  local port = common.freePort()
  local u = socket.udp()
  assert(u:setsockname("127.0.0.1", port))
  local peer = common.peer("udp", port, count, SIZE, SENDERS)
  local received, first, last = 0, nil, nil
  u:settimeout(FIRST_WAIT_SECONDS)
  while true do
    local datagram = u:receive()
    if not datagram then break end
    local now = common.now()
    received = received + 1
    first = first or now
    last = now
    u:settimeout(QUIET_SECONDS)
  end
  peer:finish()
  u:close()
  return tally(received, first, last)
end

-- The best rate of each side, alternating; its loss beside it.
local function measure(flags)
  local best = {}
  for _ = 1, common.repeats do
    for name, run in pairs({luasocket = luasocket, library = function() return library(flags) end}) do
      local t = run()
      if t and t.seconds > 0 then
        local rate = (t.received - 1) / t.seconds
        if not best[name] or rate > best[name].rate then
          best[name] = {rate = rate, lost = 100 * (count - t.received) / count}
        end
      end
    end
  end
  return best.library, best.luasocket
end

for _, mode in ipairs({{"polled", SF_UDP}, {"threaded", SF_UDP + SF_THREADED}}) do
  local name, flags = mode[1], mode[2]
  local mine, theirs = measure(flags)
  common.ratio("lua-udp-" .. name, common.faster(mine and mine.rate / 1e3, theirs and theirs.rate / 1e3), 1.0)
  local shown = function(side)
    return side and ("%.0f (%.1f%% lost)"):format(side.rate / 1e3, side.lost) or "failed"
  end
  common.row("lua-udp-" .. name, ("%d datagrams of 64 bytes, %s, thousands/s"):format(count, name),
             shown(mine), shown(theirs))
end
