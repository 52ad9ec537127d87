-- lua-tls-bulk: 256 MiB over TLS read 1024 bytes a call; lua-tls-handshakes:
-- connections a second, each a full verified handshake, one request and its
-- response. The library beside LuaSec on LuaSocket, both trusting the same
-- certificate authority, made by the peer for this run.
--   scriptsock-lua bench/lua/tls.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")
local ssl = require "ssl"
local socket = common.socket

local PIECE = 1024
local total = (common.quick and 16 or 256) * 1024 * 1024
local handshakes = common.quick and 100 or 1000
local REQUEST = "GET / HTTP/1.0\r\n"

local function startPeer(...)
  local words = {"python3", common.directory .. "tls_peer.py"}
  for _, word in ipairs({...}) do words[#words + 1] = tostring(word) end
  local pipe = assert(io.popen(table.concat(words, " "), "r"))
  local line = pipe:read("l")
  local port, ca = (line or ""):match("^port (%d+) ca (.+)$")
  if not port then error("the TLS peer did not start: " .. tostring(line)) end
  local file = assert(io.open(ca, "rb"))
  local pem = file:read("a")
  file:close()
  return {pipe = pipe, port = tonumber(port), ca = ca, pem = pem}
end

local function finishPeer(peer)
  local rest = peer.pipe:read("a")
  peer.pipe:close()
  return tonumber(rest:match("done (%d+)"))
end

-- A library client, secure, or nil; it waits in socWait, as a script would.
local function secureLibrary(port, flags)
  local s = socCreate(flags, port, "127.0.0.1")
  if s <= 0 then return nil end
  if socTlsStart(s, "localhost", TLS_OWN_TRUST) ~= 1 then
    socDestroy(s)
    return nil
  end
  local start = common.now()
  while socTlsStatus(s) == 1 and not common.timedOut(start) do socWait(0.05) end
  if socTlsStatus(s) ~= 2 then
    socDestroy(s)
    return nil
  end
  return s
end

local function secureLuaSec(port, ca)
  local c = socket.connect("127.0.0.1", port)
  if not c then return nil end
  c:setoption("tcp-nodelay", true)
  local secure = ssl.wrap(c, {mode = "client", protocol = "any", options = {"all", "no_sslv3", "no_tlsv1", "no_tlsv1_1"},
                              verify = "peer", cafile = ca})
  if not secure then
    c:close()
    return nil
  end
  secure:sni("localhost")
  if not secure:dohandshake() then
    secure:close()
    return nil
  end
  return secure
end

local function libraryBulk(port, flags)
  local s = secureLibrary(port, flags)
  if not s then return nil end
  local start = common.now()
  local whole = common.readPieces(s, total, PIECE, start)
  local seconds = common.now() - start
  socDestroy(s)
  return whole and seconds or nil
end

local function luasecBulk(port, ca)
  local c = secureLuaSec(port, ca)
  if not c then return nil end
  local start = common.now()
  local whole = common.receivePieces(c, total, PIECE)
  local seconds = common.now() - start
  c:close()
  return whole and seconds or nil
end

local function bulk()
  for _, mode in ipairs({{"polled", 0}, {"threaded", SF_THREADED}}) do
    local name, flags = mode[1], mode[2]
    local peer = startPeer("send", total, 2 * common.repeats)
    socTlsTrust(0, peer.pem)
    local mine, theirs = common.alternate(function() return libraryBulk(peer.port, flags) end,
                                          function() return luasecBulk(peer.port, peer.ca) end)
    finishPeer(peer)
    local rate = function(seconds) return seconds and total / seconds / 1e6 end
    local job = "lua-tls-bulk-" .. name
    common.ratio(job, common.faster(rate(mine), rate(theirs)), 1.0)
    common.row(job, ("%d MiB over TLS, 1024 bytes a call, %s, MB/s"):format(total >> 20, name),
               common.format(rate(mine)), common.format(rate(theirs)))
  end
end

-- One request line out, one response line back: the job a score board or a
-- login call does, once per connection.
local function libraryHandshakes(port)
  local start = common.now()
  for _ = 1, handshakes do
    local s = secureLibrary(port, 0)
    if not s then return nil end
    socSendToken(s, REQUEST, 0, "")
    local line = ""
    while line == "" and not common.timedOut(start) do
      line = socReceiveToken(s, "\r\n")
      if line == "" then socWait(0.05) end
    end
    socDestroy(s)
    if line == "" then return nil end
  end
  return common.now() - start
end

local function luasecHandshakes(port, ca)
  local start = common.now()
  for _ = 1, handshakes do
    local c = secureLuaSec(port, ca)
    if not c then return nil end
    c:send(REQUEST)
    local line = c:receive("*l")
    c:close()
    if not line then return nil end
  end
  return common.now() - start
end

-- Both sides turn off Nagle's algorithm: a client's Finished and its request
-- are two small writes, and the second would wait for a delayed ACK.
local function handshakeRates()
  local peer = startPeer("serve", 2 * common.repeats * handshakes, 4)
  socTlsTrust(0, peer.pem)
  socOption(0, OPT_NODELAY, 1)
  local mine, theirs = common.alternate(function() return libraryHandshakes(peer.port) end,
                                        function() return luasecHandshakes(peer.port, peer.ca) end)
  socOption(0, OPT_NODELAY, 0)
  finishPeer(peer)
  local rate = function(seconds) return seconds and handshakes / seconds end
  common.ratio("lua-tls-handshakes", common.faster(rate(mine), rate(theirs)), 1.0)
  common.row("lua-tls-handshakes", ("%d connections, each a verified handshake and one request, per second"):format(handshakes),
             common.format(rate(mine)), common.format(rate(theirs)))
end

bulk()
handshakeRates()
