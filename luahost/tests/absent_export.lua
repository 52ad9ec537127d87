-- An export the library lacks is still a function, whose call raises a clear
-- error that a script can catch; uncaught, it ends the script.
local ok, err = pcall(internetStatus)
assert(not ok and err == "scriptsock-lua: the library has no export internetStatus", err)
socCreate(SF_UDP, 0, nil)
print("not reached")
