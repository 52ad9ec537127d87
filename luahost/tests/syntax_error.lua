-- Does not compile: the host reports where, and exits non-zero.
local x = = 1
