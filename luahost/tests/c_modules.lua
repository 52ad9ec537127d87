-- C modules load into scriptsock-lua and find Lua's functions in it: each
-- argument is a module to require, which must give a table.
assert(#arg > 0, "usage: c_modules.lua MODULE...")
for _, name in ipairs(arg) do
  local module = require(name)
  assert(type(module) == "table", name .. " gave a " .. type(module))
end
print("ok")
