-- A chat server: every line a client sends goes to every other client. One
-- socWait serves the listener and all clients at once, and socStatus tells
-- when a client has gone, so no heartbeat and no sleep are needed.
--   scriptsock-lua chat_server.lua [PORT] [CLIENTS] [SEND_QUEUE]
-- It stops once CLIENTS clients have come and gone.
--
-- Nothing here waits on one client: sends go into each client's send queue
-- (socSendToken answers 0 instead of waiting when it is full, and such a
-- client is let go, as chat servers do with a client whose backlog passes
-- SEND_QUEUE bytes), and socWait returns a client only when a read can make
-- progress, so half a line sent and left there costs nothing.
local port = tonumber(arg[1]) or 5556
local expected = tonumber(arg[2]) or 3
local TIMEOUT = 10 -- seconds without any event before giving up
local SEND_QUEUE = tonumber(arg[3]) or 1024 * 1024 -- bytes a client may fall behind by
io.stdout:setvbuf("line")

local listener = socCreate(SF_LISTEN, port, "")
assert(listener >= 1, "cannot listen on port " .. port .. ": " .. socError(0))
socOption(listener, OPT_SEND_QUEUE, SEND_QUEUE) -- every client accepted takes it
print("chat: listening on port " .. port)

local clients = {} -- handle -> name
local joined, left, relayed = 0, 0, 0

local function leave(handle, why)
  print("chat: " .. clients[handle] .. " left" .. (why and " (" .. why .. ")" or ""))
  clients[handle] = nil
  socDestroy(handle)
  left = left + 1
end

local function relay(from, line)
  local tooSlow = {}
  for handle in pairs(clients) do
    if handle ~= from then
      if socSendToken(handle, clients[from] .. ": " .. line .. "\n", 0, "") == 1 then
        relayed = relayed + 1
      else
        tooSlow[#tooSlow + 1] = handle -- its queue is full: it stopped reading
      end
    end
  end
  for _, handle in ipairs(tooSlow) do leave(handle, socError(handle)) end
end

while left < expected do
  local ready = socWait(TIMEOUT)
  assert(ready ~= 0, "nothing happened for " .. TIMEOUT .. " s")
  if ready == listener then
    -- Accept every client waiting, not just one.
    local client = socAccept(listener)
    while client ~= 0 do
      joined = joined + 1
      clients[client] = "client" .. joined
      print("chat: " .. clients[client] .. " joined from " .. socIpAddress(client))
      client = socAccept(listener)
    end
  elseif clients[ready] then
    -- Every whole line queued, then see whether the client is still there.
    -- An unfinished line stays queued, and the client is not ready again
    -- until more of it comes.
    local line = socReceiveToken(ready, "\n")
    while line ~= "" and clients[ready] do
      relay(ready, line)
      line = socReceiveToken(ready, "\n")
    end
    if clients[ready] and socStatus(ready) == 0 then leave(ready) end
  end
end

socDestroy(listener)
print("chat: " .. joined .. " clients, " .. relayed .. " lines relayed")
