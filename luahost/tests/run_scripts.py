#!/usr/bin/env python3
"""Runs Lua scripts through scriptsock-lua and checks exit codes and output;
then the same scripts through a stock lua5.4 with the module, which must give
the same names.

Usage: run_scripts.py HOST LIBRARY ECHO_LIBRARY [MODULE]
MODULE is the built scriptsock.so for require; without it (a sanitized build,
which a stock interpreter cannot load) those cases are left out.
"""
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HOST, LIBRARY, ECHO = (os.path.abspath(p) for p in sys.argv[1:4])
MODULE = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else None
LUA = shutil.which("lua5.4")
HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "..", "include", "scriptsock.h")


def declared_exports():
    """NAME:KINDS for every export the public header declares, a kind per
    parameter: n for a double, s for a text."""
    with open(HEADER) as header:
        text = header.read()
    signatures = []
    for name, parameters in re.findall(r"SCRIPTSOCK_CALL\s+(\w+)\s*\(([^)]*)\)", text):
        parameters = [p.strip() for p in parameters.split(",")]
        if parameters == ["void"]:
            parameters = []
        kinds = "".join("s" if "char" in p else "n" for p in parameters)
        assert all("char" in p or p.startswith("double") for p in parameters), (name, parameters)
        signatures.append(f"{name}:{kinds}")
    return signatures


def lists_every_declared_function(stdout):
    """What --help's list of functions lacks of the header's declarations."""
    section = re.search(r"^the library's functions.*\n((?:  .*\n)+)", stdout, re.MULTILINE)
    listed = set(section.group(1).split()) if section else set()
    missing = [s.split(":")[0] for s in declared_exports() if s.split(":")[0] not in listed]
    return [f"--help does not list {', '.join(missing)}"] if missing else []


def script(name):
    return os.path.join(HERE, name)


@dataclasses.dataclass
class Case:
    what: str
    args: list
    exit_code: int
    first_error_line: str = None  # a regex the whole first stderr line must match
    error_contains: str = None  # a regex searched for anywhere in stderr
    stdout: str = ""  # exactly
    one_line_error: bool = False  # stderr is a single line
    min_seconds: float = 0
    host: str = None  # another copy of the host
    stdin: str = ""  # fed to the host
    stdout_contains: list = dataclasses.field(default_factory=list)  # regexes, instead of stdout
    stdout_check: object = None  # a function of stdout giving what is wrong in it
    env: dict = None  # added to the environment


def free_port():
    """A port free for UDP and for a TCP listener (one in TIME_WAIT is not)."""
    import socket
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                    tcp.bind(("0.0.0.0", port))
                    return port
            except OSError:
                continue


