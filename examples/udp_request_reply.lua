-- UDP request and reply between two sockets on this machine. Each request is
-- one datagram; the replier answers whoever sent it, learned through
-- socIpAddress.
--   scriptsock-lua udp_request_reply.lua [PORT_A] [PORT_B]
local portA = tonumber(arg[1]) or 5558
local portB = tonumber(arg[2]) or 5559
local TIMEOUT = 10

-- For UDP, port is the local port to receive on; host is not used.
-- The asker is polled; the replier has a reader thread, so datagrams pile up
-- in its queue while the script does something else.
local asker = socCreate(SF_UDP, portA, "")
local replier = socCreate(SF_UDP + SF_THREADED, portB, "")
assert(asker >= 1 and replier >= 1, "cannot open UDP ports " .. portA .. " and " .. portB)
assert(socIpAddress(replier) == "", "no sender before the first datagram")

-- Datagrams have no length on the queue, so each ends in "\n" and is read
-- as a token.
local function receiveLine(socket)
  local deadline = os.time() + TIMEOUT
  while true do
    local line = socReceiveToken(socket, "\n")
    if line ~= "" then return line end
    assert(os.time() < deadline, "no datagram came")
    sleep(0.01)
  end
end

for i = 1, 3 do
  -- Every send names its destination; it is looked up anew each time.
  assert(socSendToken(asker, "SQUARE " .. i .. "\n", portB, "127.0.0.1") == 1, "send failed")
  local request = receiveLine(replier)
  local sender = socIpAddress(replier) -- the sender of the last datagram
  print("replier: '" .. request .. "' from " .. sender)
  local n = tonumber(request:match("^SQUARE (%d+)$"))
  -- The asker's port is known here by agreement: the library does not report
  -- the sender's port.
  socSendToken(replier, "IS " .. n * n .. "\n", portA, sender)
  local reply = receiveLine(asker)
  print("asker: '" .. reply .. "' from " .. socIpAddress(asker))
  assert(reply == "IS " .. i * i)
end

socDestroy(asker)
socDestroy(replier)
print("udp request and reply ok")
