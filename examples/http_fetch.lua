-- An HTTP/1.0 fetch: connect with a time limit, send the request, collect the
-- reply until the server closes, and print the status line, the body's size
-- and its SHA-256. socStatus says when the server has closed, so the loop ends
-- at once, with every byte it sent.
--   scriptsock-lua http_fetch.lua HOST PORT [PATH]
local host, port, path = arg[1] or "127.0.0.1", tonumber(arg[2]) or 80, arg[3] or "/"
local CONNECT_LIMIT, TIMEOUT = 5, 10
io.stdout:setvbuf("line")

-- Handle 0: the default for sockets made from now on.
socOption(0, OPT_CONNECT_TIMEOUT, CONNECT_LIMIT)
local s = socCreate(SF_THREADED, port, host)
if s < 0 then
  print("fetch: cannot connect to " .. host .. ":" .. port .. ": " .. socError(0))
  os.exit(1)
end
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
  else
    assert(socWait(TIMEOUT) ~= 0, "the server sent nothing for " .. TIMEOUT .. " s")
  end
end
socDestroy(s)

local reply = table.concat(parts)
local headerEnd = reply:find("\r\n\r\n", 1, true)
assert(headerEnd, "no complete header in " .. #reply .. " bytes")
local body = reply:sub(headerEnd + 4)
print("fetch: " .. reply:match("^[^\r\n]*"))
print("fetch: " .. #body .. " bytes, sha256 " .. sha256(body))
