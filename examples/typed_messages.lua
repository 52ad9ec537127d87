-- Typed messages over TCP, both ends in one script. A message is
--   VT_SHORT kind | VT_INT length | length bytes of text
-- built with a buffer and sent in one piece. TCP keeps no message
-- boundaries, so the receiver uses socPeek to wait until the whole header,
-- then the whole body, is queued before it reads anything.
--   scriptsock-lua typed_messages.lua [PORT]
local port = tonumber(arg[1]) or 5556
local TIMEOUT = 10
local HEADER = 2 + 4 -- VT_SHORT + VT_INT

local listener = socCreate(SF_LISTEN, port, "")
assert(listener >= 1, "cannot listen on port " .. port)
local sender = socCreate(0, port, "127.0.0.1")
assert(sender >= 1, "cannot connect")
local receiver = 0
local deadline = os.time() + TIMEOUT
while receiver == 0 do
  assert(os.time() < deadline, "the connection never arrived")
  receiver = socAccept(listener)
  sleep(0.01)
end

-- One message in a new buffer. The text goes without its NUL: count = #text.
local function message(kind, text)
  local b = bufferCreate()
  assert(bufferAdd(b, VT_SHORT, kind, "") == 1)
  assert(bufferAdd(b, VT_INT, #text, "") == 1)
  assert(bufferAdd(b, VT_STRING, #text, text) == 1)
  return b
end

-- Polls until `count` bytes are queued. socPeek never waits and takes nothing.
local function waitFor(count)
  while socPeek(receiver, VT_STRING, count) == 0 do
    assert(os.time() < deadline, "only part of a message came")
    sleep(0.01)
  end
end

local function receiveMessage()
  waitFor(HEADER)
  local kind = socReceiveReal(receiver, VT_SHORT)
  local length = socReceiveReal(receiver, VT_INT)
  -- Careful: count 0 would empty the whole queue, next messages included.
  if length == 0 then return kind, "" end
  waitFor(length)
  -- One read returns at most 1024 bytes; these messages are shorter.
  return kind, socReceiveString(receiver, 0, length)
end

local KIND_GREETING, KIND_NOTE = 1, 2
local function check(i, expectedKind, expectedText)
  local kind, text = receiveMessage()
  print(string.format("received message %d: kind %d, %d bytes, '%s'", i, kind, #text, text))
  assert(kind == expectedKind and text == expectedText, "message " .. i .. " differs")
end

-- Three messages back to back: they may arrive in one piece, the reads still
-- separate them.
local sent = {
  {KIND_GREETING, "hello"},
  {KIND_NOTE, ""},
  {KIND_NOTE, "typed values are little-endian"},
}
for _, m in ipairs(sent) do
  local b = message(m[1], m[2])
  assert(socSendBuffer(sender, b, 0, "") == 1, "send failed")
  bufferDestroy(b)
end
for i, m in ipairs(sent) do check(i, m[1], m[2]) end

-- A message in two sends, a moment apart: socPeek holds the read back until
-- the rest is there.
local first, rest = bufferCreate(), bufferCreate()
bufferAdd(first, VT_SHORT, KIND_NOTE, "")
bufferAdd(first, VT_INT, 11, "")
bufferAdd(first, VT_STRING, 5, "split")
bufferAdd(rest, VT_STRING, 6, " later")
assert(socSendBuffer(sender, first, 0, "") == 1)
sleep(0.1)
assert(socPeek(receiver, VT_STRING, HEADER + 11) == 0, "the message cannot be whole yet")
assert(socSendBuffer(sender, rest, 0, "") == 1)
bufferDestroy(first)
bufferDestroy(rest)
check(#sent + 1, KIND_NOTE, "split later")

-- The connecting side closes first, so the port left waiting is its own.
socDestroy(sender)
socDestroy(receiver)
socDestroy(listener)
print("all " .. (#sent + 1) .. " messages arrived whole")
