"""Three family nodes in three network namespaces of the test's own, each
joined by a veth pair to a bridge in a fourth, on 198.51.100.0/24 and port
47801 everywhere. Nothing is seeded: B and C dial A at the address the
pairing link and the welcome carry, and A dials B and C at the addresses
learnt from the Hellos they sent it. A cut answer to B, with B's link down for a
moment, and then convergence. Root only (skipped, 77, otherwise).

    netns.py QOR_NODE_HARNESS
"""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nodes import Node, Nodes, StepFailed, code_parts, join_until_shown, sync_converging  # noqa: E402

PORT = 47801
NET = "198.51.100"


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


TOOL = None


class Namespaces(unittest.TestCase):
    def setUp(self):
        tag = str(os.getpid())
        self.bridge = f"qhbr{tag}"
        self.names = {n: f"qh{n}{tag}" for n in "abc"}
        self.made = []
        self.work = tempfile.mkdtemp(prefix="qor-harness-ns-")
        self.nodes = Nodes()
        try:
            self.network()
        except subprocess.CalledProcessError as e:
            self.tearDown()
            raise StepFailed(f"the network was not made: {e.stderr}")
        self.a = self.node("a", 0x21, 1)
        self.b = self.node("b", 0x22, 2)
        self.c = self.node("c", 0x23, 3)

    def network(self):
        ip("netns", "add", self.bridge)
        self.made.append(self.bridge)
        ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
        ip("-n", self.bridge, "link", "set", "br0", "up")
        for i, (n, ns) in enumerate(sorted(self.names.items()), start=1):
            ip("netns", "add", ns)
            self.made.append(ns)
            inner, outer = f"qh{n}i{os.getpid()}"[:15], f"qh{n}o{os.getpid()}"[:15]
            ip("link", "add", inner, "type", "veth", "peer", "name", outer)
            ip("link", "set", inner, "netns", ns)
            ip("link", "set", outer, "netns", self.bridge)
            ip("-n", ns, "link", "set", inner, "name", "eth0")
            ip("-n", ns, "addr", "add", f"{NET}.{i}/24", "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", self.bridge, "link", "set", outer, "master", "br0")
            ip("-n", self.bridge, "link", "set", outer, "up")

    def tearDown(self):
        self.nodes.close()
        for ns in self.made:
            pids = ip("netns", "pids", ns, check=False).stdout.split()
            for p in pids:
                subprocess.run(["kill", "-9", p], capture_output=True)
            ip("netns", "del", ns, check=False)
        self.made = []
        shutil.rmtree(self.work, ignore_errors=True)

    def node(self, name, seed_byte, host):
        return self.nodes.add(Node(TOOL, name, os.path.join(self.work, name),
                                   bytes([seed_byte]) * 32, f"{NET}.{host}", PORT,
                                   wrap=["ip", "netns", "exec", self.names[name]]))

    def pair(self, joiner, role):
        code = self.a.ask("pair", "code ")
        ident, _secret, _family, _device, link = code_parts(code)
        self.assertNotEqual(link, "-", "the link text carries no address")
        self.assertIn("qor://pair", link)
        join_until_shown(joiner, f"join - - - - {link}")
        self.a.ask(f"confirm {ident} {role}", "confirmed")
        joined = joiner.expect("joined ")
        joiner.bound = int(joined.split()[3])

    def sync(self, n, peer):
        return sync_converging(n, peer)

    def test_pairing_and_convergence_across_namespaces(self):
        started = time.monotonic()
        try:
            self.scenario()
        except BaseException:
            self.nodes.report()
            raise
        print(f"namespace driver: {time.monotonic() - started:.1f} s", flush=True)

    def scenario(self):
        a, b, c = self.a, self.b, self.c
        for n in (a, b, c):
            n.start()
        a.bound = int(a.ask("create", "node ").split()[1])
        self.assertEqual(a.bound, PORT)
        # Addresses from the link and the welcome only.
        self.pair(b, "mirror")
        self.pair(c, "viewer")
        self.sync(b, a)
        self.sync(c, a)
        # A dials back at the addresses of B's and C's Hellos.
        self.sync(a, b)
        self.sync(a, c)

        a.ask("write 5000", "wrote ", timeout=300)
        b.ask("write 200", "wrote ")
        c.ask("write 200", "wrote ")

        # The cut answer, with B's link down for a moment.
        a.ask("fault 2", "fault ")
        failed = b.ask(f"sync {a.device}", ("synced", "sync_failed"))
        self.assertTrue(failed.startswith("sync_failed"), failed)
        ip("-n", self.names["b"], "link", "set", "eth0", "down")
        ip("-n", self.names["b"], "link", "set", "eth0", "up")
        seq, held = b.logs()[a.device]
        self.assertEqual(seq, held, "B's copy of A's log has a gap")
        a.ask("fault 0", "fault ")

        for _ in range(3):
            for n, peer in ((b, a), (c, a), (a, b), (a, c)):
                self.sync(n, peer)
            digests = {n.name: n.digest() for n in (a, b, c)}
            if len(set(digests.values())) == 1:
                break
        self.assertEqual(len(set(digests.values())), 1, digests)
        paths = []
        for n in (a, b, c):
            p = os.path.join(self.work, f"{n.name}.cbor")
            n.ask(f"state {p}", "state ")
            paths.append(p)
        for p in paths[1:]:
            self.assertTrue(filecmp.cmp(paths[0], p, shallow=False), f"{p} differs")


if __name__ == "__main__":
    if os.geteuid() != 0:
        skip("needs root to make network namespaces")
    if shutil.which("ip") is None:
        skip("needs ip (iproute2)")
    probe = f"qhprobe{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        skip("network namespaces are not available here")
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
