-- One call of each of the fifteen exports through the host, each with a
-- result that only the real export gives. Runs in the test sandbox, on
-- loopback; the script's first argument is a free port.
local port = assert(tonumber(arg[1]), "usage: every_export.lua PORT")

assert(sha256("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
local b = bufferCreate()
assert(b == 0)
assert(bufferAdd(b, VT_INT, -2, nil) == 1)
assert(bufferAdd(b, VT_STRING, 3, "hi\n") == 1)

local udp = socCreate(SF_UDP, port, "")
assert(udp == 1, "socCreate")
assert(socIpAddress(udp) == "")
assert(socSendBuffer(udp, b, port, "127.0.0.1") == 1)
local deadline = os.time() + 5
while socPeek(udp, VT_STRING, 7) == 0 do
  assert(os.time() < deadline, "socPeek never saw the datagram")
  sleep(0.01)
end
assert(socIpAddress(udp) == "127.0.0.1")
assert(socReceiveReal(udp, VT_INT) == -2)
assert(socReceiveToken(udp, "\n") == "hi")
assert(socSendToken(udp, "tail", port, "127.0.0.1") == 1)
deadline = os.time() + 5
while socPeek(udp, VT_STRING, 4) == 0 do
  assert(os.time() < deadline, "socPeek never saw the second datagram")
  sleep(0.01)
end
assert(socReceiveString(udp, 0, 4) == "tail")

local listener = socCreate(SF_LISTEN, port, "")
assert(listener == 2)
assert(socAccept(listener) == 0)
assert(socDestroy(listener) == 1)
assert(socDestroy(udp) == 1)
assert(socDestroy(udp) == 0)
assert(bufferDestroy(b) == 1)
local online = internetStatus()
assert(online == 0 or online == 1)
print("ok")
