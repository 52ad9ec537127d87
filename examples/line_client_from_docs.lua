-- A line-protocol client: connects to 127.0.0.1:PORT, says HELLO and prints
-- every reply line until BYE. Written from docs/reference.md alone.
--   scriptsock-lua line_client_from_docs.lua PORT
local port = tonumber(arg[1])
assert(port, "usage: line_client_from_docs.lua PORT")
local deadline = os.time() + 10 -- every waiting loop needs a deadline

-- A TCP client: flags 0, the remote port and host. -1 when refused.
local s = socCreate(0, port, "127.0.0.1")
assert(s >= 1, "cannot connect to 127.0.0.1:" .. port)

-- On TCP every byte is sent; port and host are ignored.
assert(socSendToken(s, "HELLO\n", 0, "") == 1, "cannot send")

-- Polled and without SF_BLOCKING, so socReceiveToken never waits: it returns
-- "" until a whole line is queued, and each call collects what has arrived.
local line
repeat
  line = socReceiveToken(s, "\n")
  if line == "" then
    assert(os.time() < deadline, "no BYE within 10 seconds")
    sleep(0.01)
  else
    print(line)
  end
until line == "BYE"

socDestroy(s)
