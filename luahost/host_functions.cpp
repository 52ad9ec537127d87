// sleep and clock, which a script needs for its own pauses and deadlines and
// which stock Lua lacks.
#include "host_functions.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <lua.hpp>

namespace luahost {

int sleepFor(lua_State* L) {
  double seconds = luaL_checknumber(L, 1);
  if (!(seconds > 0)) return 0;
  constexpr double LONGEST = 1e9;  // about 31 years; keeps tv_sec in range
  seconds = std::fmin(seconds, LONGEST);
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = std::lround((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  if (remaining.tv_nsec > 999999999L) remaining.tv_nsec = 999999999L;
  // A signal handled elsewhere must not cut the pause short.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
  return 0;
}

int steadyClock(lua_State* L) {
  using namespace std::chrono;
  lua_pushnumber(L, duration<double>(steady_clock::now().time_since_epoch()).count());
  return 1;
}

}  // namespace luahost
