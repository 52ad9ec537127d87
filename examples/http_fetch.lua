-- An HTTP/1.0 fetch: connect with a time limit, send the request, read the
-- header up to its blank line, then move the body, binary or not, straight
-- into a buffer until the server closes; print the status line, the body's
-- size and its SHA-256, and with a fourth argument save the body to that
-- file. socStatus says when the server has closed, so the loop ends at once,
-- with every byte it sent.
--   scriptsock-lua http_fetch.lua HOST PORT [PATH [SAVE_AS]]
local host, port, path, saveAs = arg[1] or "127.0.0.1", tonumber(arg[2]) or 80, arg[3] or "/", arg[4]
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

-- Waits for more input; false once the server has closed and nothing is left.
local function more(ended)
  if ended then return false end
  assert(socWait(TIMEOUT) ~= 0, "the server sent nothing for " .. TIMEOUT .. " s")
  return true
end

-- The header is short text: byte by byte, so that not one byte of the body
-- is taken with it.
local header = {}
while #header < 4 or table.concat(header, "", #header - 3) ~= "\r\n\r\n" do
  local ended = socStatus(s) == 0 -- asked first: bytes queued before the end stay readable
  if socPeek(s, VT_BYTE, 0) == 1 then
    header[#header + 1] = string.char(socReceiveReal(s, VT_BYTE))
  elseif not more(ended) then
    error("no complete header in " .. #header .. " bytes")
  end
end

-- The body may hold any byte, NULs too: texts would end at the first one,
-- a buffer keeps them all. 0 moves whatever is queued.
local body = bufferCreate()
repeat
  local ended = socStatus(s) == 0
until socReceiveBuffer(s, body, 0) == 0 and not more(ended)
socDestroy(s)

print("fetch: " .. table.concat(header):match("^[^\r\n]*"))
print("fetch: " .. bufferSize(body) .. " bytes, sha256 " .. bufferSha256(body))
if saveAs then
  if bufferSave(body, saveAs) < 0 then
    print("fetch: cannot save " .. saveAs .. ": " .. socError(0))
    os.exit(1)
  end
  print("fetch: saved to " .. saveAs)
end
bufferDestroy(body)
