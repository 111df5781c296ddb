#!/usr/bin/env python3
"""An independent reading of our frames with cbor2.

  cbor2_check.py check DIR   every DIR/*.frame must be a 4-byte big-endian
                             length and a body that cbor2 reads as one map
                             and writes back, canonically, byte for byte
  cbor2_check.py make DIR    writes frames whose bodies cbor2 (or, where it
                             cannot make them, a hand-written byte string)
                             encodes outside the deterministic form, and
                             DIR/manifest with the fault each must be refused for
"""
import os
import struct
import sys

import cbor2


def check(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".frame"))
    if not names:
        sys.exit("no frames to check")
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        (length,) = struct.unpack(">I", data[:4])
        body = data[4:]
        if length != len(body):
            sys.exit(f"{name}: prefix says {length}, body has {len(body)} bytes")
        value = cbor2.loads(body)
        if not isinstance(value, dict):
            sys.exit(f"{name}: not a map")
        again = cbor2.dumps(value, canonical=True)
        if again != body:
            sys.exit(f"{name}: canonical form differs:\n ours   {body.hex()}\n cbor2  {again.hex()}")
    print(f"{len(names)} frames read back canonically")


def make(folder):
    cases = {
        "keys_out_of_order": cbor2.dumps({2: 0, 1: 0}),
        "text_keys_out_of_order": cbor2.dumps({"aa": 1, "b": 2}),
        "nested_keys_out_of_order": cbor2.dumps({0: 1, 7: {6: 0, 5: 22}}),
        "floating_point": cbor2.dumps({0: 1.5}),
        "tag": cbor2.dumps({0: cbor2.CBORTag(40000, 0)}),
        "simple_value": cbor2.dumps({0: None}),
        "trailing_bytes": cbor2.dumps({0: 4, 1: 0}) + cbor2.dumps(0),
        "not_map": cbor2.dumps([0, 1]),
        # cbor2 always writes shortest heads and definite lengths, and a dict
        # cannot hold a key twice: these are written by hand.
        "not_shortest": bytes([0xA1, 0x18, 0x00, 0x04]),
        "indefinite_length": bytes([0xBF, 0x00, 0x04, 0xFF]),
        "duplicate_key": bytes([0xA2, 0x00, 0x04, 0x00, 0x04]),
        "invalid_utf8": bytes([0xA1, 0x00, 0x61, 0xFF]),
    }
    with open(os.path.join(folder, "manifest"), "w") as manifest:
        for i, (fault, body) in enumerate(cases.items()):
            name = f"{i:02d}.bin"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(struct.pack(">I", len(body)) + body)
            code = fault if not fault.endswith("keys_out_of_order") else "keys_out_of_order"
            manifest.write(f"{name} {code}\n")


if __name__ == "__main__":
    {"check": check, "make": make}[sys.argv[1]](sys.argv[2])
