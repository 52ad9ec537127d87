-- A line protocol over TCP: every message is one line of text ending in "\n".
-- The client says HELLO; the server answers with a few lines, the last one
-- BYE, and closes.
--   scriptsock-lua line_protocol.lua [PORT]         both ends in this script
--   scriptsock-lua line_protocol.lua PORT serve     only the server, for one client
local port = tonumber(arg[1]) or 5557
local serveOnly = arg[2] == "serve"
local TIMEOUT = 10
-- Each line at once, also into a pipe, for whoever watches this server.
io.stdout:setvbuf("line")

-- SF_THREADED + SF_BLOCKING on the listener: each accepted connection gets a
-- reader thread, and socReceiveToken on it waits until a whole line is there.
-- It also returns (with "") once the client has gone, so it cannot hang on a
-- closed connection.
local listener = socCreate(SF_LISTEN + SF_THREADED + SF_BLOCKING, port, "")
assert(listener >= 1, "cannot listen on port " .. port .. " (a port closed moments ago may stay taken for a minute)")

local function acceptOne()
  local deadline = os.time() + TIMEOUT
  local connection = 0
  while connection == 0 do -- socAccept never waits
    assert(os.time() < deadline, "no client came")
    connection = socAccept(listener)
    if connection == 0 then sleep(0.01) end
  end
  return connection
end

-- Answers one client. A CR before the LF is dropped, so CR LF clients work too.
local function serve(connection)
  while true do
    local line = socReceiveToken(connection, "\n"):gsub("\r$", "")
    if line == "" then
      print("server: the client left")
      return
    end
    print("server: got '" .. line .. "'")
    if line == "HELLO" then
      -- Several lines in one send: the reader splits them again.
      socSendToken(connection, "WELCOME " .. socIpAddress(connection) .. "\nITEM apples\nITEM pears\nBYE\n", 0, "")
      return
    end
    socSendToken(connection, "ERROR unknown command\n", 0, "")
  end
end

if serveOnly then
  print("server: listening on port " .. port)
  local connection = acceptOne()
  serve(connection)
  sleep(0.2) -- let the client read the last line and close first
  socDestroy(connection)
  socDestroy(listener)
  return
end

-- Both ends: a polled client (no flags) and the server above.
local client = socCreate(0, port, "127.0.0.1")
assert(client >= 1, "cannot connect")
local connection = acceptOne()
socSendToken(client, "PING\n", 0, "")
socSendToken(client, "HELLO\r\n", 0, "")
serve(connection)

-- The client's reads never wait; "" means no whole line yet.
local deadline = os.time() + TIMEOUT
local replies = {}
repeat
  assert(os.time() < deadline, "no BYE came")
  local line = socReceiveToken(client, "\n")
  if line ~= "" then
    print("client: got '" .. line .. "'")
    replies[#replies + 1] = line
  else
    sleep(0.01)
  end
until line == "BYE"

assert(table.concat(replies, "|") == "ERROR unknown command|WELCOME 127.0.0.1|ITEM apples|ITEM pears|BYE")
socDestroy(client)
socDestroy(connection)
socDestroy(listener)
print("line protocol ok")
