// scriptsock-lua: runs a Lua 5.4 script with the scriptsock library, loaded at run time, as globals.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <lua.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr char USAGE[] = "usage: scriptsock-lua [--lib PATH] [--require-all] SCRIPT [ARGS...]\n";
constexpr char HELP[] =
    "Runs a Lua 5.4 script with the scriptsock library's functions as globals.\n"
    "SCRIPT - reads the script from standard input.\n"
    "\n"
    "options:\n"
    "  --lib PATH      the library to load (default: libscriptsock.so beside this program)\n"
    "  --require-all   refuse to run, before the script starts, when the library lacks\n"
    "                  any function the host knows; without it a missing function\n"
    "                  raises an error only when the script calls it\n"
    "  --version       print the version and exit\n"
    "  --help, -h      print this help and exit\n"
    "  --              end of options: what follows is the script and its arguments\n"
    "\n"
    "globals besides the library's functions:\n"
    "  sleep(seconds)  pauses for any real number of seconds\n"
    "  clock()         seconds from a steady clock, with sub-second precision; for\n"
    "                  measuring time and deadlines (it never goes back)\n"
    "  arg             the script's arguments, arg[0] being the script\n";
constexpr char VERSION_TEXT[] = "scriptsock-lua " SCRIPTSOCK_VERSION "\n";
constexpr std::string_view PREFIX = "scriptsock-lua: ";

struct Options {
  std::string libraryPath;  // empty: the library beside the program
  bool requireAll = false;
  int scriptIndex = 0;  // argv index of the script; what follows is the script's
};

// What the script run needs, handed through Lua's protected call.
struct ScriptRun {
  int argc;
  char** argv;
  int scriptIndex;
  void* library;
};

// Messages raised by the host already carry the prefix; it is not doubled.
void reportError(std::string_view message) {
  if (message.substr(0, PREFIX.size()) == PREFIX) message.remove_prefix(PREFIX.size());
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(PREFIX.size()), PREFIX.data(),
               static_cast<int>(message.size()), message.data());
}

enum class Parsed { Run, Help, Version, UsageError };

// Options come before the script; everything after it belongs to the script.
Parsed parseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--lib") {
      if (i + 1 >= argc) {
        reportError("--lib needs a PATH");
        return Parsed::UsageError;
      }
      options.libraryPath = argv[++i];
    } else if (option == "--require-all") {
      options.requireAll = true;
    } else if (option == "--help" || option == "-h") {
      return Parsed::Help;
    } else if (option == "--version") {
      return Parsed::Version;
    } else if (option == "--") {
      ++i;
      break;
    } else if (option.size() > 1 && option[0] == '-') {
      reportError("unknown option " + std::string(option));
      return Parsed::UsageError;
    } else {
      break;
    }
  }
  if (i >= argc) return Parsed::UsageError;
  options.scriptIndex = i;
  return Parsed::Run;
}

