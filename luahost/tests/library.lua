-- The real library's buffer and digest exports, called through the host.
local ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
local EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

local function check(got, want, what)
  if got ~= want then error(("%s: got %s, want %s"):format(what, tostring(got), tostring(want)), 2) end
end

check(sha256("abc"), ABC, 'sha256("abc")')
check(sha256(""), EMPTY, 'sha256("")')

local first, second = bufferCreate(), bufferCreate()
check(first, 0, "first bufferCreate")
check(second, 1, "second bufferCreate")
check(bufferAdd(first, VT_INT, 7, nil), 1, "bufferAdd of an int")
-- "" is text with nothing to add; nil is no text at all, which VT_STRING refuses.
check(bufferAdd(first, VT_STRING, 0, ""), 1, 'bufferAdd of ""')
check(bufferAdd(first, VT_STRING, 0, nil), 0, "bufferAdd of nil text")
check(bufferDestroy(first), 1, "bufferDestroy")
check(bufferDestroy(first), 0, "bufferDestroy again")
check(bufferDestroy(second), 1, "bufferDestroy of the second")

local constants = {SF_UDP = 2, SF_THREADED = 4, SF_LISTEN = 8, SF_BLOCKING = 16, SF_MULTICAST = 32,
                   SF_NOWAIT = 64, SF_BIND = 128, SF_IPV6 = 256, OPT_V6ONLY = 10, OPT_DATAGRAM_SIZE = 11,
                   VT_STRING = 0, VT_BYTE = 1, VT_SHORT = 2, VT_INT = 3, VT_FLOAT = 4, VT_DOUBLE = 5}
for name, value in pairs(constants) do check(_G[name], value, name) end

print("ok")
