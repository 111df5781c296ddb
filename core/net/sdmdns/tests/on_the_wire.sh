#!/usr/bin/env bash
# The record on the wire, seen from another network namespace joined to the
# announcer's by a veth pair: python3-zeroconf reads the raw TXT bytes (no
# daemon), then avahi-browse (with its own D-Bus and avahi-daemon in a
# private mount namespace) lists the record and loses it after the stop.
#   on_the_wire.sh ANNOUNCE_TOOL TAGS_SCRIPT
set -euo pipefail
tool="$1"
tags="$2"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../cmake/tests/netns.sh"
netns_require avahi-daemon avahi-browse dbus-daemon b3sum
/usr/bin/python3 -c 'import zeroconf' 2>/dev/null || skip "needs python3-zeroconf"

id=$$
a="qormdnsa$id" b="qormdnsb$id"
work="$(mktemp -d)"
announcer=""
cleanup() {
  [[ -n "$announcer" ]] && kill "$announcer" 2>/dev/null || true
  netns_remove "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
netns_pair "$a" "$b" "qa$id" "qb$id" 198.51.100.1/24 198.51.100.2/24

# The tags a phone computes for today, independently of our code.
day=$(( $(date -u +%s) / 86400 ))
ft=$(/usr/bin/python3 "$tags" family "$(printf '11%.0s' {1..16})" "$day")
dt=$(/usr/bin/python3 "$tags" device "$(printf '22%.0s' {1..32})" "$day")

mkfifo "$work/in"
netns_exec "$a" "$tool" 198.51.100.1:47801 <"$work/in" >"$work/announce.out" 2>&1 &
announcer=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q registered "$work/announce.out" && break; sleep 0.1; done
grep -q "^registered qor-$dt\$" "$work/announce.out" || { cat "$work/announce.out"; echo "announcer did not register qor-$dt"; exit 1; }

# 1. The raw TXT bytes, in order, through python3-zeroconf.
cat >"$work/zc.py" <<'PY'
import sys, time
from zeroconf import Zeroconf, ServiceBrowser
zc = Zeroconf(interfaces=["198.51.100.2"])
found = []
ServiceBrowser(zc, "_qorhome._udp.local.", handlers=[lambda zeroconf, service_type, name, state_change: found.append(name)])
deadline = time.time() + 15
while not found and time.time() < deadline:
    time.sleep(0.1)
out = open(sys.argv[1], "w")
if found:
    info = zc.get_service_info("_qorhome._udp.local.", found[0], timeout=5000)
    raw, pairs = info.text, []
    i = 0
    while i < len(raw):
        n = raw[i]; pairs.append(raw[i + 1:i + 1 + n].decode()); i += 1 + n
    out.write(f"name {found[0]}\nport {info.port}\ntxt {' '.join(pairs)}\n")
out.close()
zc.close()
PY
netns_exec "$b" /usr/bin/python3 "$work/zc.py" "$work/zc.out" 3>&-
echo "zc.out:"; cat -A "$work/zc.out"
want="txt txtvers=1 pv=1 r=h a=1 ft=$ft dt=$dt ip=198.51.100.1:47801"
grep -qx "name qor-$dt._qorhome._udp.local." "$work/zc.out" || { echo "zeroconf: wrong or no name"; exit 1; }
grep -qx "port 47801" "$work/zc.out" || { echo "zeroconf: wrong port"; exit 1; }
grep -qx "$want" "$work/zc.out" || { echo "zeroconf: want $want"; exit 1; }

# 2. avahi-browse, before and after the stop.
cat >"$work/browse.sh" <<SH
set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork
avahi-daemon --no-chroot --no-drop-root -D --no-rlimits
for _ in \$(seq 50); do avahi-browse -rpt _qorhome._udp >"$work/before.out" 2>/dev/null && grep -q '^=' "$work/before.out" && break; sleep 0.3; done
touch "$work/seen"
for _ in \$(seq 100); do [ -e "$work/stopped" ] && break; sleep 0.1; done
sleep 2
avahi-browse -rpt _qorhome._udp >"$work/after.out" 2>/dev/null || true
avahi-daemon -k || true
SH
netns_exec "$b" unshare --mount --propagation private --pid --fork --kill-child bash "$work/browse.sh" 3>&- &
browser=$!
for _ in $(seq 300); do [[ -e "$work/seen" ]] && break; sleep 0.1; done
exec 3>&-  # ends the announcer's input: stop_and_join
wait "$announcer"; announcer=""
cat "$work/announce.out"
grep -q "^stopped registered=0" "$work/announce.out"
touch "$work/stopped"
wait "$browser" || true
echo "--- before"; cat "$work/before.out" || true
echo "--- after"; cat "$work/after.out" || true
line=$(grep "^=;qb$id;IPv4;qor-$dt;_qorhome._udp;local;" "$work/before.out" | head -1)
[[ -n "$line" ]] || { echo "avahi-browse did not list qor-$dt"; exit 1; }
[[ "$line" == *";198.51.100.1;47801;"* ]] || { echo "avahi-browse: wrong address or port"; exit 1; }
for kv in txtvers=1 pv=1 r=h a=1 "ft=$ft" "dt=$dt" ip=198.51.100.1:47801; do
  [[ "$line" == *"\"$kv\""* ]] || { echo "avahi-browse: missing $kv"; exit 1; }
done
if grep -q "qor-$dt" "$work/after.out"; then echo "the record outlived the stop (no goodbye)"; exit 1; fi
echo "on the wire: ok"
