-- In a stock lua5.4: require "scriptsock" gives a table and sets no global;
-- require "scriptsock.globals" then sets each of its fields as a global, the
-- very same values, and require "scriptsock" still gives that one table.
local before = {}
for name in pairs(_G) do before[name] = true end
local scriptsock = require "scriptsock"
assert(type(scriptsock) == "table", "require gave a " .. type(scriptsock))
for name in pairs(_G) do assert(before[name], "require set the global " .. name) end
assert(type(scriptsock.clock) == "function" and type(scriptsock.sleep) == "function", "no clock or sleep")
assert(math.type(scriptsock.clock()) == "float")

require "scriptsock.globals"
local count = 0
for name, value in pairs(scriptsock) do
  assert(rawequal(_G[name], value), name .. " is not the table's")
  count = count + 1
end
assert(require "scriptsock" == scriptsock, "a second table")
for name in pairs(_G) do
  assert(before[name] or scriptsock[name] ~= nil, "an extra global " .. name)
end
assert(count > 40, "only " .. count .. " fields")
print("ok")
