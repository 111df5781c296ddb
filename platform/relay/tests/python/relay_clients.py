#!/usr/bin/python3
"""Clients of the relay protocol written from PROTOCOL.md alone, on Debian's
pyOpenSSL (TLS 1.3, ALPN, the exporter) and PyNaCl (the Ed25519 proof):
two clients trade a packet through a relay, a third proves badly.

    relay_clients.py PORT CA_PEM     prints "ok" when all went as the protocol says
"""

import signal
import socket
import struct
import sys

import nacl.signing
from OpenSSL import SSL, crypto

PROOF, ACCEPTED, REFUSED, PACKET, PEER_NOT_HERE, PING, PONG = range(1, 8)
CONTEXT = b"qor-relay/1 client proof"
LABEL = b"EXPORTER-qor-relay/1"


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


class Client:
    def __init__(self, port, ca):
        ctx = SSL.Context(SSL.TLS_CLIENT_METHOD)
        ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
        ctx.set_alpn_protos([b"qor-relay/1"])
        ctx.load_verify_locations(ca)
        ctx.set_verify(SSL.VERIFY_PEER, lambda conn, cert, errno, depth, ok: bool(ok))
        # Blocking: pyOpenSSL reads a socket with a time-out as non-blocking.
        # The alarm in main bounds the whole run instead.
        sock = socket.create_connection(("127.0.0.1", port))
        self.conn = SSL.Connection(ctx, sock)
        self.conn.set_connect_state()
        self.conn.do_handshake()
        if self.conn.get_protocol_version_name() != "TLSv1.3":
            fail("not TLS 1.3: " + self.conn.get_protocol_version_name())
        if self.conn.get_alpn_proto_negotiated() != b"qor-relay/1":
            fail("no ALPN qor-relay/1")
        # The host is an address: it must stand in the certificate's names.
        cert = self.conn.get_peer_certificate()
        names = ""
        for i in range(cert.get_extension_count()):
            ext = cert.get_extension(i)
            if ext.get_short_name() == b"subjectAltName":
                names = str(ext)
        if "IP Address:127.0.0.1" not in names:
            fail("the certificate does not name 127.0.0.1: " + names)
        self.key = nacl.signing.SigningKey.generate()
        self.buf = b""

    def public(self):
        return bytes(self.key.verify_key)

    def prove(self, spoil=False):
        exporter = self.conn.export_keying_material(LABEL, 32, None)
        if spoil:
            exporter = bytes([exporter[0] ^ 1]) + exporter[1:]
        signature = self.key.sign(CONTEXT + exporter).signature
        self.send(PROOF, self.public() + signature)

    def send(self, kind, body):
        self.conn.sendall(struct.pack(">BH", kind, len(body)) + body)

    def read(self, n):
        while len(self.buf) < n:
            try:
                more = self.conn.recv(65536)
            except SSL.ZeroReturnError:
                more = b""
            if not more:
                return None
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        head = self.read(3)
        if head is None:
            return None
        kind, length = struct.unpack(">BH", head)
        body = self.read(length)
        if body is None:
            fail("a frame cut short")
        return kind, body


def main():
    signal.alarm(120)
    port, ca = int(sys.argv[1]), sys.argv[2]
    a, b = Client(port, ca), Client(port, ca)
    a.prove()
    b.prove()
    for c in (a, b):
        got = c.frame()
        if got != (ACCEPTED, b""):
            fail("not accepted: %r" % (got,))

    packet = bytes(range(256)) * 4 + b"one QUIC packet"
    a.send(PACKET, b.public() + packet)
    got = b.frame()
    if got != (PACKET, a.public() + packet):
        fail("b did not get a's packet: %r" % (got,))

    b.send(PING, b"\x01\x02\x03\x04\x05\x06\x07\x08")
    if b.frame() != (PONG, b"\x01\x02\x03\x04\x05\x06\x07\x08"):
        fail("no pong")

    nobody = nacl.signing.SigningKey.generate()
    a.send(PACKET, bytes(nobody.verify_key) + b"x")
    if a.frame() != (PEER_NOT_HERE, bytes(nobody.verify_key)):
        fail("no peer_not_here")

    c = Client(port, ca)
    c.prove(spoil=True)
    got = c.frame()
    if got is None or got[0] != REFUSED:
        fail("a bad proof was not refused: %r" % (got,))
    reason = got[1][1 : 1 + got[1][0]]
    if reason != b"bad_proof":
        fail("refused for %r" % reason)
    if c.frame() is not None:
        fail("the link stayed open after a refusal")
    print("ok")


if __name__ == "__main__":
    main()
