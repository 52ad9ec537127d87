-- A TCP echo server with a reader thread: it accepts one client, sends every
-- line back, and stops after COUNT lines.
--   scriptsock-lua tcp_echo_server.lua [PORT] [COUNT]
-- Run tcp_echo_client.lua against it from another terminal.
local port = tonumber(arg[1]) or 5555
local count = tonumber(arg[2]) or 3
local TIMEOUT = 10 -- seconds; a script must never wait for ever
-- Each line at once, also into a pipe, for whoever watches this server.
io.stdout:setvbuf("line")

-- Threaded: a reader thread fills the inbound queue in the background, and
-- every accepted connection inherits SF_THREADED from the listener.
local listener = socCreate(SF_LISTEN + SF_THREADED, port, "")
assert(listener >= 1, "cannot listen on port " .. port)
print("server: listening on port " .. port)

-- socAccept never waits: it returns 0 while no client is there, so poll.
local deadline = os.time() + TIMEOUT
local client = 0
while client == 0 do
  assert(os.time() < deadline, "no client came")
  client = socAccept(listener)
  sleep(0.01)
end
print("server: client connected from " .. socIpAddress(client))

-- Without SF_BLOCKING socReceiveToken never waits: "" means "no whole line
-- yet" (so this protocol never sends empty lines).
local echoed = 0
while echoed < count do
  assert(os.time() < deadline, "the client stopped after " .. echoed .. " lines")
  local line = socReceiveToken(client, "\n")
  if line ~= "" then
    print("server: echoing '" .. line .. "'")
    assert(socSendToken(client, line .. "\n", 0, "") == 1, "send failed")
    echoed = echoed + 1
  else
    sleep(0.01)
  end
end

socDestroy(client)
socDestroy(listener)
print("server: done after " .. echoed .. " lines")
