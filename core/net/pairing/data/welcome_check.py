#!/usr/bin/env python3
"""An independent reading of our pairing welcomes with cbor2.

  welcome_check.py DIR   every DIR/*.cbor must be one map (a PairWelcome,
                         type 5 under key 0) that cbor2 writes back,
                         canonically, byte for byte, whose key 5 holds byte
                         strings adding up to at most 524,288 bytes
"""
import os
import sys

import cbor2

LIMIT = 524288


def main(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".cbor"))
    if not names:
        sys.exit("no welcomes to check")
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            body = f.read()
        value = cbor2.loads(body)
        if not isinstance(value, dict) or value.get(0) != 5:
            sys.exit(f"{name}: not a welcome")
        again = cbor2.dumps(value, canonical=True)
        if again != body:
            sys.exit(f"{name}: canonical form differs:\n ours   {body.hex()}\n cbor2  {again.hex()}")
        entries = value.get(5)
        if not isinstance(entries, list) or not all(isinstance(e, bytes) for e in entries):
            sys.exit(f"{name}: key 5 is not a list of byte strings")
        total = sum(len(e) for e in entries)
        if total > LIMIT:
            sys.exit(f"{name}: key 5 holds {total} bytes")
    print(f"{len(names)} welcomes read back canonically")


if __name__ == "__main__":
    main(sys.argv[1])
