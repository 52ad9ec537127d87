-- An HTTPS fetch: connect without waiting, start TLS on the connection,
-- verify the server's certificate, send the request once the handshake is
-- done, and print the protocol, the status line, the body's size and its
-- SHA-256. With CA_FILE the server must be vouched for by that CA alone;
-- without it, by the system's trust store.
--   scriptsock-lua https_fetch.lua HOST PORT [PATH [CA_FILE]]
local host, port, path, caFile = arg[1] or "127.0.0.1", tonumber(arg[2]) or 443, arg[3] or "/", arg[4]
local TIMEOUT = 10
io.stdout:setvbuf("line")

local function fail(message)
  print("fetch: " .. message)
  os.exit(1)
end

local s = socCreate(SF_NOWAIT, port, host)
if s < 0 then fail("cannot connect to " .. host .. ":" .. port .. ": " .. socError(0)) end

local flags = 0
if caFile then
  local file = assert(io.open(caFile, "rb"))
  local pem = file:read("a")
  file:close()
  if socTlsTrust(s, pem) == 0 then fail("no certificate in " .. caFile) end
  flags = TLS_OWN_TRUST
end
-- "" checks the certificate against the host the socket was made with. The
-- handshake begins once the connect is done.
if socTlsStart(s, "", flags) ~= 1 then fail("cannot start TLS: " .. socError(s)) end

-- socWait reports the socket when the handshake ends, either way.
while socTlsStatus(s) == 1 do
  if socWait(TIMEOUT) == 0 then fail("no handshake in " .. TIMEOUT .. " s") end
end
if socTlsStatus(s) ~= 2 then fail("TLS failed: " .. socError(s)) end
print("fetch: " .. socTlsInfo(s))

socSendToken(s, "GET " .. path .. " HTTP/1.0\r\nHost: " .. host .. "\r\n\r\n", 0, "")

-- How many bytes are queued, up to 1024: a read of 1024 would give "" for fewer.
local function queued(handle)
  local low, high = 0, 1024
  while low < high do
    local middle = (low + high + 1) // 2
    if socPeek(handle, VT_STRING, middle) == 1 then low = middle else high = middle - 1 end
  end
  return low
end

local parts = {}
while true do
  local ended = socStatus(s) == 0 -- asked first: bytes queued before the end stay readable
  local n = queued(s)
  if n > 0 then
    parts[#parts + 1] = socReceiveString(s, 0, n)
  elseif ended then
    break
  elseif socWait(TIMEOUT) == 0 then
    fail("the server sent nothing for " .. TIMEOUT .. " s")
  end
end
-- A server that closes with close_notify ends as a plain close does; one that
-- does not may have been cut short.
local ending = socError(s)
socDestroy(s)

local reply = table.concat(parts)
local headerEnd = reply:find("\r\n\r\n", 1, true)
if not headerEnd then fail("no complete header in " .. #reply .. " bytes (" .. ending .. ")") end
local body = reply:sub(headerEnd + 4)
print("fetch: " .. reply:match("^[^\r\n]*"))
print("fetch: " .. #body .. " bytes, sha256 " .. sha256(body))
