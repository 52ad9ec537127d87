-- A TCP client without a reader thread ("polled"): every read collects what
-- the system has received so far. It sends COUNT lines to tcp_echo_server.lua
-- and checks that each comes back.
--   scriptsock-lua tcp_echo_client.lua [PORT] [COUNT]
local port = tonumber(arg[1]) or 5555
local count = tonumber(arg[2]) or 3
local TIMEOUT = 10

-- For a TCP client, port and host name the remote end. The server may still
-- be starting: a refused connection gives -1, so try again for a while.
local deadline = os.time() + TIMEOUT
local server = -1
while server < 1 do
  assert(os.time() < deadline, "cannot connect to 127.0.0.1:" .. port)
  server = socCreate(0, port, "127.0.0.1")
  if server < 1 then sleep(0.05) end
end
print("client: connected to " .. socIpAddress(server) .. ":" .. port)

for i = 1, count do
  local sent = "line " .. i .. " of " .. count
  assert(socSendToken(server, sent .. "\n", 0, "") == 1, "send failed")
  local reply = ""
  while reply == "" do
    assert(os.time() < deadline, "no echo for '" .. sent .. "'")
    reply = socReceiveToken(server, "\n") -- polls the system, never waits
    if reply == "" then sleep(0.01) end
  end
  print("client: sent '" .. sent .. "', got back '" .. reply .. "'")
  assert(reply == sent, "the echo differs")
end

socDestroy(server)
print("client: all " .. count .. " lines echoed")
