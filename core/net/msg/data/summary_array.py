#!/usr/bin/env python3
"""The array that key 1 of a Summary carries, written by cbor2.

  summary_array.py OUT LOG:COUNT:HEAD ...   LOG and HEAD in hex (32 bytes
                                            each), COUNT in decimal; the
                                            lines are sorted by LOG and
                                            written canonically to OUT
"""
import sys

import cbor2


def main(out, lines):
    parsed = []
    for line in lines:
        log, count, head = line.split(":")
        parsed.append((bytes.fromhex(log), int(count), bytes.fromhex(head)))
    parsed.sort(key=lambda l: l[0])
    value = [{1: log, 2: count, 3: head} for log, count, head in parsed]
    with open(out, "wb") as f:
        f.write(cbor2.dumps(value, canonical=True))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
