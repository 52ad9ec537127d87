-- lua-binary: 256 MiB of random bytes from the peer, kept in a file: moved
-- into a buffer with socReceiveBuffer and saved with bufferSave, through a
-- polled and a threaded library socket; against LuaSocket's receive(8192)
-- with each piece written to the file as it comes.
--   scriptsock-lua bench/lua/binary.lua [--quick]
local common = dofile((arg[0]:match("^(.*/)") or "./") .. "common.lua")

local PIECE = 8192
local total = (common.quick and 16 or 256) * 1024 * 1024

-- The files go to a folder of the run's own, removed at the end.
local folder = assert(io.popen("mktemp -d"):read("l"), "mktemp -d gave no folder")
local function sizeOf(path)
  local file = io.open(path, "rb")
  if not file then return -1 end
  local size = file:seek("end")
  file:close()
  return size
end

-- Waits on the socket when nothing is queued; the loop ends once the peer
-- has closed and every byte is moved.
local function library(port, flags)
  local path = folder .. "/library.bin"
  local seconds = common.timedLibrary(port, flags, function(s, start)
    local body = bufferCreate()
    repeat
      local ended = socStatus(s) == 0 -- asked first: bytes queued before the end stay readable
      local moved = socReceiveBuffer(s, body, 0)
      if moved == 0 and not ended then socWait(1) end
    until (moved == 0 and ended) or common.timedOut(start)
    local saved = bufferSize(body) == total and bufferSave(body, path) == total
    bufferDestroy(body)
    return saved
  end)
  local whole = sizeOf(path) == total
  os.remove(path)
  return whole and seconds or nil
end

local function luasocket(port)
  local path = folder .. "/luasocket.bin"
  local seconds = common.timedLuaSocket(port, function(c)
    local file = assert(io.open(path, "wb"))
    local taken = 0
    while taken < total do
      local piece, _, partial = c:receive(PIECE)
      piece = piece or partial
      if not piece or #piece == 0 then break end
      file:write(piece)
      taken = taken + #piece
    end
    file:close()
    return taken == total
  end)
  local whole = sizeOf(path) == total
  os.remove(path)
  return whole and seconds or nil
end

common.eachMode("lua-binary", "random", total, library, luasocket,
                function(seconds) return total / seconds / 1e6 end,
                function(name)
                  return ("%d MiB of random bytes into a file, %s: socReceiveBuffer + bufferSave against "
                          .. "receive(8192) + write, MB/s"):format(total >> 20, name)
                end)
os.remove(folder)
