#!/usr/bin/env python3
"""Checks each argument as BIP-39 English words; exit 0 when all are valid.

python3-mnemonic does the check when it is installed; otherwise the check is
made here from the word list given with --list and SHA-256, independently of
the program under test.
"""
import hashlib
import sys


def own_check(words_list, phrase):
    words = phrase.split(" ")
    if len(words) not in (12, 24):
        return False
    try:
        bits = "".join(format(words_list.index(w), "011b") for w in words)
    except ValueError:
        return False
    cut = len(bits) * 32 // 33
    entropy = int(bits[:cut], 2).to_bytes(cut // 8, "big")
    digest = format(hashlib.sha256(entropy).digest()[0], "08b")
    return bits[cut:] == digest[: len(bits) - cut]


def main():
    args = sys.argv[1:]
    list_path = None
    if len(args) >= 2 and args[0] == "--list":
        list_path, args = args[1], args[2:]
    try:
        import mnemonic  # noqa: F401

        checker = mnemonic.Mnemonic("english").check
        print("checked by python3-mnemonic")
    except ImportError:
        if list_path is None:
            return 77
        with open(list_path, encoding="utf-8") as f:
            words_list = [w.strip() for w in f if w.strip()]
        assert len(words_list) == 2048
        checker = lambda phrase: own_check(words_list, phrase)  # noqa: E731
        print("checked from the word list and SHA-256 (python3-mnemonic missing)")
    bad = [p for p in args if not checker(p)]
    for p in bad:
        print("not valid:", p)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
