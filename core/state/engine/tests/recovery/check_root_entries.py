#!/usr/bin/env python3
"""Reads record entries (one hex line each) with a CBOR reader and an
Ed25519 of its own, checks that the family root key (hex, argument 1)
signed each under the purpose "log-entry", and prints what each says:

  added <device hex> role=<n> platform=<n>
  removed <device hex> reason=<n> cut=<n>
  replaced <new root hex>
  type <n>

An entry that is not deterministic CBOR, not by the root, or whose
signature fails ends the run with status 1."""
import sys

import cbor2
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey


def main() -> int:
    root = bytes.fromhex(sys.argv[1])
    with open(sys.argv[2]) as f:
        lines = [line.strip() for line in f if line.strip()]
    for line in lines:
        raw = bytes.fromhex(line)
        entry = cbor2.loads(raw)
        if cbor2.dumps(entry, canonical=True) != raw:
            print("not deterministic CBOR", file=sys.stderr)
            return 1
        if entry[2] != root:
            print("an entry by another author", file=sys.stderr)
            return 1
        sig = entry.pop(8)
        payload = cbor2.dumps(entry, canonical=True)
        try:
            VerifyKey(root).verify(b"qor1/log-entry\0" + payload, sig)
        except BadSignatureError:
            print("a signature that fails", file=sys.stderr)
            return 1
        body = entry[7]
        if entry[6] == 2:
            print(f"added {body[0].hex()} role={body[2]} platform={body[6]}")
        elif entry[6] == 3:
            print(f"removed {body[0].hex()} reason={body[1]} cut={body[2]}")
        elif entry[6] == 13:
            print(f"replaced {body[0].hex()}")
        else:
            print(f"type {entry[6]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
