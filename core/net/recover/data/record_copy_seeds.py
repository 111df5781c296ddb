#!/usr/bin/env python3
"""Writes the seeds of the record_copy fuzz target into fuzz/seeds/record_copy.

Each seed is a run of frames: a 4-byte big-endian length, then a CBOR map.
The short forms the target expands are described in its source."""

import pathlib
import struct

SUMMARY, ENTRIES, ERROR, BYE = 16, 18, 3, 4


def cbor(v):
    def head(major, n):
        if n < 24:
            return bytes([major << 5 | n])
        for extra, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
            if n < 1 << (8 * struct.calcsize(fmt)):
                return bytes([major << 5 | extra]) + struct.pack(fmt, n)
        raise ValueError(n)

    if v is True:
        return b"\xf5"
    if isinstance(v, int):
        return head(0, v)
    if isinstance(v, bytes):
        return head(2, len(v)) + v
    if isinstance(v, list):
        return head(4, len(v)) + b"".join(cbor(x) for x in v)
    if isinstance(v, dict):
        # Deterministic order: the keys' encodings, shortest first.
        items = sorted(((cbor(k), cbor(x)) for k, x in v.items()), key=lambda kv: (len(kv[0]), kv[0]))
        return head(5, len(items)) + b"".join(k + x for k, x in items)
    raise TypeError(v)


def frame(m):
    body = cbor(m)
    return struct.pack(">I", len(body)) + body


def summary(moves=b""):
    return frame({0: SUMMARY, 1: moves, 3: 1})


def entries(author, picks, more=False, broken=False):
    m = {0: ENTRIES, 1: bytes([author]), 2: [bytes([author | (0x80 if broken else 0), i]) for i in picks]}
    if more:
        m[3] = True
    return frame(m)


def whole(order=lambda xs: xs):
    out = b""
    for a in range(6):
        out += entries(a, order(list(range(20))))
    return out


SEEDS = {
    "empty": b"",
    "summary_only": summary(),
    "all_counts_zero": summary(bytes([0x80] * 8)),
    "whole": summary() + whole(),
    "whole_reversed": summary() + whole(lambda xs: xs[::-1]),
    "whole_in_batches": summary()
    + b"".join(entries(a, range(0, 10), more=True) + entries(a, range(10, 20)) for a in range(6)),
    "entries_before_summary": entries(0, [0, 1]) + summary() + whole(),
    "broken_genesis": summary() + b"".join(entries(a, range(20), broken=True) for a in range(6)),
    "without_the_first_log": summary() + b"".join(entries(a, range(20)) for a in range(1, 6)),
    "fatal_error": summary() + frame({0: ERROR, 1: 10, 2: True}),
    "bye": summary() + frame({0: BYE, 1: 0}),
    "ends_mid_copy": summary() + entries(0, [0, 1], more=True),
    "junk": b"\x00\x00\x00\x03\xa1\x00\x63",
}

if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "seeds" / "record_copy"
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)
