# Independent answers for the rule codec tests, one per input line:
#   canonical  hex CBOR -> 1 when cbor2 re-encodes it canonically to the same bytes
#   date       text     -> 1 when datetime.date.fromisoformat takes it
#   name       JSON str -> len(unicodedata.normalize('NFC', s).strip())
import datetime
import json
import sys
import unicodedata

import cbor2

mode = sys.argv[1]
for line in sys.stdin.read().splitlines():
    if mode == "canonical":
        raw = bytes.fromhex(line)
        print(1 if cbor2.dumps(cbor2.loads(raw), canonical=True) == raw else 0)
    elif mode == "date":
        try:
            datetime.date.fromisoformat(line)
            print(1)
        except ValueError:
            print(0)
    elif mode == "name":
        print(len(unicodedata.normalize("NFC", json.loads(line)).strip()))
