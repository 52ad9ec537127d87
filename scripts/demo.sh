#!/usr/bin/env bash
# Builds the Linux library and its Lua host, then runs two scripts in two
# processes, each with its own copy of the library, talking over loopback:
# lines and typed values over TCP, then datagrams over UDP.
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

# The library cannot report a port the system chose, so pick three free ones
# here, each free on 127.0.0.1 for both TCP and UDP.
read -r tcp_port server_udp_port client_udp_port < <(python3 - <<'PY'
import socket
held, ports = [], []
while len(ports) < 3:
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    port = tcp.getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        udp.bind(("127.0.0.1", port))
    except OSError:
        tcp.close()
        continue
    held += [tcp, udp]
    ports.append(port)
print(*ports)
PY
)

echo "Two processes, each with its own copy of $(basename build/linux/libscriptsock.so), over 127.0.0.1:"
echo
# The scripts give up after 10 s themselves; timeout is the last resort.
timeout 20 "$host" demo/demo_server.lua "$tcp_port" "$server_udp_port" "$client_udp_port" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
client_status=0
timeout 20 "$host" demo/demo_client.lua "$tcp_port" "$server_udp_port" "$client_udp_port" || client_status=$?
server_status=0
wait "$server" || server_status=$?
echo
if [ "$client_status" -ne 0 ] || [ "$server_status" -ne 0 ]; then
  echo "demo failed: client exit $client_status, server exit $server_status"
  exit 1
fi
"$host" examples/sha256.lua
echo "More in examples/ and docs/reference.md."
