-- Whole-number results come back as Lua integers, reals as floats; clock()
-- is a steady sub-second clock. Runs in the test sandbox; arg[1] is a free port.
local port = assert(tonumber(arg[1]), "usage: integers.lua PORT")

local function integer(value, what)
  assert(math.type(value) == "integer", what .. " gave " .. tostring(value) .. ", a " .. tostring(math.type(value)))
  return value
end
local function float(value, what)
  assert(math.type(value) == "float", what .. " gave " .. tostring(value) .. ", a " .. tostring(math.type(value)))
  return value
end

local u = integer(socCreate(SF_UDP, port, ""), "socCreate")
assert(tostring(u) == "1", "a handle prints as " .. tostring(u))
integer(socLocalPort(u), "socLocalPort")
integer(socStatus(u), "socStatus")
integer(socAvailable(u), "socAvailable")
assert(integer(socAddressFamily(u), "socAddressFamily") == 4, "a UDP socket is IPv4")
integer(socOption(u, OPT_MULTICAST_TTL, 2), "socOption")
integer(socCreate(SF_UDP, port, ""), "a failed socCreate")
integer(socStatus(99), "socStatus of no socket")
local b = integer(bufferCreate(), "bufferCreate")
integer(bufferAdd(b, VT_BYTE, 200, nil), "bufferAdd")
bufferAdd(b, VT_SHORT, -2, nil)
bufferAdd(b, VT_INT, 70000, nil)
bufferAdd(b, VT_FLOAT, 1.5, nil)
bufferAdd(b, VT_DOUBLE, 3, nil)
integer(socSendBuffer(u, b, port, "127.0.0.1"), "socSendBuffer")
local start = clock()
float(start, "clock")
while socPeek(u, VT_STRING, 19) == 0 do
  assert(clock() - start < 5, "the datagram never came")
  sleep(0.01)
end
integer(socPeek(u, VT_STRING, 19), "socPeek")
assert(integer(socReceiveReal(u, VT_BYTE), "VT_BYTE") == 200)
assert(integer(socReceiveReal(u, VT_SHORT), "VT_SHORT") == -2)
assert(integer(socReceiveReal(u, VT_INT), "VT_INT") == 70000)
assert(float(socReceiveReal(u, VT_FLOAT), "VT_FLOAT") == 1.5)
assert(float(socReceiveReal(u, VT_DOUBLE), "VT_DOUBLE") == 3.0)  -- a double stays a float, whole or not
integer(socReceiveReal(u, VT_INT), "VT_INT with nothing queued")
integer(socSendToken(u, "x", port, "127.0.0.1"), "socSendToken")
integer(internetStatus(), "internetStatus")
-- The buffer's own reads take the same types back, as socReceiveReal does.
assert(integer(bufferSize(b), "bufferSize") == 19)
assert(integer(bufferRead(b, VT_BYTE), "bufferRead VT_BYTE") == 200)
assert(integer(bufferRead(b, VT_SHORT), "bufferRead VT_SHORT") == -2)
assert(integer(bufferRead(b, VT_INT), "bufferRead VT_INT") == 70000)
assert(float(bufferRead(b, VT_FLOAT), "bufferRead VT_FLOAT") == 1.5)
assert(float(bufferRead(b, VT_DOUBLE), "bufferRead VT_DOUBLE") == 3.0)
integer(bufferRead(b, VT_INT), "bufferRead past the end")
assert(integer(bufferSeek(b, 0), "bufferSeek") == 1)
assert(bufferReadText(b, 0) == "")
assert(#bufferSha256(b) == 64)
integer(socReceiveBuffer(u, b, 0), "socReceiveBuffer")
integer(bufferSave(b, ""), "bufferSave")
integer(bufferLoad(b, ""), "bufferLoad")
assert(integer(bufferClear(b), "bufferClear") == 1)
integer(bufferDestroy(b), "bufferDestroy")
integer(socDestroy(u), "socDestroy")

sleep(0.05)
local waited = clock() - start
assert(waited >= 0.04 and waited < 30, "clock() saw " .. waited .. " s pass")
assert(waited ~= math.floor(waited), "clock() has no sub-second part")
print("ok")
