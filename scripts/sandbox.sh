#!/usr/bin/env bash
# The private network the tests run in: a namespace with loopback only, the
# multicast route on loopback, a second loopback address for a second sender,
# and a resolver that points at 127.0.0.1, so that a lookup of an unknown name
# fails at once and nothing a test sends can leave the machine.
#   sandbox.sh create NAME | delete NAME
set -euo pipefail

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

create() {
  local ns=$1
  as_root ip netns add "$ns"
  as_root ip -n "$ns" link set lo up
  as_root ip -n "$ns" link set lo multicast on
  as_root ip -n "$ns" addr add 127.0.0.2/8 dev lo
  as_root ip -n "$ns" route add 224.0.0.0/4 dev lo src 127.0.0.1
  as_root mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" | as_root tee "/etc/netns/$ns/resolv.conf" >/dev/null
}

delete() {
  local ns=$1
  as_root ip netns delete "$ns" 2>/dev/null || true
  as_root rm -rf "/etc/netns/$ns"
}

"$@"
