#!/usr/bin/env python3
"""An independent reading of the transfer messages with cbor2.

  cbor2_expect.py check DIR   every DIR/<name>.cbor must decode to EXPECTED[name]
                              and encode back, canonically, to the same bytes
  cbor2_expect.py make DIR    writes hostile maps as DIR/<name>.cbor and
                              DIR/manifest: "<name> <reader> <error text>" lines
"""
import os
import sys

import cbor2

H1 = bytes([0x11]) * 32
H2 = bytes([0x22]) * 32
P1 = bytes([0x33]) * 16
D1 = bytes([0x44]) * 32

def merged(a, b):
    out = dict(a)
    out.update(b)
    return out


ITEM = {1: "IMG-1", 2: "IMG_0001.HEIC", 4: 1700000000000, 5: -60, 6: 0, 7: "heic",
        8: False, 11: 1, 13: -5}
PHOTO = {1: H1, 2: 2048, 4: P1, 5: 1700000000000, 6: -120, 7: 1,
         9: [-338000000, 1512000000], 11: 4032, 12: 3024, 17: 7}

EXPECTED = {
    "session_accept": {0: 17, 1: 1, 2: 4, 3: 500, 4: 1000, 5: P1, 6: 42},
    "manifest_page": {0: 20, 1: 1, 2: [ITEM], 3: True},
    "manifest_answer": {0: 21, 1: 3, 2: [
        {1: "a", 2: 1, 5: True},
        {1: "b", 2: 2, 4: H2},
        {1: "c", 2: 4, 3: 512},
        {1: "d", 2: 5, 6: 30},
        {1: "e", 2: 6, 6: 35},
    ]},
    "stored": {0: 25, 1: "IMG-1", 2: 1, 3: H1, 4: True, 5: 1700000000000},
    "file_refused": {0: 27, 1: "IMG-2", 2: 2, 3: 4, 4: 3},
    "session_summary": {0: 31, 1: 12, 2: 99},
    "recheck": {0: 34, 1: [H1, H2], 2: [], 3: True},
    "file_header": {0: 23, 1: "IMG-1", 2: 2, 3: 0, 4: 300, 5: H1},
    "photo_page": {0: 17, 1: [PHOTO, {1: H2, 2: 1, 5: 0, 7: 2, 13: 4500, 16: 1, 17: 4}],
                   2: b"1700000000000-" + b"ab" * 32, 3: 5},
    "album_list": {0: 19, 1: [{1: "a1", 2: "Trip", 3: 1, 4: "2024-01-01", 5: "2024-01-05",
                               6: 3, 7: [P1], 8: H1, 9: "Oslo"}], 2: 9, 3: 1},
    "photo_info": merged(PHOTO, {0: 26, 18: ["a1", "a2"], 19: "IMG_0001.JPG"}),
    "blob_header": {0: 22, 1: 2, 2: H1, 3: "image/heic", 4: 1000, 5: 100, 6: 50},
    "get_blob": {0: 21, 1: H1, 2: 3, 3: 0, 4: 10, 5: H2},
    "globe_part": {0: 24, 1: b"\xa1\x01\x02", 2: 3, 3: 0, 4: 1, 5: 2},
    "replica_start": {0: 16, 1: 4, 2: ["Summer"], 3: [H1], 4: True},
    "inventory": {0: 19, 1: 2, 2: [{1: P1, 2: 2024, 3: 7, 4: 2, 5: 3000, 6: H2}], 3: True, 4: 55},
    "list_page": {0: 21, 1: [
        {1: H1, 2: 10, 3: "Anna/2024/IMG.JPG", 4: bytes(16), 5: 0, 6: -300, 7: 1, 8: D1,
         9: [-1, -2], 10: 7, 11: 4000, 12: 3000, 13: 9, 15: 0},
    ], 2: bytes([0, 0, 0, 0, 0, 0, 7, 208])},
    "need": {0: 22, 1: [{1: H1, 2: 1}, {1: H2, 2: 3, 3: 5}]},
    "file_failed": {0: 28, 1: H1, 2: 1, 3: 42, 4: 1},
    "pass_end": {0: 30, 1: False, 2: 77, 3: 4, 4: "mass change"},
    "session_start": {0: 16, 1: 1, 2: 40, 3: 123456},
    "hash_report": {0: 22, 1: [{1: "a", 2: H1, 3: 5}]},
    "file_done": {0: 24, 1: "IMG-1", 2: 1, 3: H2, 4: 2000},
    "session_end": {0: 30, 2: 1, 3: 2, 4: 3, 5: 6},
    "phone_stats": {0: 18, 1: 10, 2: 9, 3: 0, 4: 1, 5: {1: 4, 8: 2}, 8: 0, 11: 0},
    "timeline_query": {0: 16, 1: b"next", 2: 50, 3: [P1], 4: "2024-01-01", 5: "2024-02-29", 6: 3},
    "get_album_photos": {0: 20, 1: "album-1", 2: bytes(8), 3: 100},
    "get_globe": {0: 23, 1: P1, 2: 0, 3: 4},
    "globe_data": {0: 24, 1: '{"places":["Oslo"]}', 2: 3},
    "get_photo_info": {0: 25, 1: H1},
    "replica_accept": {0: 17, 1: 8},
    "inventory_request": {0: 18, 1: 2, 2: [{1: P1, 2: 2024}]},
    "list_request": {0: 20, 1: [{1: P1, 2: 2024, 3: 7}], 2: bytes(8)},
    "replica_file_header": {0: 23, 1: H1, 2: 3, 3: 10, 4: 300, 5: "Anna/2024/IMG.JPG"},
    "replica_file_done": {0: 24, 1: H2, 2: 1},
    "replica_stored": {0: 25, 1: [{1: H1, 2: 1}, {1: H2, 2: 3}], 2: 2},
    "confirm_query": {0: 26, 1: [H1, H2]},
    "confirm_answer": {0: 27, 1: [H1], 2: []},
}


