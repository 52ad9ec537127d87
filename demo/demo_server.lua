-- The demo's server side: one process with its own copy of the library.
-- It answers one TCP client (lines, then typed values), then UDP requests.
--   scriptsock-lua demo_server.lua TCP_PORT UDP_PORT CLIENT_UDP_PORT
local tcpPort, udpPort, clientUdpPort = tonumber(arg[1]), tonumber(arg[2]), tonumber(arg[3])
assert(tcpPort and udpPort and clientUdpPort, "usage: demo_server.lua TCP_PORT UDP_PORT CLIENT_UDP_PORT")
io.stdout:setvbuf("line") -- the transcript interleaves with the client's
local here = arg[0]:match("^(.*[/\\])") or ""
local common = dofile(here .. "demo_common.lua")("server")
local say, waitFor, line = common.say, common.waitFor, common.line

-- UDP first, so that it is ready before the client can send to it. A reader
-- thread collects datagrams while the server is busy with TCP.
local udp = socCreate(SF_UDP + SF_THREADED, udpPort, "")
assert(udp >= 1, "server: cannot open UDP port " .. udpPort)
local listener = socCreate(SF_LISTEN + SF_THREADED, tcpPort, "")
assert(listener >= 1, "server: cannot listen on TCP port " .. tcpPort)
say("listening on TCP port " .. tcpPort .. ", UDP port " .. udpPort)

local client = waitFor("a client", function()
  local c = socAccept(listener)
  if c ~= 0 then return c end
end)
say("a client connected from " .. socIpAddress(client))

-- 1. Lines.
say("got line '" .. line(client) .. "'")
say("answering 'WELCOME'")
socSendToken(client, "WELCOME\n", 0, "")

-- 2. Typed values: BYTE, SHORT, INT, FLOAT, DOUBLE, then a length and text.
local FIXED = 1 + 2 + 4 + 4 + 8 + 4
waitFor("typed values", function() if socPeek(client, VT_STRING, FIXED) == 1 then return true end end)
local byte = socReceiveReal(client, VT_BYTE)
local short = socReceiveReal(client, VT_SHORT)
local int = socReceiveReal(client, VT_INT)
local float = socReceiveReal(client, VT_FLOAT)
local double = socReceiveReal(client, VT_DOUBLE)
local length = socReceiveReal(client, VT_INT)
waitFor("the text", function() if socPeek(client, VT_STRING, length) == 1 then return true end end)
local text = socReceiveString(client, 0, length)
say(string.format("got BYTE %d, SHORT %d, INT %d, FLOAT %.8g (the nearest single), DOUBLE %.16g", byte, short, int, float, double))
say(string.format("got %d bytes of text: '%s'", length, text))

local sum = byte + short + int + float + double
say(string.format("answering with their sum as a DOUBLE: %.16g", sum))
local reply = bufferCreate()
bufferAdd(reply, VT_DOUBLE, sum, "")
socSendBuffer(client, reply, 0, "")
bufferDestroy(reply)

-- 3. The client says goodbye and closes first.
say("got line '" .. line(client) .. "'")
socDestroy(client)
socDestroy(listener)

-- 4. UDP: answer two requests, each to its sender.
for _ = 1, 2 do
  local request = line(udp)
  local from = socIpAddress(udp)
  say("got datagram '" .. request .. "' from " .. from)
  local answer = request:gsub("^PING", "PONG")
  say("answering '" .. answer .. "' to " .. from .. ":" .. clientUdpPort)
  socSendToken(udp, answer .. "\n", clientUdpPort, from)
end
socDestroy(udp)
say("done")
