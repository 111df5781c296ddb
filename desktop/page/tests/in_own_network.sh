#!/usr/bin/env bash
# Runs a browser test file whose engines talk to each other in a network
# of its own: a private network namespace with loopback and one veth pair
# holding 198.51.100.1, so that the Photo home's links name that address
# and nothing the test does reaches the machine's own network. The
# namespace goes with the test's process. Skipped without root or the
# tools.
#   in_own_network.sh COMMAND...
set -euo pipefail
if [[ "$(id -u)" != 0 ]]; then echo "skipped: needs root to make a network namespace"; exit 77; fi
for t in unshare ip; do
  command -v "$t" >/dev/null || { echo "skipped: needs $t"; exit 77; }
done
# A machine may forbid new network namespaces or veth pairs even to root.
if ! unshare --net -- ip link add qprobe0 type veth peer name qprobe1 2>/dev/null; then
  echo "skipped: network namespaces with a veth pair are not available here"
  exit 77
fi
exec unshare --net -- bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add qown0 type veth peer name qown1
  ip addr add 198.51.100.1/24 dev qown0
  ip link set qown0 up
  ip link set qown1 up
  export QOR_OWN_NETWORK=198.51.100.1
  exec "$@"
' in_own_network "$@"
