#!/usr/bin/python3
# Reads an albums-made.cbor file with cbor2, apart from the engine's own
# decoder: version 1, state 2, one map per album with a text id, a
# first-seen time and an opened mark, the albums in id byte order, and
# cbor2's canonical encoding of the value giving the file's bytes back.
# Prints "albums N"; exit 1 with the reason otherwise.
import sys

import cbor2


def fail(why):
    print(why)
    sys.exit(1)


data = open(sys.argv[1], "rb").read()
value = cbor2.loads(data)
if not isinstance(value, dict) or set(value) != {1, 2, 3}:
    fail("not the top map: %r" % (value,))
if value[1] != 1 or value[3] != 2:
    fail("version %r state %r" % (value[1], value[3]))
albums = value[2]
if not isinstance(albums, list):
    fail("no album list")
ids = []
for album in albums:
    if not isinstance(album, dict) or set(album) != {1, 2, 3}:
        fail("not an album map: %r" % (album,))
    if not isinstance(album[1], str) or not isinstance(album[2], int) or album[2] < 0:
        fail("bad album: %r" % (album,))
    if not isinstance(album[3], bool):
        fail("opened is no boolean: %r" % (album,))
    ids.append(album[1].encode("utf-8"))
if ids != sorted(ids) or len(set(ids)) != len(ids):
    fail("albums not in id byte order")
if cbor2.dumps(value, canonical=True) != data:
    fail("not canonical")
print("albums %d" % len(albums))