def check(folder):
    names = sorted(n[:-5] for n in os.listdir(folder) if n.endswith(".cbor"))
    if sorted(EXPECTED) != names:
        sys.exit(f"written {names}, expected {sorted(EXPECTED)}")
    for name in names:
        with open(os.path.join(folder, name + ".cbor"), "rb") as f:
            data = f.read()
        value = cbor2.loads(data)
        if value != EXPECTED[name]:
            sys.exit(f"{name}: decoded\n {value}\nexpected\n {EXPECTED[name]}")
        again = cbor2.dumps(value, canonical=True)
        if again != data:
            sys.exit(f"{name}: canonical form differs:\n ours   {data.hex()}\n cbor2  {again.hex()}")
    print(f"{len(names)} messages read as expected")


def make(folder):
    item = dict(ITEM)
    cases = [
        ("page_501", "manifest_page", {0: 20, 1: 1, 2: [0] * 501}, "key 2 is above its limit"),
        ("page_key3_int", "manifest_page", {0: 20, 1: 1, 2: [], 3: 1},
         "key 3 has a value of the wrong type"),
        ("item_hash31", "manifest_page", {0: 20, 1: 1, 2: [merged(item, {12: H1[:31]})]},
         "key 12 has a value of the wrong type"),
        ("item_hash33", "manifest_page", {0: 20, 1: 1, 2: [merged(item, {12: H1 + b"x"})]},
         "key 12 has a value of the wrong type"),
        ("item_name256", "manifest_page", {0: 20, 1: 1, 2: [merged(item, {2: "n" * 256})]},
         "key 2 is above its limit"),
        ("item_no_key8", "manifest_page", {0: 20, 1: 1, 2: [{k: v for k, v in item.items() if k != 8}]},
         "required key 8 is missing"),
        ("item_negative_size", "manifest_page", {0: 20, 1: 1, 2: [merged(item, {3: -1})]},
         "key 3 has a value of the wrong type"),
        ("item_unknown_keys", "manifest_page", {0: 20, 1: 1, 2: [merged(item, {19: "x", 99: [1]})]},
         "ok"),
        ("header_text_size", "file_header", {0: 23, 1: "a", 2: 1, 3: 0, 4: "10"},
         "key 4 has a value of the wrong type"),
        ("timeline_65", "timeline_query", {0: 16, 3: [P1] * 65}, "key 3 is above its limit"),
        ("timeline_person15", "timeline_query", {0: 16, 3: [P1[:15]]},
         "key 3 has a value of the wrong type"),
        ("timeline_bad_date", "timeline_query", {0: 16, 4: "2024/01/01"},
         "key 4 has a value of the wrong type"),
        ("timeline_cursor257", "timeline_query", {0: 16, 1: bytes(257)}, "key 1 is above its limit"),
        ("blob_have31", "get_blob", {0: 21, 1: H1, 2: 1, 5: H1[:31]},
         "key 5 has a value of the wrong type"),
        ("list_page_2001", "list_page", {0: 21, 1: [0] * 2001}, "key 1 is above its limit"),
        ("need_negative_offset", "need", {0: 22, 1: [{1: H1, 2: 1, 3: -5}]},
         "key 3 has a value of the wrong type"),
        ("no_type", "manifest_page", {1: 1, 2: []}, "no message type (key 0)"),
        ("text_type", "manifest_page", {0: "20", 1: 1, 2: []}, "no message type (key 0)"),
    ]
    with open(os.path.join(folder, "manifest"), "w") as manifest:
        for name, reader, value, error in cases:
            with open(os.path.join(folder, name + ".cbor"), "wb") as f:
                f.write(cbor2.dumps(value, canonical=True))
            manifest.write(f"{name}\t{reader}\t{error}\n")


if __name__ == "__main__":
    {"check": check, "make": make}[sys.argv[1]](sys.argv[2])
