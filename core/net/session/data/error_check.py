#!/usr/bin/python3
# Reads one frame (4-byte big-endian length, then the body) with cbor2 and
# checks that it is a fatal Error whose text, when present, is UTF-8 of at
# most 256 bytes. Prints the code and the text's length in characters.
import struct
import sys

import cbor2

data = open(sys.argv[1], "rb").read()
(length,) = struct.unpack(">I", data[:4])
if length != len(data) - 4:
    print("length mismatch")
    sys.exit(1)
message = cbor2.loads(data[4:])
if not isinstance(message, dict) or message.get(0) != 3 or message.get(2) is not True:
    print("not a fatal error:", message)
    sys.exit(1)
text = message.get(3, "")
if not isinstance(text, str) or len(text.encode("utf-8")) > 256:
    print("bad text")
    sys.exit(1)
print(message[1], len(text))
