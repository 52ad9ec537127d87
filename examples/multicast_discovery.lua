-- Discovery over IPv4 multicast: a member joins a group and listens; an
-- announcer sends "I am here" to the group; the member hears it and answers
-- the announcer directly.
--   SCRIPTSOCK_SANDBOX=1 scriptsock-lua multicast_discovery.lua [PORT] [ANNOUNCER_PORT] [GROUP]
-- Exits with 77 (skipped) without SCRIPTSOCK_SANDBOX=1.
local port = tonumber(arg[1]) or 5560
local announcerPort = tonumber(arg[2]) or 5561
local group = arg[3] or "239.255.77.1" -- administratively scoped: stays on this site
local TIMEOUT = 10
local SKIPPED = 77

-- Unlike loopback traffic, a datagram sent to a group goes out of the
-- machine's network interfaces. Run this only in a private network namespace
-- that has loopback and nothing else.
if os.getenv("SCRIPTSOCK_SANDBOX") ~= "1" then
  print("skipped: multicast can leave this machine; set SCRIPTSOCK_SANDBOX=1 only inside a private network namespace")
  os.exit(SKIPPED)
end

-- SF_MULTICAST: a UDP socket on `port` that joins the group given as host.
-- The group must be dotted text; a name is not looked up.
local member = socCreate(SF_UDP + SF_MULTICAST, port, group)
assert(member >= 1, "cannot join " .. group .. " on port " .. port .. ": " .. socError(0))
local announcer = socCreate(SF_UDP, announcerPort, "")
assert(announcer >= 1, "cannot open UDP port " .. announcerPort)
print("member: joined " .. group .. " on port " .. port)

local function receiveLine(socket)
  local deadline = os.time() + TIMEOUT
  while true do
    local line = socReceiveToken(socket, "\n")
    if line ~= "" then return line end
    assert(os.time() < deadline, "nothing heard")
    sleep(0.01)
  end
end

-- To the group, as to any address: the datagram reaches every member.
assert(socSendToken(announcer, "ANNOUNCE service-a " .. announcerPort .. "\n", port, group) == 1, "announce failed")
local heard = receiveLine(member)
local from = socIpAddress(member)
print("member: heard '" .. heard .. "' from " .. from)
local name, answerPort = heard:match("^ANNOUNCE (%S+) (%d+)$")
assert(name == "service-a", "unexpected announcement")

-- The answer goes straight back, not to the group.
assert(socSendToken(member, "WELCOME " .. name .. "\n", tonumber(answerPort), from) == 1)
local answer = receiveLine(announcer)
print("announcer: got '" .. answer .. "' from " .. socIpAddress(announcer))
assert(answer == "WELCOME service-a")

socDestroy(member) -- leaves the group
socDestroy(announcer)
print("multicast discovery ok")
