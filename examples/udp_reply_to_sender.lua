-- A UDP server that answers each datagram's own sender, whatever address and
-- port it came from: socDatagramAddress and socDatagramPort name the sender of
-- the datagram at the front of the queue, and socDatagramSize says how much of
-- it is left, so a datagram is read whole and nothing runs into the next one.
--   scriptsock-lua udp_reply_to_sender.lua [PORT] [COUNT]
local port = tonumber(arg[1]) or 5557
local count = tonumber(arg[2]) or 3
local TIMEOUT = 10
io.stdout:setvbuf("line")

local u = socCreate(SF_UDP, port, "")
assert(u >= 1, "cannot open UDP port " .. port .. ": " .. socError(0))
print("replier: listening on port " .. port)

local answered = 0
while answered < count do
  assert(socWait(TIMEOUT) == u, "no datagram for " .. TIMEOUT .. " s")
  local size = socDatagramSize(u)
  while size > 0 do
    local sender, senderPort = socDatagramAddress(u), socDatagramPort(u)
    -- A datagram holds at most 1024 bytes, so one read takes it whole.
    local text = socReceiveString(u, 0, size)
    print("replier: '" .. text .. "' from " .. sender .. ":" .. senderPort)
    socSendToken(u, "echo: " .. text, senderPort, sender)
    answered = answered + 1
    size = socDatagramSize(u)
  end
end

socDestroy(u)
print("replier: answered " .. answered .. " datagrams")
