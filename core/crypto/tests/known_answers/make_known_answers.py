#!/usr/bin/python3
"""Known answers for what phones must compute byte for byte, made without the
program's own code: hashlib/hmac for SHA-256 and HKDF, PyNaCl (libsodium's
Python binding) for Ed25519, X25519 and XChaCha20-Poly1305, and the b3sum
command for BLAKE3.

Run: /usr/bin/python3 make_known_answers.py > known_answers.txt
     /usr/bin/python3 make_known_answers.py --check known_answers.txt
Each output line is "name value"; values are lower-case hex unless the name
says otherwise.
"""

import base64
import hashlib
import hmac
import subprocess
import sys

from nacl import bindings
from nacl.signing import SigningKey

PREFIX = b"qor1/"


def blake3(data: bytes) -> bytes:
    out = subprocess.run(["b3sum", "--no-names", "--raw"], input=data, stdout=subprocess.PIPE, check=True)
    return out.stdout[:32]


def labelled_hash(label: str, *parts: bytes) -> bytes:
    return blake3(PREFIX + label.encode() + b"\0" + b"".join(parts))


def hkdf(salt: bytes, ikm: bytes, info: bytes, length: int) -> bytes:
    prk = hmac.new(salt if salt else b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def derive_key(ikm: bytes, info: str) -> bytes:
    return hkdf(b"", ikm, info.encode(), 32)


def ed25519_public(seed: bytes) -> bytes:
    return bytes(SigningKey(seed).verify_key)


def sign(seed: bytes, purpose: str, payload: bytes) -> bytes:
    return SigningKey(seed).sign(PREFIX + purpose.encode() + b"\0" + payload).signature


def x25519_public(secret: bytes) -> bytes:
    return bindings.crypto_scalarmult_base(secret)


def base32(data: bytes) -> str:
    return base64.b32encode(data).decode().rstrip("=").lower()


# ---- deterministic CBOR (the few types used here) ----

def cbor_head(major: int, n: int) -> bytes:
    if n < 24:
        return bytes([major << 5 | n])
    for extra, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if n < 1 << (8 * size):
            return bytes([major << 5 | extra]) + n.to_bytes(size, "big")
    raise ValueError(n)


def cbor(value) -> bytes:
    if isinstance(value, bool):
        raise TypeError("no booleans here")
    if isinstance(value, int):
        return cbor_head(0, value)
    if isinstance(value, (bytes, bytearray)):
        return cbor_head(2, len(value)) + bytes(value)
    if isinstance(value, str):
        raw = value.encode()
        return cbor_head(3, len(raw)) + raw
    if isinstance(value, list):
        return cbor_head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, dict):
        items = sorted((cbor(k), cbor(v)) for k, v in value.items())
        items.sort(key=lambda kv: (len(kv[0]), kv[0]))
        return cbor_head(5, len(items)) + b"".join(k + v for k, v in items)
    raise TypeError(type(value))


def xchacha_seal(key: bytes, nonce: bytes, aad: bytes, plaintext: bytes) -> bytes:
    return bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad, nonce, key)


# ---- fixed inputs ----

DEVICE_ROOT = bytes(range(0x20, 0x40))
RECOVERY_16 = bytes.fromhex("7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f")
RECOVERY_32 = bytes(range(1, 33))
DAY = 20454  # 2026-01-01 in whole UTC days
TRANSCRIPT = b"".join(bytes([i]) * 8 for i in range(1, 41))
PHONE_SEED = bytes([0x17]) * 32
EPHEMERAL = bytes(range(0x60, 0x80))
FILE_KEY = bytes(range(0xA0, 0xC0))
NONCE_PREFIX = bytes(range(0xD0, 0xD0 + 19))
PLAINTEXT = bytes((i * 7 + 3) & 0xFF for i in range(300))
CHUNK = 1048576


def device(lines):
    ed_seed = derive_key(DEVICE_ROOT, "qor1/hkdf/device-ed25519")
    x_secret = derive_key(DEVICE_ROOT, "qor1/hkdf/device-x25519")
    lines.append(("device_root", DEVICE_ROOT.hex()))
    lines.append(("device_id", ed25519_public(ed_seed).hex()))
    lines.append(("device_x25519_public", x25519_public(x_secret).hex()))
    return ed25519_public(ed_seed), x_secret, x25519_public(x_secret)


