#!/usr/bin/env python3
"""Installs the rock with `luarocks make` into a temporary tree, from a copy
of the source tree, and uses it from plain lua5.4: require "scriptsock" must
give every export and constant the header declares and clock and sleep, the
globals example runs with the module standing in for the globals (and with
-l scriptsock.globals), and the module's own example talks to itself on
loopback (inside the sandbox only).

Usage: luarocks_test.py SOURCE_DIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1])
sys.dont_write_bytecode = True
sys.path.insert(1, os.path.join(SOURCE, "scripts"))
from network_sandbox import in_sandbox  # noqa: E402

TIMEOUT = 600  # the rock's own build, from nothing


def project_version():
    text = open(os.path.join(SOURCE, "include", "scriptsock_version.h")).read()
    return re.search(r'^#define SCRIPTSOCK_VERSION "([0-9.]+)"$', text, re.M).group(1)


def header_names():
    """Every export and every SF_, VT_, OPT_ and TLS_ constant the public header declares."""
    text = open(os.path.join(SOURCE, "include", "scriptsock.h")).read()
    exports = set(re.findall(r"SCRIPTSOCK_CALL\s+(\w+)\s*\(", text))
    constants = set(re.findall(r"\b((?:SF|VT|OPT|TLS)_[A-Z0-9_]+)\s*=", text))
    return exports, constants


def copy_source(destination):
    ignore = shutil.ignore_patterns("build", "dist", ".git", "__pycache__")
    shutil.copytree(SOURCE, destination, ignore=ignore)


def run(command, **kw):
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, **kw)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(command), done.stdout, done.stderr))
    return done.stdout


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("127.0.0.1", 0))
        return udp.getsockname()[1]


CHECK_TABLE = r"""
local scriptsock = require "scriptsock"
assert(type(scriptsock) == "table", "require gave a " .. type(scriptsock))
local names = {}
for name, value in pairs(scriptsock) do
  names[#names + 1] = name .. "=" .. type(value) .. (math.type(value) and ":" .. value or "")
end
table.sort(names)
print(table.concat(names, " "))
assert(_G.socCreate == nil and _G.SF_UDP == nil, "the module set globals")
"""


def main():
    version = project_version()
    rockspec = "scriptsock-%s-1.rockspec" % version
    if not os.path.exists(os.path.join(SOURCE, rockspec)):
        sys.exit("no %s for the project's version %s" % (rockspec, version))
    exports, constants = header_names()
    with tempfile.TemporaryDirectory(prefix="scriptsock-rock-") as temp:
        source = os.path.join(temp, "source")
        tree = os.path.join(temp, "tree")
        copy_source(source)
        run(["luarocks", "--lua-version", "5.4", "--tree", tree, "make", rockspec], cwd=source)
        module = os.path.join(tree, "lib", "lua", "5.4", "scriptsock.so")
        if not os.path.isfile(module):
            sys.exit("luarocks make installed no %s" % module)

        env = dict(os.environ)
        env["LUA_CPATH_5_4"] = os.path.join(tree, "lib", "lua", "5.4", "?.so") + ";;"
        env["LUA_PATH_5_4"] = ";;"
        # Run from elsewhere, so that nothing is found in the working directory.
        lua = lambda *args: run(["lua5.4"] + list(args), env=env, cwd=temp)

        listed = dict(entry.split("=", 1) for entry in lua("-e", CHECK_TABLE).split())
        expected = {name: "function" for name in exports}
        expected.update(clock="function", sleep="function")  # as scriptsock-lua gives them
        for name in constants:
            number = re.search(r"\b%s\s*=\s*(\d+)" % name,
                               open(os.path.join(SOURCE, "include", "scriptsock.h")).read()).group(1)
            expected[name] = "number:" + number
        if listed != expected:
            missing = sorted(set(expected) - set(listed))
            extra = sorted(set(listed) - set(expected))
            wrong = sorted(n for n in set(listed) & set(expected) if listed[n] != expected[n])
            sys.exit("module table differs from the header: missing %s, extra %s, wrong %s"
                     % (missing, extra, wrong))

        said = lua("-e", 'print(require("scriptsock").scriptsockVersion())').strip()
        if said != version:
            sys.exit("scriptsockVersion() said %r, the project is %s" % (said, version))

        # An example written for scriptsock-lua's globals, with the module as them.
        globals_example = os.path.join(source, "examples", "sha256.lua")
        out = lua("-e", 'setmetatable(_G, {__index = require "scriptsock"})', globals_example, "rock")
        if "sha256 ok" not in out:
            sys.exit("sha256.lua through the module:\n" + out)
        # The same as documented: the module's globals, found in the rock's scriptsock.so.
        out = lua("-l", "scriptsock.globals", globals_example, "rock")
        if "sha256 ok" not in out:
            sys.exit("sha256.lua with -l scriptsock.globals:\n" + out)

        if in_sandbox():
            out = lua(os.path.join(source, "examples", "lua_module.lua"), str(free_udp_port()))
            if "received: hello from a module from 127.0.0.1" not in out or "lua_module ok" not in out:
                sys.exit("lua_module.lua:\n" + out)
        else:
            print("outside the sandbox: lua_module.lua's loopback round trip not run")
    print("luarocks: the rock installs and runs with lua5.4 (%s)" % version)


main()
