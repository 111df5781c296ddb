"""Three family nodes as three processes on 127.0.0.1: pairing, replication
and convergence across a cut answer and killed processes, then a live
exchange and a removal. Addresses are seeded by command (a node on loopback
announces none); every port comes from the kernel.

    loopback.py [--full] QOR_NODE_HARNESS

The test suite runs it at small sizes; --full writes 20,000 entries on A
and 1,000 on B and C, for a developer to run by hand (full_size.sh).
"""

import filecmp
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nodes import BATCH, Node, Nodes, StepFailed, code_parts, held_prefix, join_until_shown, sync_converging, wait_until  # noqa: E402

try:
    import cbor2
except ImportError:
    print("skipped: needs python3-cbor2")
    sys.exit(77)

TOOL = None
# A's entries come in two parts: the first before the cut answer, more
# than five batches so that the cut after the 5th leaves some unsent; the
# second for B to be storing when it is killed.
SIZES = {"small": (6_000, 2_000, 100), "full": (16_000, 4_000, 1_000)}
HOME_WRITES, HOME_MORE, MEMBER_WRITES = SIZES["small"]
CUT_AFTER = 5
# The role codes of the record: Photo home, Mirror, Viewer.
PHOTO_HOME, MIRROR, VIEWER = "1", "2", "3"


