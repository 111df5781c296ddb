#!/usr/bin/env python3
# Cuts a list of entry lengths into Entries messages by the batching rule,
# written from the rule's text alone: at most 1000 entries a message; an
# entry joins a message that already holds some only while the running
# size (each entry's length plus 8) plus its own length stays at or below
# 1,032,184 bytes; no entries make one empty message.
# Reads lengths (one per line) from the file named first; prints the number
# of entries of each message, one per line.
import sys

MAX_ENTRIES = 1000
ROOM = 1_032_184

def batches(lengths):
    out = []
    count = 0
    running = 0
    for n in lengths:
        if count > 0 and (count == MAX_ENTRIES or running + n > ROOM):
            out.append(count)
            count = 0
            running = 0
        count += 1
        running += n + 8
    if count > 0 or not out:
        out.append(count)
    return out

with open(sys.argv[1]) as f:
    lengths = [int(line) for line in f if line.strip()]
for b in batches(lengths):
    print(b)