def family(lines):
    out = None
    for name, secret in (("16", RECOVERY_16), ("32", RECOVERY_32)):
        root = ed25519_public(derive_key(secret, "qor1/hkdf/root-ed25519"))
        family_id = labelled_hash("family-id", root)[:16]
        lines.append((f"recovery_secret_{name}", secret.hex()))
        lines.append((f"family_root_public_{name}", root.hex()))
        lines.append((f"family_id_{name}", family_id.hex()))
        out = out or family_id
    return out


def mdns(lines, family_id, device_id):
    day = DAY.to_bytes(8, "big")
    lines.append(("mdns_day", str(DAY)))
    family_tag = labelled_hash("mdns-family-tag", family_id, day)[:5]
    device_tag = labelled_hash("mdns-device-tag", device_id, day)[:5]
    lines.append(("mdns_family_tag", family_tag.hex()))
    lines.append(("mdns_family_tag_text", base32(family_tag)))
    lines.append(("mdns_device_tag", device_tag.hex()))
    lines.append(("mdns_device_tag_text", base32(device_tag)))


def pairing(lines):
    th = hashlib.sha256(TRANSCRIPT).digest()
    ke, ka = th[:16], th[16:]
    kc = hkdf(b"", ka, b"ConfirmationKeys" + b"qor1/pair/1", 32)
    code = int.from_bytes(hkdf(b"", ke, b"qor1/hkdf/pair-code", 8), "big") % 10000
    lines.append(("pairing_transcript", TRANSCRIPT.hex()))
    lines.append(("pairing_confirmation_a", hmac.new(kc[:16], TRANSCRIPT, hashlib.sha256).hexdigest()))
    lines.append(("pairing_confirmation_b", hmac.new(kc[16:], TRANSCRIPT, hashlib.sha256).hexdigest()))
    lines.append(("pairing_code_text", f"{code:04d}"))


def nonce(counter: int, last: bool) -> bytes:
    return NONCE_PREFIX + counter.to_bytes(4, "big") + bytes([1 if last else 0])


def sealed_drop(family_id, recipient_id, recipient_x_public, last_flag=True):
    phone_id = ed25519_public(PHONE_SEED)
    ephemeral_public = x25519_public(EPHEMERAL)
    shared = bindings.crypto_scalarmult(EPHEMERAL, recipient_x_public)
    wrap_key = hkdf(ephemeral_public + recipient_x_public, shared, b"qor1/hkdf/drop-wrap", 32)
    wrapped = xchacha_seal(wrap_key, b"\0" * 24, b"qor1/aad/drop-wrap" + recipient_id, FILE_KEY)
    header = cbor({
        1: 1,
        2: family_id,
        3: phone_id,
        4: ephemeral_public,
        5: [{1: recipient_id, 2: wrapped}],
        6: NONCE_PREFIX,
        7: CHUNK,
        8: 0,
    })
    envelope = cbor({1: header, 2: phone_id, 3: sign(PHONE_SEED, "drop-file", header)})
    payload_key = hkdf(labelled_hash("drop-header", header), FILE_KEY, b"qor1/hkdf/drop-payload", 32)
    metadata = cbor({3: len(PLAINTEXT), 12: blake3(PLAINTEXT), 40: "known-answer.bin"})
    sealed_metadata = xchacha_seal(payload_key, nonce(0, False), b"qor1/aad/drop-chunk", metadata)
    data = xchacha_seal(payload_key, nonce(1, last_flag), b"qor1/aad/drop-chunk", PLAINTEXT)
    body = (b"qorseal\n" + len(envelope).to_bytes(4, "big") + envelope + len(sealed_metadata).to_bytes(4, "big") +
            sealed_metadata + data)
    return header, body


def drops(lines, family_id, device_id, x_public):
    header, body = sealed_drop(family_id, device_id, x_public)
    lines.append(("drop_plaintext", PLAINTEXT.hex()))
    lines.append(("drop_header_hash", blake3(header).hex()))
    lines.append(("drop_sealed", body.hex()))
    # The single chunk sealed as if more were to follow: a cut-off file.
    _, cut = sealed_drop(family_id, device_id, x_public, last_flag=False)
    lines.append(("drop_sealed_not_last", cut.hex()))


def main():
    lines = []
    device_id, _, x_public = device(lines)
    family_id = family(lines)
    mdns(lines, family_id, device_id)
    pairing(lines)
    drops(lines, family_id, device_id, x_public)
    text = "".join(f"{k} {v}\n" for k, v in lines)
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                sys.exit("the committed known answers differ from a fresh run")
        return
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
