#!/usr/bin/env bash
# The local-network probe in a network namespace of its own, joined by a
# veth pair to a second one that listens on the mDNS group: without a
# multicast route the send fails and the answer is "unknown"; with one the
# empty datagram arrives and the answer is "granted"; with only a link-local
# and a public address nothing is sent. The interface that carries the
# first private address, by which the firewall's zone is looked up, is
# checked beside.
#   probe.sh PROBE
set -euo pipefail
tool="$1"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../../cmake/tests/netns.sh"
netns_require python3

id=$$
a="qorprobea$id" b="qorprobeb$id"
work="$(mktemp -d)"
cleanup() {
  netns_remove "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
# The probe sends only from a private address (the local network a phone
# shares), so this pair takes one of a private range, not a documentation one.
netns_pair "$a" "$b" "pa$id" "pb$id" 192.168.77.1/24 192.168.77.2/24

fails=0
expect() {  # what, expected, actual
  if [[ "$2" != "$3" ]]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
probe() { netns_exec "$a" "$tool" "$@" >"$work/out"; cat "$work/out"; }
field() { sed -n "s/^$1 //p" "$work/out"; }

# 1. No route to the group: one try, "unknown".
probe 192.168.77.1:47801
expect "no route: sent" 1 "$(field sent)"
expect "no route: permission" unknown "$(field permission)"

# 2. A multicast route: the datagram reaches the other namespace.
netns_exec "$a" ip route add 224.0.0.0/4 dev "pa$id"
cat >"$work/listen.py" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("192.168.77.2")))
print("ready", flush=True)
s.settimeout(60)
data, peer = s.recvfrom(2048)
print(f"got {len(data)} from {peer[0]}", flush=True)
PY
netns_exec "$b" python3 "$work/listen.py" >"$work/listen.out" 2>&1 &
listener=$!
for _ in $(seq 300); do grep -q ready "$work/listen.out" && break; sleep 0.1; done
probe 203.0.113.5:47801 192.168.77.1:47801 10.0.0.7:47801
expect "route: sent" 1 "$(field sent)"
expect "route: permission" granted "$(field permission)"
expect "route: interface" "pa$id" "$(field interface)"
wait "$listener" || true
cat "$work/listen.out"
expect "arrived" "got 0 from 192.168.77.1" "$(sed -n 's/^got //p' "$work/listen.out" | sed 's/^/got /')"

# 3. Only a link-local and a public address: nothing is sent.
probe "[fe80::1]:47801" 203.0.113.5:47801
expect "no private address: sent" 0 "$(field sent)"
expect "no private address: permission" unknown "$(field permission)"
expect "no private address: interface" - "$(field interface)"

# 4. A private address that no interface here carries names none.
probe 10.66.0.9:47801
expect "not carried: interface" - "$(field interface)"

if ((fails > 0)); then echo "$fails checks failed"; exit 1; fi
echo "all probe checks passed"
