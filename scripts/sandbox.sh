#!/usr/bin/env bash
# The private network the tests run in: a namespace with loopback and a veth
# pair whose two ends both stay inside (for link-local addresses), the
# multicast route on loopback, a second loopback address for a second sender,
# an IPv6 address beside ::1 for test names, another that black-holes (its
# packets dropped on the way out), a hosts file of those names, and a
# resolver that points at 127.0.0.1, so that a lookup of an unknown name
# fails at once and nothing a test sends can leave the machine.
#   sandbox.sh create NAME | delete NAME
#   sandbox.sh wine NAME PREFIX    the Wine server of PREFIX, inside NAME
set -euo pipefail

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

create() {
  local ns=$1
  as_root ip netns add "$ns"
  as_root ip -n "$ns" link set lo up
  as_root ip -n "$ns" link set lo multicast on
  as_root ip -n "$ns" addr add 127.0.0.2/8 dev lo
  as_root ip -n "$ns" addr add fd5c::6/128 dev lo nodad
  black_hole "$ns" 2001:db8::7
  as_root ip -n "$ns" route add 224.0.0.0/4 dev lo src 127.0.0.1
  link_local "$ns"
  as_root mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" | as_root tee "/etc/netns/$ns/resolv.conf" >/dev/null
  hosts "$ns"
  ipv6_multicast "$ns"
}

# Linux drops IPv6 multicast routed to lo (no neighbour entry can be made
# for it), so IPv6 groups go to ll0: a member joined there gets the copy its
# sender loops back, and what reaches ll1 finds no member.
ipv6_multicast() {
  as_root ip -n "$1" -6 route add multicast ff00::/8 dev ll0 table local metric 1
}

# Link-local addresses need an interface of their own for their scope id:
# a veth pair whose two ends both stay in the namespace, so what one end
# sends the other receives and nothing leaves. Only the two fixed addresses:
# no address is made from the link's hardware address, and no duplicate
# address detection delays them.
link_local() {
  local ns=$1
  as_root ip -n "$ns" link add ll0 type veth peer name ll1
  for end in ll0 ll1; do as_root ip -n "$ns" link set "$end" addrgenmode none; done
  as_root ip -n "$ns" addr add fe80::a/64 dev ll0 nodad
  as_root ip -n "$ns" addr add fe80::b/64 dev ll1 nodad
  for end in ll0 ll1; do as_root ip -n "$ns" link set "$end" up; done
}

# A connect to the address is never answered, as to a host whose IPv6 route
# is broken. A global address, which RFC 6724's default table ranks above
# IPv4 (a ULA of fc00::/7 ranks below it): the name must list it first.
black_hole() {
  local ns=$1 address=$2
  as_root ip -n "$ns" addr add "$address/128" dev lo nodad
  as_root ip netns exec "$ns" nft -f - <<EOF_RULES
table inet sandbox {
  chain output {
    type filter hook output priority 0; policy accept;
    ip6 daddr $address drop
  }
}
EOF_RULES
}

# The namespace's own hosts file, which takes the place of /etc/hosts there:
# the machine's own lines (the host's name among them), then test names with
# an IPv6 address only, an IPv4 one only, and both; and one whose first
# address black-holes and whose second is 127.0.0.1. Their IPv6 address is not
# ::1, which glibc answers as 127.0.0.1 to a lookup for IPv4 addresses.
hosts() {
  { cat /etc/hosts
    cat <<'EOF_HOSTS'
fd5c::6 six.sandbox.test
127.0.0.1 four.sandbox.test
127.0.0.1 both.sandbox.test
fd5c::6 both.sandbox.test
2001:db8::7 late6.sandbox.test
127.0.0.1 late6.sandbox.test
EOF_HOSTS
  } | as_root tee "/etc/netns/$1/hosts" >/dev/null
}

delete() {
  local ns=$1
  as_root ip netns delete "$ns" 2>/dev/null || true
  as_root rm -rf "/etc/netns/$ns"
}

# Wine creates every socket inside its server, so the server of a prefix must
# run inside the namespace: one outside would carry the sockets onto the real
# network. Debian starts a server that ends the moment its last client does,
# and a program that connects just then waits for good on one that is going;
# so the server here stays until `wineserver -k` (PREFIX set) stops it.
wine() {
  local ns=$1 prefix=$2
  mkdir -p "$prefix"
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  as_root ip netns exec "$ns" env WINEPREFIX="$prefix" WINEDEBUG=-all wineserver -p >/dev/null 2>&1
  as_root ip netns exec "$ns" env WINEPREFIX="$prefix" WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
}

"$@"
