// The host's own functions beside the library's: sleep(seconds) and clock().
#pragma once

struct lua_State;

namespace luahost {

// sleep(seconds): a pause of any real length; zero, negative and NaN return at once.
int sleepFor(lua_State* L);
// clock(): seconds on a monotonic clock, as a float with sub-second digits.
int steadyClock(lua_State* L);

}  // namespace luahost
