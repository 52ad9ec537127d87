-- lua-accept: the peer makes 2,000 connections, eight at a time from as
-- many processes, and holds each until the server closes it; the script
-- accepts and closes each at once, with socWait, socAccept and socDestroy on
-- a listener (socAccept never waits; socWait does) and with LuaSocket's
-- server:accept() and c:close().
--   scriptsock-lua bench/lua/accept.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")
common.ipv4Only("lua-accept")
local socket = common.socket

local count = common.quick and 200 or 2000
local CONNECTING = 8  -- below the library's backlog of 16, so no connection waits on a full one

-- Each run listens on a port of its own: the closed connections of the last
-- one linger on its port for a while.
local function library()
  local port = common.freePort()
  local listener = socCreate(SF_LISTEN, port, nil)
  if listener <= 0 then return nil end
  local peer = common.peer("connect", port, count, CONNECTING)
  local accepted, start, first, last = 0, common.now(), nil, nil
  -- socAccept never waits: socWait sleeps until a connection is there, then
  -- every waiting one is taken.
  while accepted < count and not common.timedOut(start) do
    if socWait(1) == listener then
      local connection = socAccept(listener)
      while connection > 0 do
        socDestroy(connection)
        accepted = accepted + 1
        last = common.now()
        first = first or last
        connection = socAccept(listener)
      end
    end
  end
  peer:finish()
  socDestroy(listener)
  return accepted == count and last - first or nil
end

local function luasocket()
  local port = common.freePort()
  local server = assert(socket.bind("127.0.0.1", port))
  server:settimeout(common.GIVE_UP_SECONDS)
  local peer = common.peer("connect", port, count, CONNECTING)
  local accepted, first, last = 0, nil, nil
  while accepted < count do
    local connection = server:accept()
    if not connection then break end
    connection:close()
    accepted = accepted + 1
    last = common.now()
    first = first or last
  end
  peer:finish()
  server:close()
  return accepted == count and last - first or nil
end

local mine, theirs = common.alternate(library, luasocket)
-- From the first accept to the last: the peer's start is in neither.
local rate = function(seconds) return seconds and seconds > 0 and (count - 1) / seconds or nil end
common.ratio("lua-accept", common.faster(rate(mine), rate(theirs)), 1.0)
common.row("lua-accept", ("%d connections accepted and closed, per second"):format(count),
           common.format(rate(mine), "%.0f"), common.format(rate(theirs), "%.0f"))
