-- Every global, one a line: name=type, and name=number:N for an integer.
local lines = {}
for name, value in pairs(_G) do
  lines[#lines + 1] = name .. "=" .. type(value) .. (math.type(value) == "integer" and ":" .. value or "")
end
table.sort(lines)
print(table.concat(lines, "\n"))
