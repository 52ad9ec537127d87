-- Fails while running: the host reports the error with a traceback.
local function fail() error("deliberate failure") end
fail()
