"""Three family nodes in three network namespaces of the test's own, each
joined by a veth pair to a bridge in a fourth, on 198.51.100.0/24 and port
47801 everywhere. Nothing is seeded: B and C dial A at the address the
pairing link and the welcome carry, and A dials B and C at the addresses
learnt from the Hellos they sent it, which their address books show. A cut
answer to B, whose link goes down for a moment while A answers, and then
convergence. Root only (skipped, 77, otherwise).

    netns.py QOR_NODE_HARNESS
"""

import filecmp
import ipaddress
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nodes import BATCH, SYNC_WAIT, Node, Nodes, StepFailed, code_parts, held_prefix, join_until_shown, sync_converging  # noqa: E402

PORT = 47801
NET = "198.51.100"
RANGE = ipaddress.ip_network(f"{NET}.0/24")
# A's answer to B is cut after its 5th batch; A's log then holds more.
CUT_AFTER = 5
HOME_WRITES = (CUT_AFTER + 1) * BATCH


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


class NetNs:
    """A network namespace with no name, held by a sleeping process that dies
    with this one, so that a killed test leaves none behind. What runs inside
    through `enter` dies with this process too."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "setpriv", "--pdeathsig",
                                        "KILL", "--", "sleep", "infinity"])
        self.path = f"/proc/{self.holder.pid}/ns/net"
        ours = os.readlink("/proc/self/ns/net")
        for _ in range(100):
            try:
                if os.readlink(self.path) != ours:
                    return
            except OSError:
                pass
            if self.holder.poll() is not None:
                break
            time.sleep(0.05)
        self.close()
        raise StepFailed("a network namespace could not be made")

    def enter(self):
        return ["nsenter", f"--net={self.path}", "--", "setpriv", "--pdeathsig", "KILL", "--"]

    def ip(self, *args, check=True):
        return subprocess.run([*self.enter(), "ip", *args], check=check, capture_output=True,
                              text=True)

    def close(self):
        """Ends whatever still runs inside, then the holder and the namespace."""
        if self.holder.poll() is None:
            try:
                net = os.readlink(self.path)
            except OSError:
                net = None
            # A holder still in our own namespace has nothing of its own to end.
            if net == os.readlink("/proc/self/ns/net"):
                net = None
            for pid in (p for p in os.listdir("/proc") if p.isdigit()):
                if int(pid) in (self.holder.pid, os.getpid()):
                    continue
                try:
                    if net and os.readlink(f"/proc/{pid}/ns/net") == net:
                        os.kill(int(pid), 9)
                except OSError:
                    pass
            self.holder.kill()
        self.holder.wait()


TOOL = None


class Namespaces(unittest.TestCase):
    def setUp(self):
        self.made = []
        self.work = tempfile.mkdtemp(prefix="qor-harness-ns-")
        self.nodes = Nodes()
        try:
            self.network()
        except (subprocess.CalledProcessError, StepFailed) as e:
            self.tearDown()
            raise StepFailed(f"the network was not made: {getattr(e, 'stderr', e)}")
        self.a = self.node("a", 0x21, 1)
        self.b = self.node("b", 0x22, 2)
        self.c = self.node("c", 0x23, 3)

    def network(self):
        # The veth pairs are made in the bridge's namespace, so no interface
        # of the test's ever shows in the host's.
        self.bridge = NetNs()
        self.made.append(self.bridge)
        self.ns = {}
        self.bridge.ip("link", "add", "br0", "type", "bridge")
        self.bridge.ip("link", "set", "br0", "up")
        for i, n in enumerate("abc", start=1):
            ns = self.ns[n] = NetNs()
            self.made.append(ns)
            inner, outer = f"{n}0", f"{n}1"
            self.bridge.ip("link", "add", inner, "type", "veth", "peer", "name", outer)
            self.bridge.ip("link", "set", inner, "netns", str(ns.holder.pid))
            ns.ip("link", "set", inner, "name", "eth0")
            ns.ip("addr", "add", f"{NET}.{i}/24", "dev", "eth0")
            ns.ip("link", "set", "eth0", "up")
            ns.ip("link", "set", "lo", "up")
            self.bridge.ip("link", "set", outer, "master", "br0")
            self.bridge.ip("link", "set", outer, "up")

    def tearDown(self):
        self.nodes.close()
        for ns in self.made:
            ns.close()
        self.made = []
        shutil.rmtree(self.work, ignore_errors=True)

    def node(self, name, seed_byte, host):
        return self.nodes.add(Node(TOOL, name, os.path.join(self.work, name),
                                   bytes([seed_byte]) * 32, f"{NET}.{host}", PORT,
                                   wrap=self.ns[name].enter()))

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

    def dialled_at(self, n, peer, host):
        """The address n reached the peer at: in the test's range, the
        peer's own, and the only one of n's entries for it with a port that
        worked (an incoming connection leaves a port-0 entry)."""
        entries = n.addrs(peer.device)
        print(f"{n.name}'s addresses of {peer.name}: {entries}", flush=True)
        for addr, _source, _worked in entries:
            ip, _port = addr.rsplit(":", 1)
            self.assertIn(ipaddress.ip_address(ip), RANGE, f"{n.name} knows {peer.name} at {addr}")
        dialled = [addr for addr, _source, worked in entries
                   if worked and not addr.endswith(":0")]
        self.assertEqual(dialled, [f"{NET}.{host}:{PORT}"], f"{n.name}'s dial of {peer.name}")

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
        self.dialled_at(b, a, 1)
        self.dialled_at(c, a, 1)
        # A dials back at the addresses of B's and C's Hellos: before, the
        # port each Hello named is the only one it knows them at (an
        # incoming connection leaves none to dial).
        for n, host in ((b, 2), (c, 3)):
            entries = a.addrs(n.device)
            print(f"a's addresses of {n.name} from its Hello: {entries}", flush=True)
            dialable = {addr for addr, _source, _worked in entries if not addr.endswith(":0")}
            self.assertEqual(dialable, {f"{NET}.{host}:{PORT}"}, n.name)
        self.sync(a, b)
        self.sync(a, c)
        self.dialled_at(a, b, 2)
        self.dialled_at(a, c, 3)
        for n in (a, b, c):
            self.assertFalse([l for l in n.lines if l.startswith("learned")], "a seeded address")

        a.ask(f"write {HOME_WRITES}", "wrote ", timeout=300)
        b.ask("write 200", "wrote ")
        c.ask("write 200", "wrote ")
        wrote_a = a.logs()[a.device][0]

        # The cut answer, with B's link down for a moment while A answers:
        # A holds its answer after the 5th batch until the link is back,
        # and then cuts it.
        before = held_prefix(b, a)
        a.ask(f"fault {CUT_AFTER} hold", "fault ")
        b.skip_unread()
        b.ask(f"sync_bg {a.device}", "sync_started")
        a.expect(f"holding after {CUT_AFTER}", timeout=SYNC_WAIT)
        self.ns["b"].ip("link", "set", "eth0", "down")
        self.assertFalse([l for l in b.lines if l.startswith("bg_")],
                         "B's sync ended before its link went down")
        # The moment the link stays down.
        time.sleep(1)
        self.ns["b"].ip("link", "set", "eth0", "up")
        a.ask("release", "released")
        a.expect(f"cut after {CUT_AFTER}")
        failed = b.expect(("bg_sync_failed", "bg_synced"), timeout=SYNC_WAIT)
        self.assertTrue(failed.startswith("bg_sync_failed"), failed)
        a.ask("fault 0", "fault ")
        held = held_prefix(b, a)
        print(f"B's cut sync: {failed}; B holds {held} of A's {wrote_a} entries", flush=True)
        self.assertLessEqual(held, before + CUT_AFTER * BATCH, "the answer went on after the cut")
        self.assertLess(held, wrote_a, "the cut answer delivered everything")
        self.sync(b, a)
        self.assertEqual(a.digest(), b.digest())
        self.assertEqual(held_prefix(b, a), wrote_a)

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
    for tool in ("ip", "unshare", "nsenter", "setpriv"):
        if shutil.which(tool) is None:
            skip(f"needs {tool}")
    try:
        import cbor2  # noqa: F401 - reads the record folders
    except ImportError:
        skip("needs python3-cbor2")
    try:
        NetNs().close()
    except StepFailed:
        skip("network namespaces are not available here")
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