def cases(lonely_host):
    return [
        Case("the real library's buffers and digests, found beside the program",
             [script("library.lua")], 0, stdout="ok\n"),
        Case("every export, once, with the whole library required",
             ["--require-all", script("every_export.lua"), str(free_port())], 0, stdout="ok\n"),
        Case("the same, named with --lib",
             ["--lib", LIBRARY, script("library.lua")], 0, stdout="ok\n"),
        Case("strings, nil and numbers cross exactly",
             ["--lib", ECHO, script("echo.lua")], 0, stdout="ok\n"),
        Case("arguments after the script are the script's, options included",
             [script("arguments.lua"), "--lib", "two words"], 0, stdout="ok\n"),
        Case("sleep pauses for fractions of a second",
             [script("sleep.lua")], 0, stdout="ok\n", min_seconds=0.28),
        Case("os.exit sets the exit code and keeps earlier output",
             [script("exit_code.lua")], 7, stdout="before exit\n"),
        Case("calling an absent export stops the script with its name",
             ["--lib", ECHO, script("absent_export.lua")], 1,
             first_error_line=r"scriptsock-lua: the library has no export socCreate"),
        Case("--require-all refuses a partial library before the script runs",
             ["--require-all", "--lib", ECHO, script("library.lua")], 1, one_line_error=True,
             first_error_line=r"scriptsock-lua: the library \S+ has no exports socCreate, socAccept, "
                              r".*, bufferDestroy, internetStatus, scriptsockVersion"),
        Case("a library that is not there",
             ["--lib", "/nonexistent/libscriptsock.so", script("library.lua")], 1, one_line_error=True,
             first_error_line=r"scriptsock-lua: cannot load the library: /nonexistent/libscriptsock\.so: .*"),
        Case("no library beside the program",
             [script("library.lua")], 1, one_line_error=True, host=lonely_host,
             first_error_line=r"scriptsock-lua: cannot load the library: "
                              + re.escape(os.path.dirname(lonely_host)) + r"/libscriptsock\.so: .*"),
        Case("a script that is not there",
             [script("no_such_script.lua")], 1, one_line_error=True,
             first_error_line=r"scriptsock-lua: cannot open \S*no_such_script\.lua.*"),
        Case("a syntax error",
             [script("syntax_error.lua")], 1, one_line_error=True,
             first_error_line=r"scriptsock-lua: \S*syntax_error\.lua:2: .*"),
        Case("a runtime error, with a traceback",
             [script("runtime_error.lua")], 1,
             first_error_line=r"scriptsock-lua: \S*runtime_error\.lua:2: deliberate failure",
             error_contains=r"stack traceback:\n(.*\n)*\s*\S*runtime_error\.lua:3: in main chunk"),
        Case("an error value that is not a string",
             [script("error_object.lua")], 1,
             first_error_line=r"scriptsock-lua: \(error object is a table value\)"),
        Case("whole-number results are integers, and clock() is steady",
             [script("integers.lua"), str(free_port())], 0, stdout="ok\n"),
        Case("- runs the script from standard input, with its arguments",
             ["-", "one"], 0, stdin='print(arg[0], arg[1], math.type(bufferCreate()))\n',
             stdout="-\tone\tinteger\n"),
        Case("--help lists the globals and says what --require-all does",
             ["--help"], 0, stdout=None,
             stdout_contains=[r"^usage: scriptsock-lua ", r"--require-all\s+refuse", r"\bsleep\(seconds\)",
                              r"\bclock\(\)", r"\bSF_MULTICAST\b", r"\bVT_DOUBLE\b", r"\bOPT_NODELAY\b",
                              r"\bOPT_CONNECT_TIMEOUT\b", r"--version"]),
        Case("--help lists every function the header declares",
             ["--help"], 0, stdout=None, stdout_check=lists_every_declared_function),
        Case("a missing argument and a text holding a NUL are errors naming the argument, for every export",
             [script("argument_rules.lua")] + declared_exports(), 0, stdout="ok\n"),
        Case("--version", ["--version"], 0, stdout=None,
             stdout_contains=[r"\Ascriptsock-lua \d+\.\d+\.\d+\n\Z"]),
        Case("no script", [], 2, first_error_line=r"usage: scriptsock-lua .*"),
        Case("--lib without a path", ["--lib"], 2, error_contains=r"(?m)^usage: scriptsock-lua "),
        Case("an unknown option", ["--frobnicate", script("library.lua")], 2,
             first_error_line=r"scriptsock-lua: unknown option --frobnicate",
             error_contains=r"(?m)^usage: scriptsock-lua "),
    ]


def check(case, workdir):
    """Returns what went wrong in one case, or an empty list."""
    command = [case.host or HOST] + case.args
    start = time.monotonic()
    try:
        done = subprocess.run(command, cwd=workdir, capture_output=True, text=True, timeout=60,
                              input=case.stdin, env=dict(os.environ, **(case.env or {})))
    except subprocess.TimeoutExpired:
        return ["did not finish within 60 s"]
    seconds = time.monotonic() - start
    problems = []
    lines = done.stderr.splitlines()
    if done.returncode != case.exit_code:
        problems.append(f"exit code {done.returncode}, want {case.exit_code}")
    if case.stdout is not None and done.stdout != case.stdout:
        problems.append(f"stdout {done.stdout!r}, want {case.stdout!r}")
    for pattern in case.stdout_contains:
        if not re.search(pattern, done.stdout, re.MULTILINE):
            problems.append(f"stdout does not match {pattern!r}:\n{done.stdout}")
    if case.stdout_check:
        problems += case.stdout_check(done.stdout)
    if case.exit_code == 0 and done.stderr:
        problems.append("unexpected stderr")
    if case.first_error_line and not (lines and re.fullmatch(case.first_error_line, lines[0])):
        problems.append(f"first stderr line does not match {case.first_error_line!r}")
    if case.error_contains and not re.search(case.error_contains, done.stderr):
        problems.append(f"stderr does not contain {case.error_contains!r}")
    if case.one_line_error and len(lines) != 1:
        problems.append(f"stderr has {len(lines)} lines, want 1")
    if seconds < case.min_seconds:
        problems.append(f"took {seconds:.3f} s, want at least {case.min_seconds} s")
    if problems:
        problems.append("command: " + " ".join(command))
        problems.append("stderr:\n" + done.stderr)
    return problems


