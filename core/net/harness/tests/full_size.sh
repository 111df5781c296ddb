#!/bin/sh
# The loopback scenario at its full sizes (A writes 20,000 entries, B and C
# 1,000 each), too long for the test suite: run by hand after building
# qor-node-harness. Prints each step's time and the driver's wall time.
#   full_size.sh [QOR_NODE_HARNESS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:-$here/../../../../build/test/core/net/harness/qor-node-harness}
exec /usr/bin/python3 "$here/loopback.py" --full "$tool"
