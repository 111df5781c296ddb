#!/usr/bin/python3
# Decodes a ledger file with cbor2; exit 0 when its canonical re-encoding is
# the same bytes. Prints the decoded value.
import sys

import cbor2

data = open(sys.argv[1], "rb").read()
value = cbor2.loads(data)
if cbor2.dumps(value, canonical=True) != data:
    print("not canonical")
    sys.exit(1)
print(repr(value))
