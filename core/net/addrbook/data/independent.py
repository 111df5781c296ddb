#!/usr/bin/python3
# Independent answers for the address book tests.
#   independent.py text FILE   lines "hex16 scope port" -> the text python writes
#   independent.py cbor FILE   decodes with cbor2; exit 0 when the canonical
#                              re-encoding equals the bytes; prints a summary
import socket
import sys

import cbor2

mode, path = sys.argv[1], sys.argv[2]
if mode == "text":
    for line in open(path):
        hexip, scope, port = line.split()
        ip = socket.inet_ntop(socket.AF_INET6, bytes.fromhex(hexip))
        inner = ip if scope == "0" else f"{ip}%{scope}"
        print(f"[{inner}]:{port}")
elif mode == "cbor":
    data = open(path, "rb").read()
    value = cbor2.loads(data)
    if cbor2.dumps(value, canonical=True) != data:
        print("not canonical")
        sys.exit(1)
    print(repr(value))
