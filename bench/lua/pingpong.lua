-- lua-pingpong: a 16-byte request and its 16-byte answer from the echoing
-- peer, 20,000 round trips a run; the median and the 99th percentile of the
-- round trips. The ratios set a library socket whose reads wait (flags 16)
-- against LuaSocket's default, a receive that waits: both then sleep in the
-- system until the answer comes. A polled library socket, asked again and
-- again, is measured too, for reference: on a busy machine a process that
-- spins loses its processor and answers late, which no library can help.
--   scriptsock-lua bench/lua/pingpong.lua [--quick] [--ipv6]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")

local SIZE = 16
local REQUEST = ("0123456789abcdef"):sub(1, SIZE)
local trips = common.quick and 2000 or 20000

local function percentile(times, fraction)
  table.sort(times)
  local at = fraction * (#times - 1)
  local below = math.floor(at)
  if below + 1 >= #times then return times[#times] end
  return times[below + 1] + (at - below) * (times[below + 2] - times[below + 1])
end

-- Each side gives its round trips in microseconds, or nil when one failed.
local function library(port, flags)
  local s = socCreate(flags, port, common.loopback)
  if s <= 0 then return nil end
  local times, start = {}, common.now()
  for i = 1, trips do
    local sent = common.now()
    if socSendToken(s, REQUEST, 0, nil) ~= 1 then break end
    local answer = socReceiveString(s, 0, SIZE)
    while answer == "" and not common.timedOut(start) do answer = socReceiveString(s, 0, SIZE) end
    if answer ~= REQUEST then break end
    times[i] = (common.now() - sent) * 1e6
  end
  socDestroy(s)
  return #times == trips and times or nil
end

local function luasocket(port)
  local c = common.connect(port)
  if not c then return nil end
  c:setoption("tcp-nodelay", true)
  local times = {}
  for i = 1, trips do
    local sent = common.now()
    if not c:send(REQUEST) then break end
    if c:receive(SIZE) ~= REQUEST then break end
    times[i] = (common.now() - sent) * 1e6
  end
  c:close()
  return #times == trips and times or nil
end

-- The lowest median and the lowest p99 of the repeats, each on its own.
local function measure(flags)
  local best = {library = {}, luasocket = {}}
  local peer = common.peer("echo", SIZE, 2 * common.repeats):listening()
  local failed = false
  for _ = 1, common.repeats do
    for name, run in pairs({luasocket = luasocket, library = library}) do
      local times = run(peer.port, flags)
      if not times then
        failed = true
      else
        local figures = {median = percentile(times, 0.5), p99 = percentile(times, 0.99)}
        for figure, value in pairs(figures) do
          if not best[name][figure] or value < best[name][figure] then best[name][figure] = value end
        end
      end
    end
  end
  peer:finish()
  return not failed and best or {library = {}, luasocket = {}}
end

local job = common.name("lua-pingpong")
local waiting = measure(SF_BLOCKING)
for _, figure in ipairs({"median", "p99"}) do
  local mine, theirs = waiting.library[figure], waiting.luasocket[figure]
  -- Latency: LuaSocket's over the library's, so that higher is better here too.
  common.ratio(job .. "-" .. figure, common.faster(theirs, mine), 1.0)
  common.row(job .. "-" .. figure,
             ("%d round trips of 16 bytes, reads that wait, %s us"):format(trips, figure),
             common.format(mine), common.format(theirs))
end
local polled = measure(0)
for _, figure in ipairs({"median", "p99"}) do
  common.row(job .. "-" .. figure, ("for reference: a polled library socket, %s us"):format(figure),
             common.format(polled.library[figure]), common.format(polled.luasocket[figure]))
end