def module_environment():
    """Where a stock lua5.4 finds the built module, and nothing else of ours."""
    return {"LUA_CPATH_5_4": os.path.join(os.path.dirname(MODULE), "?.so") + ";;", "LUA_PATH_5_4": ";;"}


def given_names(command, env=None):
    """name=type[:integer] for every global a script sees, from globals.lua."""
    done = subprocess.run(command + [script("globals.lua")], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, **(env or {})))
    if done.returncode != 0:
        raise RuntimeError(" ".join(command) + ": " + done.stderr)
    return set(done.stdout.split())


def header_constants():
    with open(HEADER) as header:
        text = header.read()
    return {f"{name}=number:{value}"
            for name, value in re.findall(r"\b((?:SF|VT|OPT|TLS)_[A-Z0-9_]+)\s*=\s*(\d+)", text)}


def same_names_as_the_host(stdout):
    """What differs between the globals lua5.4 -l scriptsock.globals adds
    and those scriptsock-lua adds, beyond a stock lua5.4's own; and which of
    the header's constants either lacks or gives another value."""
    stock = given_names([LUA])
    module = set(stdout.split()) - stock - {"scriptsock.globals=boolean"}
    host = given_names([HOST]) - stock
    problems = []
    if module != host:
        problems.append(f"only the module gives {sorted(module - host)}, only scriptsock-lua {sorted(host - module)}")
    for given, who in ((host, "scriptsock-lua"), (module, "the module")):
        missing = header_constants() - given
        if missing:
            problems.append(f"{who} lacks or changes {sorted(missing)}")
    for name in ("clock=function", "sleep=function"):
        if name not in host:
            problems.append(f"no {name}")
    return problems


def module_cases():
    """Scripts written for scriptsock-lua, unchanged, in a stock lua5.4 with
    the module's globals; and the module's table."""
    if MODULE is None or LUA is None:
        print("     (no module or no lua5.4: the stock interpreter's cases are left out)")
        return []
    env = module_environment()
    stock = lambda what, args, **kw: Case(what, ["-l", "scriptsock.globals"] + args, 0, host=LUA, env=env, **kw)
    return [
        stock("lua5.4 -l scriptsock.globals: the library's buffers and digests, and its constants",
              [script("library.lua")], stdout="ok\n"),
        stock("lua5.4 -l scriptsock.globals: every export once", [script("every_export.lua"), str(free_port())],
              stdout="ok\n"),
        stock("lua5.4 -l scriptsock.globals: integer results, and clock() is steady",
              [script("integers.lua"), str(free_port())], stdout="ok\n"),
        stock("lua5.4 -l scriptsock.globals: sleep pauses for fractions of a second", [script("sleep.lua")],
              stdout="ok\n", min_seconds=0.28),
        stock("lua5.4 -l scriptsock.globals gives the names scriptsock-lua gives, the header's constants "
              "with their values", [script("globals.lua")], stdout=None, stdout_check=same_names_as_the_host),
        Case("scriptsock-lua loads C modules: LuaSocket from the system and the module itself",
             [script("c_modules.lua"), "socket.core", "scriptsock"], 0, env=env, stdout="ok\n"),
        Case('require "scriptsock" sets no global and its table is what the globals are',
             [script("module_table.lua")], 0, host=LUA, env=env, stdout="ok\n"),
    ]


def main():
    failed = 0
    # Run from elsewhere, so nothing may depend on the working directory; the
    # copied host has no library beside it.
    with tempfile.TemporaryDirectory() as workdir:
        lonely_host = os.path.join(workdir, "alone", "scriptsock-lua")
        os.mkdir(os.path.dirname(lonely_host))
        shutil.copy2(HOST, lonely_host)
        for case in cases(lonely_host) + module_cases():
            problems = check(case, workdir)
            print(("FAIL " if problems else "ok   ") + case.what)
            for problem in problems:
                print("     " + problem.replace("\n", "\n     "))
            failed += bool(problems)
    print(f"{failed} failed" if failed else "all passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
