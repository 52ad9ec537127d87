-- SHA-256 of a text, as 64 lowercase hex digits, checked against digests
-- published with the algorithm.
--   scriptsock-lua sha256.lua [TEXT]
local known = {
  [""] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  ["abc"] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
  ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"] =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
}
for text, digest in pairs(known) do
  assert(sha256(text) == digest, "wrong digest for '" .. text .. "'")
end
print('sha256("abc") = ' .. sha256("abc"))

-- The text goes in up to its first NUL byte, as every string argument does.
if arg[1] then print('sha256("' .. arg[1] .. '") = ' .. sha256(arg[1])) end
print("sha256 ok")
