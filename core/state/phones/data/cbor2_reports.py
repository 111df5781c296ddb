#!/usr/bin/env python3
"""An independent reading and writing of phone-reports.cbor with cbor2.

  cbor2_reports.py check FILE   FILE must read as {1: 1, 2: [entries]}, each
                                entry {1: 32 bytes, 2: {0: 18, ...}, 3?, 4?},
                                and write back canonically byte for byte;
                                prints the entries' keys and stats, one a line
  cbor2_reports.py make FILE    writes a file of two phones
"""
import sys

import cbor2


def check(path):
    with open(path, "rb") as f:
        data = f.read()
    value = cbor2.loads(data)
    if not isinstance(value, dict) or set(value) != {1, 2} or value[1] != 1:
        sys.exit(f"not a version-1 reports file: {value!r}")
    if not isinstance(value[2], list) or not value[2]:
        sys.exit("key 2 is not a list of entries")
    for entry in value[2]:
        if not isinstance(entry.get(1), bytes) or len(entry[1]) != 32:
            sys.exit(f"entry without a 32-byte device id: {entry!r}")
        stats = entry.get(2)
        if not isinstance(stats, dict) or stats.get(0) != 18:
            sys.exit(f"entry without a stats map of type 18: {entry!r}")
        if not set(entry) <= {1, 2, 3, 4}:
            sys.exit(f"entry with unknown keys: {entry!r}")
        print(entry[1][0], sorted(entry), stats[2], stats[4], entry.get(3), entry.get(4))
    again = cbor2.dumps(value, canonical=True)
    if again != data:
        sys.exit(f"canonical form differs:\n ours   {data.hex()}\n cbor2  {again.hex()}")


def make(path):
    def stats(stored, to_copy, left_out):
        return {0: 18, 1: stored + to_copy, 2: stored, 3: 0, 4: to_copy, 5: left_out, 8: 0, 11: 0}

    value = {
        1: 1,
        2: [
            {1: bytes([0x11] * 32), 2: stats(70, 30, {1: 4, "x": 2, 2: -1}), 3: 1780000000000, 4: 69},
            {1: bytes([0x22] * 32), 2: stats(5, 0, {}), 3: 2**63},
        ],
    }
    with open(path, "wb") as f:
        f.write(cbor2.dumps(value, canonical=True))


if __name__ == "__main__":
    {"check": check, "make": make}[sys.argv[1]](sys.argv[2])
