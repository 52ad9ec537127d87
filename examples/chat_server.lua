-- A chat server: every line a client sends goes to every other client. One
-- socWait serves the listener and all clients at once, and socStatus tells
-- when a client has gone, so no heartbeat and no sleep are needed.
--   scriptsock-lua chat_server.lua [PORT] [CLIENTS]
-- It stops once CLIENTS clients have come and gone.
local port = tonumber(arg[1]) or 5556
local expected = tonumber(arg[2]) or 3
local TIMEOUT = 10 -- seconds without any event before giving up
io.stdout:setvbuf("line")

local listener = socCreate(SF_LISTEN, port, "")
assert(listener >= 1, "cannot listen on port " .. port .. ": " .. socError(0))
print("chat: listening on port " .. port)

local clients = {} -- handle -> name
local joined, left, relayed = 0, 0, 0

local function relay(from, line)
  for handle, name in pairs(clients) do
    if handle ~= from then
      socSendToken(handle, clients[from] .. ": " .. line .. "\n", 0, "")
      relayed = relayed + 1
    end
  end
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
  else
    -- Every whole line queued, then see whether the client is still there.
    -- (An unfinished line stays queued; the read that finds no delimiter
    -- keeps the client out of the waits until more of it comes.)
    local line = socReceiveToken(ready, "\n")
    while line ~= "" do
      relay(ready, line)
      line = socReceiveToken(ready, "\n")
    end
    if socStatus(ready) == 0 then
      print("chat: " .. clients[ready] .. " left")
      clients[ready] = nil
      socDestroy(ready)
      left = left + 1
    end
  end
end

socDestroy(listener)
print("chat: " .. joined .. " clients, " .. relayed .. " lines relayed")
