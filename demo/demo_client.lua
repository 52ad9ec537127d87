-- The demo's client side: a second process with its own copy of the library.
-- It talks to demo_server.lua over TCP (lines, then typed values), then UDP.
--   scriptsock-lua demo_client.lua TCP_PORT SERVER_UDP_PORT UDP_PORT
local tcpPort, serverUdpPort, udpPort = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3])
assert(tcpPort and serverUdpPort and udpPort, "usage: demo_client.lua TCP_PORT SERVER_UDP_PORT UDP_PORT")
io.stdout:setvbuf("line")
local here = arg[0]:match("^(.*[/\\])") or ""
local common = dofile(here .. "demo_common.lua")("client")
local say, waitFor, line = common.say, common.waitFor, common.line

-- A polled TCP client: every read collects what has arrived. The server may
-- still be starting, so a refused connection is tried again.
local server = waitFor("the server", function()
  local s = socCreate(0, tcpPort, "127.0.0.1")
  if s >= 1 then return s end
end)
say("connected to 127.0.0.1:" .. tcpPort)

-- 1. Lines.
say("sending line 'HELLO from the client'")
socSendToken(server, "HELLO from the client\n", 0, "")
say("got line '" .. line(server) .. "'")

-- 2. Typed values in one buffer, sent in one piece.
local text = "pi and e"
say("sending BYTE 200, SHORT -1234, INT 123456789, FLOAT 3.14159, DOUBLE 2.718281828459045, '" .. text .. "'")
local b = bufferCreate()
bufferAdd(b, VT_BYTE, 200, "")
bufferAdd(b, VT_SHORT, -1234, "")
bufferAdd(b, VT_INT, 123456789, "")
bufferAdd(b, VT_FLOAT, 3.14159, "")
bufferAdd(b, VT_DOUBLE, 2.718281828459045, "")
bufferAdd(b, VT_INT, #text, "")
bufferAdd(b, VT_STRING, #text, text) -- #text: without the NUL
socSendBuffer(server, b, 0, "")
bufferDestroy(b)

waitFor("the sum", function() if socPeek(server, VT_DOUBLE, 0) == 1 then return true end end)
local sum = socReceiveReal(server, VT_DOUBLE)
say(string.format("got the sum %.16g", sum))
-- The FLOAT went as the nearest single, 3.1415901184082031.
assert(math.abs(sum - (200 - 1234 + 123456789 + 3.1415901184082031 + 2.718281828459045)) < 1e-6, "wrong sum")

-- 3. Goodbye; the client closes first.
say("sending line 'BYE'")
socSendToken(server, "BYE\n", 0, "")
socDestroy(server)

-- 4. UDP: two requests, one datagram each.
local udp = socCreate(SF_UDP, udpPort, "")
assert(udp >= 1, "client: cannot open UDP port " .. udpPort)
for i = 1, 2 do
  say("sending datagram 'PING " .. i .. "' to 127.0.0.1:" .. serverUdpPort)
  socSendToken(udp, "PING " .. i .. "\n", serverUdpPort, "127.0.0.1")
  local answer = line(udp)
  say("got datagram '" .. answer .. "' from " .. socIpAddress(udp))
  assert(answer == "PONG " .. i, "wrong answer")
end
socDestroy(udp)
say("done")
