#!/usr/bin/env bash
# Builds the Linux library and its Lua host, then runs two scripts in two
# processes, each with its own copy of the library, talking over loopback:
# lines and typed values over TCP, then datagrams over UDP. Both run inside
# a private network namespace, so nothing they send can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

mkdir -p build
if ! { cmake --preset linux && cmake --build --preset linux -j "$(nproc)" --target scriptsock scriptsock-lua; } \
    >build/demo.build.log 2>&1; then
  tail -40 build/demo.build.log
  exit 1
fi
host=build/linux/scriptsock-lua
if [ ! -x "$host" ]; then
  echo "scriptsock-lua was not built (is liblua5.4-dev installed?)"
  exit 1
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# A private network namespace of its own: loopback only, and every port free,
# so the three ports can be fixed ones.
ns="scriptsock-demo-$$"
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  bash scripts/sandbox.sh delete "$ns"
}
trap cleanup EXIT
bash scripts/sandbox.sh create "$ns"
in_sandbox() { as_root ip netns exec "$ns" "$@"; }
ports=(7100 7101 7102)  # TCP, the server's UDP, the client's UDP

echo "Two processes, each with its own copy of $(basename build/linux/libscriptsock.so), over 127.0.0.1:"
echo
# The scripts give up after 10 s themselves; timeout is the last resort.
in_sandbox timeout 20 "$host" demo/demo_server.lua "${ports[@]}" &
server=$!
client_status=0
in_sandbox timeout 20 "$host" demo/demo_client.lua "${ports[@]}" || client_status=$?
server_status=0
wait "$server" || server_status=$?
server=
echo
if [ "$client_status" -ne 0 ] || [ "$server_status" -ne 0 ]; then
  echo "demo failed: client exit $client_status, server exit $server_status"
  exit 1
fi
"$host" examples/sha256.lua
echo "More in examples/ and docs/reference.md."
