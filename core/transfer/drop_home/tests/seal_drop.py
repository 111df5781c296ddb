#!/usr/bin/python3
"""A phone's drop sealed without the program's own code: PyNaCl for Ed25519,
X25519 and XChaCha20-Poly1305, cbor2 (canonical) for the maps, hashlib/hmac
for HKDF-SHA256 and the b3sum command for BLAKE3, through the helpers of the
known-answer generator.

Run: /usr/bin/python3 seal_drop.py SEED RECIPIENT_ID RECIPIENT_X FAMILY CREATED_MS PLAIN OUT
SEED is the phone's one-byte Ed25519 seed (all 32 bytes equal), the ids and
keys are hex. Writes OUT.upload (the signed upload envelope) and OUT.sealed
(the sealed file) and prints where the sealed data begins in OUT.sealed.
"""

import os
import sys

import cbor2

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../../crypto/tests/known_answers"))
import make_known_answers as ka  # noqa: E402


def dumps(value) -> bytes:
    return cbor2.dumps(value, canonical=True)


def main():
    seed = bytes([int(sys.argv[1], 16)]) * 32
    recipient_id = bytes.fromhex(sys.argv[2])
    recipient_x = bytes.fromhex(sys.argv[3])
    family_id = bytes.fromhex(sys.argv[4])
    created_ms = int(sys.argv[5])
    with open(sys.argv[6], "rb") as f:
        plain = f.read()
    out = sys.argv[7]

    phone_id = ka.ed25519_public(seed)
    ephemeral = os.urandom(32)
    file_key = os.urandom(32)
    prefix = os.urandom(19)
    ephemeral_public = ka.x25519_public(ephemeral)
    shared = ka.bindings.crypto_scalarmult(ephemeral, recipient_x)
    wrap_key = ka.hkdf(ephemeral_public + recipient_x, shared, b"qor1/hkdf/drop-wrap", 32)
    wrapped = ka.xchacha_seal(wrap_key, b"\0" * 24, b"qor1/aad/drop-wrap" + recipient_id, file_key)
    header = dumps({1: 1, 2: family_id, 3: phone_id, 4: ephemeral_public,
                    5: [{1: recipient_id, 2: wrapped}], 6: prefix, 7: ka.CHUNK, 8: 0})
    header_envelope = dumps({1: header, 2: phone_id, 3: ka.sign(seed, "drop-file", header)})
    payload_key = ka.hkdf(ka.labelled_hash("drop-header", header), file_key,
                          b"qor1/hkdf/drop-payload", 32)

    def seal(counter, last, piece):
        nonce = prefix + counter.to_bytes(4, "big") + bytes([1 if last else 0])
        return ka.xchacha_seal(payload_key, nonce, b"qor1/aad/drop-chunk", piece)

    metadata = dumps({1: "PY-1", 2: "from-python.jpg", 3: len(plain), 4: 1700000000000, 6: 0, 8: False,
                      7: "jpg", 11: 1, 12: ka.blake3(plain), 13: 1700000000500})
    sealed_metadata = seal(0, False, metadata)
    count = max(1, -(-len(plain) // ka.CHUNK))
    chunks = [seal(i + 1, i + 1 == count, plain[i * ka.CHUNK:(i + 1) * ka.CHUNK]) for i in range(count)]
    head = (b"qorseal\n" + len(header_envelope).to_bytes(4, "big") + header_envelope +
            len(sealed_metadata).to_bytes(4, "big") + sealed_metadata)
    sealed = head + b"".join(chunks)

    upload = dumps({1: 1, 2: family_id, 3: recipient_id, 4: ka.blake3(header), 5: len(sealed),
                    6: created_ms})
    upload_envelope = dumps({1: upload, 2: phone_id, 3: ka.sign(seed, "drop-upload", upload)})
    with open(out + ".upload", "wb") as f:
        f.write(upload_envelope)
    with open(out + ".sealed", "wb") as f:
        f.write(sealed)
    print(len(head))


if __name__ == "__main__":
    main()
