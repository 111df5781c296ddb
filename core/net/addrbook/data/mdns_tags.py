#!/usr/bin/python3
# Day tags as a phone computes them, for the mDNS record tests: BLAKE3 from
# the b3sum tool, base32 from Python.
#   mdns_tags.py KIND ID_HEX DAY   KIND is "family" or "device"
import base64
import subprocess
import sys

kind, id_hex, day = sys.argv[1], sys.argv[2], int(sys.argv[3])
message = b"qor1/mdns-" + kind.encode() + b"-tag\0" + bytes.fromhex(id_hex) + day.to_bytes(8, "big")
digest = subprocess.run(["b3sum", "--no-names", "--raw"], input=message, capture_output=True, check=True).stdout
print(base64.b32encode(digest[:5]).decode().lower())
