-- What the Lua comparisons share: the peer process, the clock, the
-- alternating runs and the lines bench/run collects. Each comparison runs the
-- same job through the library and through LuaSocket in this one process.
local socket = require "socket"

local common = {}

common.socket = socket
common.quick = false
-- --ipv6: the same job over ::1, the peer listening there and LuaSocket on
-- tcp6; its figures carry "-ipv6" in their names.
common.ipv6 = false
for _, argument in ipairs(arg) do
  if argument == "--quick" then common.quick = true end
  if argument == "--ipv6" then common.ipv6 = true end
end
common.loopback = common.ipv6 and "::1" or "127.0.0.1"
common.directory = arg[0]:match("^(.*/)") or "./"
common.now = socket.gettime
common.GIVE_UP_SECONDS = 120
-- The sides alternate and each keeps its fastest, so a busy spell of the
-- shared machine falls on both.
common.repeats = common.quick and 1 or 3

-- A job's figure name, marked when it runs over IPv6.
function common.name(job)
  return common.ipv6 and job .. "-ipv6" or job
end

-- For the jobs whose library side listens or binds: IPv4 only until the
-- library's listeners and datagram sockets take IPv6.
function common.ipv4Only(job)
  if common.ipv6 then error(job .. ": --ipv6 needs a library listener or datagram socket on IPv6") end
end

-- The peer as a child process; a listening role's port is read from its first line.
function common.peer(...)
  local words = {"python3", common.directory .. "peer.py"}
  if common.ipv6 then words[#words + 1] = "--ipv6" end
  for _, word in ipairs({...}) do words[#words + 1] = tostring(word) end
  local pipe = assert(io.popen(table.concat(words, " "), "r"))
  local peer = {pipe = pipe}
  function peer:listening()
    local line = self.pipe:read("l")
    self.port = tonumber(line and line:match("^port (%d+)$"))
    if not self.port then error("the peer did not start: " .. tostring(line)) end
    return self
  end
  function peer:finish()
    local rest = self.pipe:read("a")
    self.pipe:close()
    return tonumber(rest:match("done (%d+)"))
  end
  return peer
end

-- A port nobody holds now, for a listener or a datagram socket of the library.
function common.freePort()
  local probe = assert(socket.bind("127.0.0.1", 0))
  local _, port = probe:getsockname()
  probe:close()
  return tonumber(port)
end

function common.timedOut(start)
  return common.now() - start > common.GIVE_UP_SECONDS
end

-- Runs each side `repeats` times, alternating; a run returns its seconds, or
-- nil when it failed. The fastest of each, or nil when any run failed.
function common.alternate(library, luasocket)
  local best = {}
  local failed = {}
  for _ = 1, common.repeats do
    for name, run in pairs({luasocket = luasocket, library = library}) do
      local seconds = run()
      if seconds == nil then
        failed[name] = true
      elseif best[name] == nil or seconds < best[name] then
        best[name] = seconds
      end
    end
  end
  return (not failed.library) and best.library or nil, (not failed.luasocket) and best.luasocket or nil
end

-- "ratio NAME VALUE goal GOAL", as the C++ driver prints it.
function common.ratio(name, value, goal)
  print(("ratio %s/native %.3g goal %.3g%s"):format(name, value, goal, value >= goal and "" or "  (not met)"))
end

-- "row NAME | what | library | baseline", for the performance document.
function common.row(name, what, library, luasocket)
  print(("row %s/native | %s | library %s | LuaSocket %s"):format(name, what, library, luasocket))
end

-- Library over LuaSocket, for figures where more is better; 0 when either failed.
function common.faster(library, luasocket)
  if not library or not luasocket or luasocket == 0 then return 0 end
  return library / luasocket
end

function common.format(value, pattern)
  return value and (pattern or "%.1f"):format(value) or "failed"
end

-- Times `loop(s, start)` on a library socket connected to the peer, and
-- `loop(c)` on a LuaSocket connection: the loop is the job, written as a
-- script author would, and says whether all of it came right. Its seconds,
-- or nil when the connection or the job failed.
function common.timedLibrary(port, flags, loop)
  local s = socCreate(flags, port, common.loopback)
  if s <= 0 then return nil end
  local start = common.now()
  local done = loop(s, start)
  local seconds = common.now() - start
  socDestroy(s)
  return done and seconds or nil
end

-- A LuaSocket connection to the peer: tcp6 over IPv6, as a script asks for it.
function common.connect(port)
  if not common.ipv6 then return socket.connect(common.loopback, port) end
  local c = socket.tcp6()
  if not c or not c:connect(common.loopback, port) then return nil end
  return c
end

function common.timedLuaSocket(port, loop)
  local c = common.connect(port)
  if not c then return nil end
  local start = common.now()
  local done = loop(c)
  local seconds = common.now() - start
  c:close()
  return done and seconds or nil
end

-- A polled read that found nothing is made again; now and then it looks
-- whether it has waited too long.
function common.givesUp(spins, start)
  return spins % 4096 == 0 and common.timedOut(start)
end

-- Reads `total` bytes from library socket s, `piece` bytes a call, polling
-- without waiting: a read that finds too little is made again. Whether all
-- came.
function common.readPieces(s, total, piece, start)
  local taken, spins = 0, 0
  while taken < total do
    local length = #socReceiveString(s, 0, piece)
    if length == piece then
      taken = taken + length
    elseif length ~= 0 then
      return false -- a short piece: bytes were lost
    else
      spins = spins + 1
      if common.givesUp(spins, start) then return false end
    end
  end
  return true
end

-- The same through a LuaSocket (or LuaSec) connection, whose reads wait.
function common.receivePieces(c, total, piece)
  local taken = 0
  while taken < total do
    local got = c:receive(piece)
    if not got then return false end
    taken = taken + #got
  end
  return true
end

-- A job the peer sends (`kind`, `amount` of it), read once on a polled and
-- once on a threaded socket: the two sides alternate against one peer, and
-- each mode gets its ratio and its row. `rate` turns seconds into the figure,
-- `describe(mode)` gives the row's text, `pattern` the figure's format.
function common.eachMode(job, kind, amount, library, luasocket, rate, describe, pattern)
  job = common.name(job)
  for _, mode in ipairs({{"polled", 0}, {"threaded", SF_THREADED}}) do
    local name, flags = mode[1], mode[2]
    local peer = common.peer("send", kind, amount, 2 * common.repeats):listening()
    local mine, theirs = common.alternate(function() return library(peer.port, flags) end,
                                          function() return luasocket(peer.port) end)
    peer:finish()
    local figure = function(seconds) return seconds and rate(seconds) end
    common.ratio(job .. "-" .. name, common.faster(figure(mine), figure(theirs)), 1.0)
    common.row(job .. "-" .. name, describe(name), common.format(figure(mine), pattern),
               common.format(figure(theirs), pattern))
  end
end

return common
