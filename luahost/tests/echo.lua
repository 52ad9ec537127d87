-- Values cross the host unchanged, against the echoing stand-in library:
-- strings whole, nil as a null pointer, numbers as exact doubles; what C
-- could not take whole (a text with a NUL) and missing arguments are errors.
local function check(got, want)
  if got ~= want then error(("got %q, want %q"):format(tostring(got), want), 2) end
end

check(sha256("hello, world"), "hello, world")
check(sha256(""), "")
check(sha256(nil), "(null)")
check(sha256(42), "42")

-- Each result is copied before the next call rewrites the library's text.
local one, two = sha256("one"), sha256("two")
check(one, "one")
check(two, "two")

check(socReceiveToken(0.1, "\r\n"), "0.10000000000000001|\r\n")
check(socReceiveToken(-2^53, nil), "-9007199254740992|(null)")
check(socReceiveToken(3, "x", "ignored extra"), "3|x")

local ok, err = pcall(sha256, {})
assert(not ok and err:find("bad argument #1 to 'sha256' (string expected, got table)", 1, true), err)
ok, err = pcall(socReceiveToken, nil, "x")
assert(not ok and err:find("bad argument #1 to 'socReceiveToken' (number expected, got nil)", 1, true), err)
-- A text with a NUL would reach C cut short, and a missing one as nil: neither is taken.
ok, err = pcall(sha256, "before\0after")
assert(not ok and err:find("bad argument #1 to 'sha256' (contains a NUL byte; use a buffer)", 1, true), err)
ok, err = pcall(sha256)
assert(not ok and err:find("bad argument #1 to 'sha256' (string expected, got no value)", 1, true), err)
ok, err = pcall(socReceiveToken, 1)
assert(not ok and err:find("bad argument #2 to 'socReceiveToken' (string expected, got no value)", 1, true), err)

print("ok")
