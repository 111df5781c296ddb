#!/usr/bin/env python3
"""An independent reading of the engine's machine-local CBOR files with cbor2.

  cbor2_node_files.py seen FILE        mirrors-seen.cbor: {1: 1, 2: [{1: 32 bytes,
                                       2: ms, 3?: true}]}; prints one line per
                                       entry: first device byte, ms, flag
  cbor2_node_files.py addresses FILE   addresses.cbor: {1: 1, 2: [{1: 32 bytes,
                                       2: [{1: text, 2: 1..3, 3: ms, 4?: ms, 5: n}]}]};
                                       prints first device byte and address texts
  cbor2_node_files.py counters FILE    path-counters.cbor: {1: 1, 2: [{1: 32 bytes,
                                       2: day, 3..9: counts}], 10?: day, 11?: [...]};
                                       prints first device byte, day and counts

Every file must write back canonically byte for byte.
"""
import sys

import cbor2


def fail(why):
    sys.exit(why)


def device(entry):
    d = entry.get(1)
    if not isinstance(d, bytes) or len(d) != 32:
        fail(f"entry without a 32-byte device id: {entry!r}")
    return d[0]


def is_uint(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def top(value, keys):
    if not isinstance(value, dict) or value.get(1) != 1 or not set(value) <= keys:
        fail(f"not a version-1 file: {value!r}")
    if not isinstance(value[2], list):
        fail("key 2 is not a list")
    return value[2]


def seen(value):
    for entry in top(value, {1, 2}):
        if not set(entry) <= {1, 2, 3} or not is_uint(entry.get(2)):
            fail(f"bad entry: {entry!r}")
        if 3 in entry and entry[3] is not True:
            fail(f"key 3 is not true: {entry!r}")
        print(device(entry), entry[2], 3 in entry)


def addresses(value):
    for entry in top(value, {1, 2}):
        if set(entry) != {1, 2} or not isinstance(entry[2], list):
            fail(f"bad device: {entry!r}")
        texts = []
        for a in entry[2]:
            if not set(a) >= {1, 2, 3, 5} or not set(a) <= {1, 2, 3, 4, 5}:
                fail(f"bad address: {a!r}")
            if not isinstance(a[1], str) or a[2] not in (1, 2, 3):
                fail(f"bad address: {a!r}")
            if not all(is_uint(a[k]) for k in a if k != 1):
                fail(f"bad address: {a!r}")
            texts.append(a[1])
        print(device(entry), " ".join(texts))


def counters(value):
    for entry in top(value, {1, 2, 10, 11}):
        if set(entry) != set(range(1, 10)) or not all(is_uint(entry[k]) for k in range(2, 10)):
            fail(f"bad day: {entry!r}")
        print(device(entry), *(entry[k] for k in range(2, 10)))
    if 10 in value and not is_uint(value[10]):
        fail("key 10 is not a day")
    for c in value.get(11, []):
        device(c)
        if not is_uint(c.get(2)):
            fail(f"bad contact: {c!r}")


def main(kind, path):
    with open(path, "rb") as f:
        data = f.read()
    value = cbor2.loads(data)
    {"seen": seen, "addresses": addresses, "counters": counters}[kind](value)
    again = cbor2.dumps(value, canonical=True)
    if again != data:
        fail(f"canonical form differs:\n ours   {data.hex()}\n cbor2  {again.hex()}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