// Beside the executable itself, not the working directory, so the program
// finds its library wherever it is started from.
bool findDefaultLibrary(std::string& path) {
  char executable[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof executable) return false;
  std::string directory(executable, static_cast<size_t>(length));
  directory.erase(directory.find_last_of('/') + 1);
  path = directory + "libscriptsock.so";
  // Installed (and in the release archive), bin/ holds the program and lib/
  // the library.
  std::string installed = directory + "../lib/libscriptsock.so";
  if (access(path.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) path = installed;
  return true;
}

// A bare file name is meant as a file here, not as a name for dlopen to
// search the system's library directories for.
std::string asFilePath(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

void* openLibrary(const std::string& path) {
  void* library = dlopen(asFilePath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    reportError("cannot load the library: " + std::string(reason ? reason : path));
  }
  return library;
}

bool hasAllExports(void* library, const std::string& path) {
  std::vector<const char*> missing = luahost::missingExports(library);
  if (missing.empty()) return true;
  std::string message =
      "the library " + path + (missing.size() == 1 ? " has no export " : " has no exports ");
  for (size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : "") + std::string(missing[i]);
  reportError(message);
  return false;
}

// The usual Lua arg table: arg[0] is the script, arg[1..] its arguments,
// negative indices the program and its options.
void setArgTable(lua_State* L, const ScriptRun& run) {
  lua_createtable(L, run.argc - run.scriptIndex - 1, run.scriptIndex + 1);
  for (int i = 0; i < run.argc; ++i) {
    lua_pushstring(L, run.argv[i]);
    lua_rawseti(L, -2, i - run.scriptIndex);
  }
  lua_setglobal(L, "arg");
}

// Adds a traceback to a runtime error; an error value that is not a string
// still gives a readable message.
int addTraceback(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == nullptr) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

// Everything that touches Lua runs here, inside a protected call, so that
// even running out of memory while setting up is an error and not a panic.
int protectedMain(lua_State* L) {
  const ScriptRun& run = *static_cast<const ScriptRun*>(lua_touserdata(L, 1));
  luaL_openlibs(L);
  lua_pushglobaltable(L);
  luahost::bindAll(L, -1, run.library);
  lua_pop(L, 1);
  setArgTable(L, run);

  lua_pushcfunction(L, addTraceback);
  int handler = lua_gettop(L);
  // "-" is standard input, as for the lua program itself.
  const char* script = run.argv[run.scriptIndex];
  if (luaL_loadfile(L, std::string_view(script) == "-" ? nullptr : script) != LUA_OK) return lua_error(L);
  int count = run.argc - run.scriptIndex - 1;
  luaL_checkstack(L, count, "too many arguments to the script");
  for (int i = run.scriptIndex + 1; i < run.argc; ++i) lua_pushstring(L, run.argv[i]);
  if (lua_pcall(L, count, 0, handler) != LUA_OK) return lua_error(L);
  return 0;
}

int runScript(const ScriptRun& run) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    reportError("cannot create a Lua state: out of memory");
    return EXIT_FAILURE;
  }
  lua_pushcfunction(L, protectedMain);
  lua_pushlightuserdata(L, const_cast<ScriptRun*>(&run));
  int status = lua_pcall(L, 1, 0, 0);
  if (status != LUA_OK) {
    const char* message = lua_tostring(L, -1);
    reportError(message ? message : "(error object is not a string)");
  }
  lua_close(L);
  return status == LUA_OK ? EXIT_SUCCESS : EXIT_FAILURE;
}

// Names indented and wrapped to fit 78 columns.
void printNames(const char* heading, const std::vector<const char*>& names) {
  std::printf("\n%s\n", heading);
  std::string line = " ";
  for (const char* name : names) {
    if (line.size() + 1 + std::strlen(name) > 78) {
      std::printf("%s\n", line.c_str());
      line = " ";
    }
    line += std::string(" ") + name;
  }
  std::printf("%s\n", line.c_str());
}

// The lists come from the binding tables, so they name what the host binds.
void printHelp() {
  std::fputs(USAGE, stdout);
  std::fputs(HELP, stdout);
  printNames("the library's functions (docs/reference.md says what each takes and gives):",
             luahost::exportNames());
  printNames("constants:", luahost::constantNames());
}

int runProgram(int argc, char** argv) {
  Options options;
  switch (parseOptions(argc, argv, options)) {
    case Parsed::Help:
      printHelp();
      return EXIT_SUCCESS;
    case Parsed::Version:
      std::fputs(VERSION_TEXT, stdout);
      return EXIT_SUCCESS;
    case Parsed::UsageError:
      std::fputs(USAGE, stderr);
      return EXIT_USAGE;
    case Parsed::Run:
      break;
  }
  if (options.libraryPath.empty() && !findDefaultLibrary(options.libraryPath)) {
    reportError("cannot find the program's own directory to look for libscriptsock.so; use --lib PATH");
    return EXIT_FAILURE;
  }
  void* library = openLibrary(options.libraryPath);
  if (library == nullptr) return EXIT_FAILURE;
  int status = EXIT_FAILURE;
  if (!options.requireAll || hasAllExports(library, options.libraryPath)) {
    status = runScript(ScriptRun{argc, argv, options.scriptIndex, library});
  }
  // After lua_close: finalizers of the script may still call into the library.
  dlclose(library);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& error) {
    reportError(error.what());
  } catch (...) {
    reportError("unexpected failure");
  }
  return EXIT_FAILURE;
}
