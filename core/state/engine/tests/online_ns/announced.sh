#!/usr/bin/env bash
# The node of a Photo home bound to 0.0.0.0 in a network namespace of its
# own, seen by avahi-browse from a second namespace joined to it by a veth
# pair (with its own D-Bus and avahi-daemon in a private mount namespace):
# the service is listed on the node's port. A node taken to have no bound
# address hands its advertiser port 0. The browse names the service type:
# the advertiser answers no enumeration of service types, so a browse of
# every type (-a) lists nothing.
#   announced.sh ANNOUNCE_NODE
set -euo pipefail
tool="$1"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../../cmake/tests/netns.sh"
netns_require avahi-daemon avahi-browse dbus-daemon

id=$$
a="qornodea$id" b="qornodeb$id"
work="$(mktemp -d)"
node=""
cleanup() {
  [[ -n "$node" ]] && kill "$node" 2>/dev/null || true
  netns_remove "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
netns_pair "$a" "$b" "na$id" "nb$id" 198.51.100.1/24 198.51.100.2/24

# 1. No bound address: the advertiser is handed port 0.
echo | netns_exec "$a" "$tool" --unbound >"$work/unbound.out" 2>&1 || true
cat "$work/unbound.out"
grep -qx "announced 0" "$work/unbound.out" || { echo "no-address node: not port 0"; exit 1; }

# 2. The node on 0.0.0.0, listed by avahi on its port.
mkfifo "$work/in"
netns_exec "$a" "$tool" <"$work/in" >"$work/node.out" 2>&1 &
node=$!
exec 3>"$work/in"
for _ in $(seq 300); do grep -q "^advertiser" "$work/node.out" && break; sleep 0.1; done
cat "$work/node.out"
port=$(sed -n 's/^port //p' "$work/node.out")
[[ -n "$port" && "$port" != 0 ]] || { echo "the node did not start"; exit 1; }
grep -qx "announced $port" "$work/node.out" || { echo "advertiser not given the node's port"; exit 1; }
grep -qx "advertiser yes" "$work/node.out" || { echo "no advertiser"; exit 1; }

cat >"$work/browse.sh" <<SH
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork
avahi-daemon --no-chroot --no-drop-root -D --no-rlimits
for _ in \$(seq 40); do
  avahi-browse -r -p -t _qorhome._udp >"$work/browse.out" 2>/dev/null || true
  grep -q '^=.*;198.51.100.1;$port;' "$work/browse.out" && break
  sleep 0.5
done
avahi-daemon -k || true
SH
netns_exec "$b" unshare --mount --propagation private --pid --fork --kill-child bash "$work/browse.sh" 3>&-
exec 3>&-
wait "$node" || true
node=""
echo "--- avahi-browse"; cat "$work/browse.out" || true
grep -q "^=;nb$id;IPv4;qor-[0-9a-z]*;_qorhome._udp;local;.*;198.51.100.1;$port;" "$work/browse.out" ||
  { echo "avahi-browse did not list the node on port $port"; exit 1; }
echo "announced on the node's port: ok"