class Loopback(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qor-harness-")
        self.nodes = Nodes()
        self.a = self.node("a", 0x11)
        self.b = self.node("b", 0x12)
        self.c = self.node("c", 0x13)

    def tearDown(self):
        self.nodes.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def node(self, name, seed_byte):
        return self.nodes.add(Node(TOOL, name, os.path.join(self.work, name),
                                   bytes([seed_byte]) * 32, "127.0.0.1", 0))

    def addr(self, n):
        return f"127.0.0.1:{n.bound}"

    def restart(self, n, started=False):
        """The node's process again over its folder; the kinds of problem
        its record's opening met."""
        if not started:
            if n.alive():
                self.assertEqual(n.stop(), 0, f"{n.name} did not end cleanly")
            n.start_again()
        kinds = n.opened()
        self.assertIsNotNone(n.bound)
        for m in (self.a, self.b, self.c):
            if m.alive():
                self.seed_addresses(m)
        return kinds

    def after_kill(self, n):
        """A record reopened after kill -9 sets aside at most the one append
        the kill cut short: a torn tail of a log, or the temporary file of a
        log's first write (written through a temporary file and renamed, so
        the kill left the new log unnamed and its entries unacknowledged)."""
        kinds = self.restart(n)
        print(f"{n.name} after kill -9: problems {kinds}", flush=True)
        self.assertLessEqual(len(kinds), 1, f"{n.name}'s record after kill -9: {kinds}")
        self.assertTrue(
            set(kinds) <= {"tail_cut", "temp_removed"}, f"{n.name}'s record after kill -9: {kinds}"
        )

    def same_digest(self, *nodes):
        digests = {n.name: n.digest() for n in nodes}
        self.assertEqual(len(set(digests.values())), 1, f"the digests differ: {digests}")

    def seed_addresses(self, n):
        for other in (self.a, self.b, self.c):
            if other is not n and other.bound:
                n.ask(f"learn {other.device} {self.addr(other)}", "learned")

    def pair(self, joiner, role):
        code = self.a.ask("pair", "code ")
        ident, secret, family, device, _link = code_parts(code)
        join = f"join {secret} {family} {device} {self.addr(self.a)} -"
        join_until_shown(joiner, join)
        self.a.ask(f"confirm {ident} {role}", "confirmed")
        joined = joiner.expect("joined ")
        self.assertEqual(joined.split()[1], self.a.device)
        joiner.bound = int(joined.split()[3])

    def sync(self, n, peer):
        return sync_converging(n, peer)

    def converge(self):
        """Syncs both ways until every node prints the same digest."""
        for _ in range(3):
            for n, peer in ((self.b, self.a), (self.c, self.a), (self.b, self.c),
                            (self.a, self.b), (self.a, self.c)):
                self.sync(n, peer)
            digests = {n.name: n.digest() for n in (self.a, self.b, self.c)}
            if len(set(digests.values())) == 1:
                return digests
        raise StepFailed(f"the digests differ after syncs both ways: {digests}")

    def states_equal(self, tag):
        paths = []
        for n in (self.a, self.b, self.c):
            p = os.path.join(self.work, f"{n.name}-{tag}.cbor")
            n.ask(f"state {p}", "state ")
            paths.append(p)
        for p in paths[1:]:
            self.assertTrue(filecmp.cmp(paths[0], p, shallow=False), f"{p} differs")
        with open(paths[0], "rb") as f:
            state = cbor2.load(f)
        self.assertIsInstance(state, dict)
        return state

    def own_logs_kept(self, wrote):
        """No entry a node wrote itself is lost: every node holds each
        author's whole log, gapless, from seq 1."""
        for n in (self.a, self.b, self.c):
            logs = n.logs()
            for author, count in wrote.items():
                seq, held = logs.get(author.device, (0, 0))
                self.assertGreaterEqual(seq, count, f"{n.name} lacks {author.name}'s entries")
                self.assertEqual(seq, held, f"{n.name}: {author.name}'s log has a gap")

    def test_pairing_replication_and_convergence_across_faults(self):
        started = time.monotonic()
        try:
            self.scenario()
        except BaseException:
            self.nodes.report()
            raise
        print(f"loopback driver: {time.monotonic() - started:.1f} s", flush=True)

    def step(self, name):
        now = time.monotonic()
        print(f"[{now - self.t0:6.1f} s] {name}", flush=True)

    def scenario(self):
        self.t0 = time.monotonic()
        a, b, c = self.a, self.b, self.c
        for n in (a, b, c):
            n.start()

        self.step("pairing")
        # Real pairing: A makes the family, B joins as Mirror, C as Viewer.
        line = a.ask("create", "node ")
        a.bound = int(line.split()[1])
        self.pair(b, "mirror")
        self.pair(c, "viewer")
        for n in (a, b, c):
            self.seed_addresses(n)
        self.sync(b, a)
        self.sync(c, a)
        self.sync(b, c)
        for n in (a, b, c):
            for other, role in ((a, PHOTO_HOME), (b, MIRROR), (c, VIEWER)):
                self.assertEqual(n.ask(f"role {other.device}", "role ").split()[1], role,
                                 f"{n.name}'s record on {other.name}")

        self.step("writes")
        # Writes on every node.
        a.ask(f"write {HOME_WRITES}", "wrote ", timeout=300)
        b.ask(f"write {MEMBER_WRITES}", "wrote ")
        c.ask(f"write {MEMBER_WRITES}", "wrote ")
        wrote = {n: n.logs()[n.device][0] for n in (a, b, c)}

        self.step("cut answer")
        # A dropped connection: A's answer to B stops after its 5th batch.
        # A holds there until B has stored all five, so that B holds a known
        # prefix; the next sync goes on from it without storing anything
        # twice.
        before = held_prefix(b, a)
        a.ask(f"fault {CUT_AFTER} hold", "fault ")
        b.skip_unread()
        b.ask(f"sync_bg {a.device}", "sync_started")
        a.expect(f"holding after {CUT_AFTER}")
        wait_until(lambda: b.logs()[a.device][0] >= before + CUT_AFTER * BATCH,
                   "B storing A's five batches")
        a.ask("release", "released")
        failed = b.expect(("bg_sync_failed", "bg_synced"))
        # The cut is A's closing of the connection, which B sees.
        self.assertTrue(failed.startswith("bg_sync_failed peer_closed"), failed)
        a.ask("fault 0", "fault ")
        self.assertEqual(held_prefix(b, a), before + CUT_AFTER * BATCH)
        self.sync(b, a)
        self.same_digest(a, b)
        self.assertEqual(held_prefix(b, a), wrote[a])

        self.step("kill B")
        # kill -9 of B while it stores A's entries; its record reopens.
        a.ask(f"write {HOME_MORE}", "wrote ", timeout=300)
        wrote[a] = a.logs()[a.device][0]
        b.skip_unread()
        b.send(f"sync {a.device}")
        b.stored_at_least(1)
        b.kill()
        self.after_kill(b)
        print(f"B after kill -9 holds {held_prefix(b, a)} of A's {wrote[a]} entries",
              flush=True)
        self.sync(b, a)
        self.same_digest(a, b)
        self.assertEqual(held_prefix(b, a), wrote[a])

        self.step("kill A")
        # kill -9 of A while it answers C; C's next sync converges.
        # The cut exchange waits out its message limit in the background
        # while C's next sync runs.
        c.skip_unread()
        c.ask(f"sync_bg {a.device}", "sync_started")
        c.stored_at_least(1)
        a.kill()
        self.after_kill(a)
        self.assertEqual(held_prefix(a, a), wrote[a], "A lost entries it wrote")
        self.sync(c, a)
        self.same_digest(a, c)
        self.assertEqual(held_prefix(c, a), wrote[a])

        self.step("convergence")
        # Convergence: the same digest everywhere, equal state files, and
        # the same again from fresh processes over each record folder.
        digests = self.converge()
        self.own_logs_kept(wrote)
        state = self.states_equal("converged")
        print(f"converged: {len(state)} state keys, digest {digests['a']}", flush=True)
        cut = [l for l in c.lines if l.startswith("bg_")]
        print(f"C's exchange with the killed A: {cut or 'still waiting'}", flush=True)
        self.step("fresh processes")
        for n in (a, b, c):
            self.assertEqual(n.stop(), 0, f"{n.name} did not end cleanly")
        # Started together: each reopens its whole record, which takes a
        # while; a start that finds its port taken goes the careful way.
        for n in (a, b, c):
            n.launch()
        for n in (a, b, c):
            try:
                n.wait_ready()
            except StepFailed as e:
                if "address already in use" not in str(e):
                    raise
                n.start_again()
        for n in (a, b, c):
            self.assertEqual(self.restart(n, started=True), [],
                             f"{n.name}'s record after a clean end")
        for n in (a, b, c):
            self.assertEqual(n.digest(), digests["a"], f"{n.name} after a restart")

        self.step("live")
        # Live: an entry A writes reaches B on its open exchange.
        b.ask(f"live {a.device}", "live ")
        before = b.logs()[a.device][0]
        t0 = time.monotonic()
        a.ask("write 1", "wrote ")
        wait_until(lambda: b.logs()[a.device][0] == before + 1, "A's live entry at B")
        print(f"live entry reached B in {time.monotonic() - t0:.2f} s", flush=True)

        # Removal: C's open exchange with A closes with device_removed (12),
        # C's next dial of A is refused with it, and C's record stores its
        # own removal, which the refusal carries.
        self.step("removal")
        c.ask(f"live {a.device}", "live ")
        a.ask(f"remove {c.device}", "removed")
        wait_until(lambda: any("device_removed (12)" in l for l in c.tail(200)),
                   "C's open exchange closed with device_removed (12)")
        refused = c.ask(f"sync {a.device}", ("synced", "sync_failed"))
        self.assertTrue(refused.startswith("sync_failed") and " 12 " in refused, refused)
        self.assertIn("device_removed", refused)
        self.assertEqual(c.ask(f"role {c.device}", "role ").split()[1], "removed")
        self.assertEqual(a.ask(f"role {c.device}", "role ").split()[1], "removed")
        self.sync(b, a)
        self.assertEqual(a.digest(), b.digest())
        for n in (a, b, c):
            self.assertEqual(n.stop(), 0, f"{n.name} did not end cleanly")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--full"]:
        sys.argv.pop(1)
        HOME_WRITES, HOME_MORE, MEMBER_WRITES = SIZES["full"]
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
