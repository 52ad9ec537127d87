-- How the host takes arguments, for every export the header declares: a
-- missing one is an error naming it, number or text alike; a text holding a
-- NUL is an error naming it, never a text cut short. Both are raised before
-- the library is called. The arguments are NAME:KINDS, one per export, a
-- kind per parameter ("n" a number, "s" a text).
local exports = {}
for _, signature in ipairs(arg) do
  local name, kinds = signature:match("^(%w+):([ns]*)$")
  assert(name, "not NAME:KINDS: " .. signature)
  exports[#exports + 1] = {name = name, kinds = kinds}
end
assert(#exports >= 24, "too few exports given: " .. #exports)

local function fails(expected, f, ...)
  local ok, message = pcall(f, ...)
  if ok then error(("no error, want %q"):format(expected), 2) end
  if not message:find(expected, 1, true) then error(("error %q, want %q"):format(message, expected), 2) end
end

-- Values that are well formed for a kind; the call never gets as far as using them.
local GOOD = {n = 0, s = "x"}
local function goodArguments(kinds, count)
  local arguments = {}
  for i = 1, count do arguments[i] = GOOD[kinds:sub(i, i)] end
  return arguments
end

local NUL_TEXTS = {"\0", "a\0", "\0a", "a\0b", "\r\0\n", ("x"):rep(100000) .. "\0"}
local EXPECTED = {n = "number expected, got no value", s = "string expected, got no value"}

local checked = 0
for _, export in ipairs(exports) do
  local f = assert(_G[export.name], "no global " .. export.name)
  for position = 1, #export.kinds do
    local kind = export.kinds:sub(position, position)
    local before = goodArguments(export.kinds, position - 1)
    fails(("bad argument #%d to '%s' (%s)"):format(position, export.name, EXPECTED[kind]), f,
          table.unpack(before, 1, position - 1))
    if kind == "s" then
      for _, text in ipairs(NUL_TEXTS) do
        local arguments = goodArguments(export.kinds, #export.kinds)
        arguments[position] = text
        fails(("bad argument #%d to '%s' (contains a NUL byte; use a buffer)"):format(position, export.name), f,
              table.unpack(arguments, 1, #export.kinds))
      end
    end
    checked = checked + 1
  end
end
assert(checked >= 40, "too few parameters checked: " .. checked)

-- What is still taken: texts without a NUL, numbers as texts, an explicit
-- nil as the null text the library answers, and extra arguments, ignored.
assert(sha256("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
assert(sha256(42) == sha256("42"))
assert(sha256(nil) == sha256(""))
assert(sha256("abc", "ignored") == sha256("abc"))
local b = bufferCreate()
assert(bufferAdd(b, VT_STRING, 2, "ab") == 1)
assert(bufferAdd(b, VT_INT, 7, nil) == 1)
assert(bufferAdd(b, VT_STRING, 1, nil) == 0)
assert(bufferDestroy(b) == 1)
print("ok")
