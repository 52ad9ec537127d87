-- What both sides of the demo share: a speaker's prefix and bounded waits.
--   local common = dofile(<this file>)(who)
return function(who)
  local common = {}
  local deadline = os.time() + 10 -- no wait of the demo outlasts it

  function common.say(text) print(who .. ": " .. text) end

  -- Polls `ready` until it gives something other than nil, or gives up.
  function common.waitFor(what, ready)
    while true do
      local result = ready()
      if result ~= nil then return result end
      assert(os.time() < deadline, who .. ": gave up waiting for " .. what)
      sleep(0.01)
    end
  end

  function common.line(socket)
    return common.waitFor("a line", function()
      local text = socReceiveToken(socket, "\n")
      if text ~= "" then return text end
    end)
  end

  return common
end
