-- Run by the unpacked archive's own scriptsock-lua, with no --lib: the
-- library it finds must be the archive's, and it must work.
--   scriptsock-lua archive_smoke.lua VERSION PORT
local version, port = arg[1], assert(tonumber(arg[2]), "usage: archive_smoke.lua VERSION PORT")
assert(scriptsockVersion() == version, "version " .. scriptsockVersion() .. ", expected " .. version)
assert(sha256("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
local b = bufferCreate()
assert(bufferAdd(b, VT_INT, -2, nil) == 1 and bufferAdd(b, VT_STRING, 3, "hi\n") == 1)
local udp = socCreate(SF_UDP, port, "")
assert(udp == 1, "socCreate")
assert(socSendBuffer(udp, b, port, "127.0.0.1") == 1)
local deadline = os.time() + 10
while socPeek(udp, VT_STRING, 7) == 0 do
  assert(os.time() < deadline, "the datagram never came")
  sleep(0.01)
end
assert(socReceiveReal(udp, VT_INT) == -2 and socReceiveToken(udp, "\n") == "hi")
assert(socIpAddress(udp) == "127.0.0.1")
assert(socDestroy(udp) == 1 and bufferDestroy(b) == 1)
print("archive smoke passed")
