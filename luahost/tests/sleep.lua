-- sleep takes real seconds; the driver times the three pauses of 0.1 s.
for _ = 1, 3 do sleep(0.1) end
sleep(0)
sleep(-1)
sleep(0 / 0)
assert(not pcall(sleep, "soon"))
print("ok")
