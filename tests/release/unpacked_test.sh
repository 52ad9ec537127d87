#!/usr/bin/env bash
# Unpacks each release archive into a temporary folder and uses it from the
# unpacked files only, inside a private network namespace: the Windows DLLs
# loaded by the test host under Wine, the Linux library through the unpacked
# scriptsock-lua with no --lib, and the unpacked Lua module from lua5.4. The
# DLLs must export exactly the functions the Linux export list names and
# carry their version resource.
#   unpacked_test.sh DIST VERSION
set -euo pipefail
dist=$(cd "$1" && pwd) version=$2
cd "$(dirname "$0")/../.."
root=$(pwd)
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

temp=$(mktemp -d /tmp/scriptsock-unpacked.XXXXXX)
ns="scriptsock-release-$$"
prefix="$root/build/release-wine"
cleanup() {
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  bash scripts/sandbox.sh delete "$ns"
  rm -rf "$temp"
}
trap cleanup EXIT
in_ns() { as_root ip netns exec "$ns" env "$@"; }
fail() { echo "FAILED: $*"; exit 1; }

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the archives"

# The hosts for the DLLs come from the ordinary builds of their presets.
for p in win32 win64; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j 8 --target archive_smoke >/dev/null
done

expected_exports=$(sed -n 's/^ *\(\(soc\|buffer\|sha\|internet\|scriptsock\)[A-Za-z0-9]*;.*\)/\1/p' \
  src/host/exports.map | tr -d ' ' | tr ';' '\n' | grep -v '^$' | sort)

bash scripts/sandbox.sh create "$ns"
bash scripts/sandbox.sh wine "$ns" "$prefix"
port=40123

for p in win32 win64; do
  name="scriptsock-$version-$p"
  mkdir -p "$temp/$p"
  unzip -q "$dist/$name.zip" -d "$temp/$p"
  dir="$temp/$p/$name"
  for f in scriptsock.dll include/scriptsock.h include/scriptsock_version.h docs/reference.md \
           examples/sha256.lua LICENSE CHANGELOG.md README.txt; do
    [ -f "$dir/$f" ] || fail "$name.zip has no $f"
  done
  objdump=$([ $p = win32 ] && echo i686-w64-mingw32-objdump || echo x86_64-w64-mingw32-objdump)
  exports=$($objdump -p "$dir/scriptsock.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] \(\w*\)$/\1/p' | sort)
  [ "$exports" = "$expected_exports" ] ||
    fail "$p DLL exports differ: $(diff <(echo "$expected_exports") <(echo "$exports") | tr '\n' ' ')"
  # System DLLs only: the runtime is linked in, TLS is the system's Schannel.
  imports=$($objdump -p "$dir/scriptsock.dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
    grep -vx -e kernel32.dll -e msvcrt.dll -e ws2_32.dll -e wininet.dll -e iphlpapi.dll \
      -e secur32.dll -e crypt32.dll || true)
  [ -z "$imports" ] || fail "$p DLL imports non-system DLLs: $(echo $imports)"
  strings -el "$dir/scriptsock.dll" | grep -qx "$version" || fail "$p DLL has no version resource $version"
  grep -q "SCRIPTSOCK_VERSION \"$version\"" "$dir/include/scriptsock_version.h" || fail "$p header version"
  # Copied away from the build tree, so that nothing but the unpacked DLL is at hand.
  cp "build/$p/archive_smoke.exe" "$temp/$p/"
  in_ns WINEPREFIX="$prefix" WINEDEBUG=-all timeout 120 wine "$temp/$p/archive_smoke.exe" \
    "$dir/scriptsock.dll" "$version" >"$temp/$p.log" 2>&1 || { cat "$temp/$p.log"; fail "$p archive smoke"; }
  echo "=== $name.zip: unpacked DLL passed ($(grep -c '^ok' "$temp/$p.log") checks under Wine)"
done

name="scriptsock-$version-linux-x86_64"
mkdir -p "$temp/linux"
tar -xzf "$dist/$name.tar.gz" -C "$temp/linux"
dir="$temp/linux/$name"
for f in bin/scriptsock-lua lib/libscriptsock.so lib/lua/5.4/scriptsock.so include/scriptsock.h \
         include/scriptsock_version.h share/doc/scriptsock/reference.md share/doc/scriptsock/LICENSE \
         share/doc/scriptsock/CHANGELOG.md share/scriptsock/examples/sha256.lua; do
  [ -e "$dir/$f" ] || fail "$name.tar.gz has no $f"
done
# The host carries Lua: what the system must give it is the C library and
# its friends, and C++'s runtime, which the library needs all the same.
allowed_needs="linux-vdso.so.1 ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0
  librt.so.1 libstdc++.so.6 libgcc_s.so.1"
needs=$(ldd "$dir/bin/scriptsock-lua" | awk '{print $1}' | xargs -n1 basename) ||
  fail "ldd cannot read bin/scriptsock-lua"
unexpected=$(grep -vxF -f <(printf '%s\n' $allowed_needs) <<<"$needs" || true)
[ -z "$unexpected" ] || fail "bin/scriptsock-lua needs more of the system: $(echo $unexpected)"
# Lua's functions stay the program's exports, for the C modules a script requires.
echo 'assert(type(require "socket.core") == "table" and require("scriptsock").clock)' |
  in_ns LUA_CPATH_5_4="$dir/lib/lua/5.4/?.so;;" "$dir/bin/scriptsock-lua" - >"$temp/c_modules.log" 2>&1 ||
  { cat "$temp/c_modules.log"; fail "the unpacked scriptsock-lua cannot load C modules"; }
echo "=== $name.tar.gz: bin/scriptsock-lua needs of the system only $(echo $needs)"
in_ns timeout 60 "$dir/bin/scriptsock-lua" tests/release/archive_smoke.lua "$version" $port >"$temp/linux.log" 2>&1 ||
  { cat "$temp/linux.log"; fail "linux archive smoke"; }
in_ns LUA_CPATH_5_4="$dir/lib/lua/5.4/?.so" timeout 60 lua5.4 "$dir/share/scriptsock/examples/lua_module.lua" \
  $((port + 1)) >>"$temp/linux.log" 2>&1 || { cat "$temp/linux.log"; fail "linux archive Lua module"; }
grep -q "archive smoke passed" "$temp/linux.log" && grep -q "lua_module ok" "$temp/linux.log" ||
  { cat "$temp/linux.log"; fail "linux archive output"; }
echo "=== $name.tar.gz: unpacked scriptsock-lua (no --lib) and Lua module passed"
