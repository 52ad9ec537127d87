-- lua-fanout: a relay server on one wait sends every line one client sends
-- to every other client: 199 readers and one client that never reads. The
-- figure is lines delivered per second to the readers, as the peer counts
-- them, with the library (a send queue on each client, socWait, socAccept,
-- socReceiveToken, socSendToken) and with LuaSocket (settimeout(0),
-- socket.select on reads and on writes for clients with bytes waiting, and
-- the partial-send bookkeeping it needs). Both keep at most QUEUE_LIMIT bytes
-- waiting for a client and drop a line that would pass it, which only the
-- silent client ever meets.
--   scriptsock-lua bench/lua/fanout.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")
common.ipv4Only("lua-fanout")
local socket = common.socket

local READERS = 199
local LINES = common.quick and 2000 or 10000
local SIZE = 64
local QUEUE_LIMIT = 4 * 1024 * 1024
local WELCOME = "welcome\n"
local IDLE_SECONDS = 10  -- nothing at all for this long: the run failed

-- Runs a server loop against the peer: `serve(port, clients)` returns once
-- every client has gone, or nil when it gave up. The peer's seconds, or nil.
local function run(serve)
  local port = common.freePort()
  local peer = common.peer("fanout", port, READERS, LINES, SIZE)
  local served = serve(port, READERS + 2)
  local said = peer.pipe:read("a")  -- "done SECONDS", to the microsecond
  peer.pipe:close()
  local seconds = tonumber(said:match("done (%-?[%d.]+)"))
  return served and seconds and seconds > 0 and seconds or nil
end

local function library(port, clients)
  local listener = socCreate(SF_LISTEN, port, nil)
  if listener <= 0 then return nil end
  socOption(listener, OPT_SEND_QUEUE, QUEUE_LIMIT)  -- each accepted client takes it
  local connected, gone = {}, 0
  local function relay(from, line)
    for client in pairs(connected) do
      if client ~= from then socSendToken(client, line, 0, "") end  -- 0: queue full, line dropped
    end
  end
  while gone < clients do
    local ready = socWait(IDLE_SECONDS)
    if ready == 0 then break end
    if ready == listener then
      local client = socAccept(listener)
      while client > 0 do
        connected[client] = true
        socSendToken(client, WELCOME, 0, "")
        client = socAccept(listener)
      end
    else
      local line = socReceiveToken(ready, "\n")
      while line ~= "" do
        relay(ready, line .. "\n")
        line = socReceiveToken(ready, "\n")
      end
      if socStatus(ready) == 0 then
        connected[ready] = nil
        socDestroy(ready)
        gone = gone + 1
      end
    end
  end
  for client in pairs(connected) do socDestroy(client) end
  socDestroy(listener)
  return gone == clients
end

-- A client's bytes not yet taken by the system: whole pieces in order, the
-- first perhaps partly sent.
local function outbox()
  return {pieces = {}, first = 1, last = 0, offset = 0, bytes = 0}
end

local function luasocket(port, clients)
  local server = assert(socket.bind("127.0.0.1", port))
  server:settimeout(0)
  local reading, partial, boxes, gone = {server}, {}, {}, 0

  local function flush(client)
    local box = boxes[client]
    while box.first <= box.last do
      local piece = box.pieces[box.first]
      local sent, err, last = client:send(piece, box.offset + 1)
      sent = sent or last
      box.bytes = box.bytes - (sent - box.offset)
      if sent < #piece then
        box.offset = sent
        return err ~= "closed"
      end
      box.pieces[box.first], box.first, box.offset = nil, box.first + 1, 0
    end
    return true
  end

  local function queue(client, piece)
    local box = boxes[client]
    if box.bytes + #piece > QUEUE_LIMIT then return end
    box.last = box.last + 1
    box.pieces[box.last], box.bytes = piece, box.bytes + #piece
    if box.last == box.first then flush(client) end
  end

  local function drop(client)
    for i = #reading, 1, -1 do
      if reading[i] == client then table.remove(reading, i) end
    end
    boxes[client], partial[client] = nil, nil
    client:close()
    gone = gone + 1
  end

  while gone < clients do
    local writing = {}
    for client, box in pairs(boxes) do
      if box.bytes > 0 then writing[#writing + 1] = client end
    end
    local readable, writable, err = socket.select(reading, writing, IDLE_SECONDS)
    if err == "timeout" then break end
    for _, client in ipairs(writable) do
      if boxes[client] then flush(client) end
    end
    for _, client in ipairs(readable) do
      if client == server then
        local accepted = server:accept()
        while accepted do
          accepted:settimeout(0)
          reading[#reading + 1], boxes[accepted] = accepted, outbox()
          queue(accepted, WELCOME)
          accepted = server:accept()
        end
      elseif boxes[client] then
        local line, status, rest
        repeat
          line, status, rest = client:receive("*l", partial[client])
          partial[client] = nil
          if line then
            for other in pairs(boxes) do
              if other ~= client then queue(other, line .. "\n") end
            end
          end
        until not line
        if status == "closed" then
          drop(client)
        else
          partial[client] = rest ~= "" and rest or nil
        end
      end
    end
  end
  for client in pairs(boxes) do client:close() end
  server:close()
  return gone == clients
end

local mine, theirs = common.alternate(function() return run(library) end, function() return run(luasocket) end)
local rate = function(seconds) return seconds and READERS * LINES / seconds / 1e3 end
common.ratio("lua-fanout", common.faster(rate(mine), rate(theirs)), 1.0)
common.row("lua-fanout", ("%d lines of %d bytes to %d readers beside one that never reads, thousands/s"):format(
  LINES, SIZE, READERS), common.format(rate(mine), "%.0f"), common.format(rate(theirs), "%.0f"))
