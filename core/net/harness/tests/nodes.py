"""Running qor-node-harness processes for the multi-node drivers.

Each node is one process with its own folder; its answers are read from
stdout by a thread, its log lines go to a file. Every wait is bounded in
time and looks at the lines, never at the clock alone. `Nodes.close` kills
whatever still runs, so a failed step leaves no process behind.
"""

import collections
import os
import re
import signal
import struct
import subprocess
import threading
import time

WAIT = 90.0  # seconds; generous for a loaded machine with two cores
# An author log file: a header of this many bytes, then one frame per
# entry (a 4-byte big-endian length, then the entry, a CBOR map whose key 3
# is its seq).
LOG_HEADER = 100
ENTRY_SEQ = 3
# An answer's Entries message carries at most this many entries.
BATCH = 1000


class StepFailed(AssertionError):
    pass


class Node:
    def __init__(self, tool, name, folder, seed, addr, port, wrap=()):
        self.tool, self.name, self.folder = tool, name, folder
        self.addr, self.port, self.wrap = addr, port, list(wrap)
        os.makedirs(folder, exist_ok=True)
        self.seed_file = os.path.join(folder, "seed")
        with open(self.seed_file, "w") as f:
            f.write(seed.hex() + "\n")
        self.log_path = os.path.join(folder, "node.log")
        self.proc = None
        self.lines = []
        self.device = None
        self.bound = None
        self.launched_port = None

    # ---- the process ----

    def start(self):
        return self.launch().wait_ready()

    def launch(self):
        log = open(self.log_path, "a")
        log.write(f"--- start {time.strftime('%H:%M:%S')}\n")
        log.flush()
        # A node given port 0 takes one from the kernel, and keeps it when
        # started again over its folder, where its peers know it.
        self.launched_port = self.bound or self.port
        args = self.wrap + [self.tool, "--dir", self.folder, "--seed", self.seed_file,
                            "--addr", self.addr, "--port", str(self.launched_port),
                            "--name", self.name]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log, text=True, bufsize=1)
        log.close()
        self.lines = []
        self.seen = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        return self

    def wait_ready(self):
        """After `launch`: the device line, and the node's port when its
        folder held a family."""
        try:
            return self._wait_ready()
        except StepFailed:
            # Who holds the port, when the bind failed.
            ss = subprocess.run(["ss", "-uanp"], capture_output=True, text=True).stdout
            port = self.launched_port
            held = [l for l in ss.splitlines() if f":{port} " in l]
            print(f"{self.name} (pid {self.proc.pid}) did not start; port {port} held by:",
                  "\n".join(held), flush=True)
            for pid in re.findall(r"pid=(\d+)", "".join(held)):
                try:
                    with open(f"/proc/{pid}/status") as f:
                        status = [l.strip() for l in f if l.startswith(("PPid", "State", "Name"))]
                    with open(f"/proc/{pid}/cmdline") as f:
                        cmd = f.read().replace("\0", " ")
                    print(f"    pid {pid}: {status} {cmd}", flush=True)
                except OSError:
                    pass
            raise

    def start_again(self, tries=5):
        """A start over the node's folder, tried again (bounded) while its
        port is still taken, and said so. A node whose port came from the
        kernel takes a new one for its last try (its peers must then learn
        it again)."""
        for i in range(tries):
            try:
                return self.launch().wait_ready()
            except StepFailed as e:
                if "address already in use" not in str(e) or i + 1 == tries:
                    raise
                print(f"{self.name}: port {self.launched_port} still taken, try {i + 1}",
                      flush=True)
                if self.port == 0 and i + 2 == tries:
                    self.bound = None
                time.sleep(1)

    def _wait_ready(self):
        self.device = self.expect("device ").split()[1]
        ready = self.expect("ready", also=("node ",))
        if ready.startswith("node "):
            self.bound = int(ready.split()[1])
            self.expect("ready")
        return self

    def _read(self, proc):
        for line in proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append("<exit>")
            self.cond.notify_all()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """kill -9, as a crash would."""
        if self.alive():
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=WAIT)
            self._close_pipes()

    def _close_pipes(self):
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass

    def stop(self):
        """quit; the exit status (non-zero also when the sanitizers found a
        leak or an error)."""
        rc = None
        if self.alive():
            self.send("quit")
            try:
                rc = self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.proc is not None:
            self._close_pipes()
        self.proc = None
        self.wait_port_free()
        return rc

    def wait_port_free(self):
        """Waits (bounded) until the node's port can be bound again, so the
        next start over the folder finds it free."""
        import socket

        def free():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((self.addr, port))
                return True
            except OSError:
                return False
            finally:
                s.close()
        port = self.bound or self.port
        if port and not self.wrap:
            wait_until(free, f"{self.name}'s port {port} free again", every=0.2)

    # ---- lines ----

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, also=(), timeout=WAIT):
        """The next unread line beginning with `prefix` (or one of `also`);
        an "error", "fatal" or the process's end fails the step."""
        prefixes = (prefix if isinstance(prefix, tuple) else (prefix,)) + tuple(also)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                while self.seen < len(self.lines):
                    line = self.lines[self.seen]
                    self.seen += 1
                    if line.startswith(prefixes):
                        return line
                    if line.startswith(("error", "fatal", "<exit>", "join_failed")):
                        raise StepFailed(f"{self.name}: {line} (waiting for {prefix!r})")
                left = end - time.monotonic()
                if left <= 0:
                    raise StepFailed(f"{self.name}: no {prefix!r} within {timeout:.0f} s")
                self.cond.wait(left)

    def skip_unread(self):
        with self.cond:
            self.seen = len(self.lines)

    def ask(self, command, prefix, timeout=WAIT):
        self.send(command)
        return self.expect(prefix, timeout=timeout)

    def stored_at_least(self, n, timeout=WAIT):
        """Waits for a "stored N" line with N >= n."""
        end = time.monotonic() + timeout
        while True:
            line = self.expect("stored ", timeout=max(0.1, end - time.monotonic()))
            if int(line.split()[1]) >= n:
                return int(line.split()[1])

    def digest(self):
        return self.ask("digest", "digest ").split()[1]

    def logs(self):
        """author -> (last seq, entries held)."""
        out = {}
        for part in self.ask("logs", "logs").split()[1:]:
            author, seq, held = part.rsplit(":", 2)
            out[author] = (int(seq), int(held))
        return out

    def opened(self):
        """The last "opened" line: how many problems opening the record
        folder met, and each one's kind."""
        lines = [l for l in self.lines if l.startswith("opened ")]
        if not lines:
            raise StepFailed(f"{self.name} did not open its record")
        words = lines[-1].split()
        count = int(words[1].removeprefix("problems="))
        kinds = [w.split(":", 1)[0] for w in words[2:]]
        if len(kinds) != count:
            raise StepFailed(f"{self.name}: not an opened line: {lines[-1]}")
        return kinds

    def addrs(self, device):
        """The address book's entries for the device: (address, source,
        worked)."""
        out = []
        for part in self.ask(f"addrs {device}", "addrs").split()[1:]:
            addr, source, worked = part.rsplit("/", 2)
            out.append((addr, int(source), worked == "1"))
        return out

    def log_on_disk(self, author):
        """The seqs of the author's log in the node's record folder, frame
        by frame, read here rather than by the node: what a restart would
        find, where an entry stored twice or a hole shows even if the
        record's memory hides it."""
        import cbor2
        with open(os.path.join(self.folder, "record", f"{author}.log"), "rb") as f:
            data = f.read()
        seqs, pos = [], LOG_HEADER
        while pos + 4 <= len(data):
            (length,) = struct.unpack(">I", data[pos:pos + 4])
            frame = data[pos + 4:pos + 4 + length]
            if len(frame) < length:
                break
            seqs.append(cbor2.loads(frame)[ENTRY_SEQ])
            pos += 4 + length
        return seqs

    def tail(self, n=25):
        try:
            with open(self.log_path) as f:
                return f.readlines()[-n:]
        except OSError:
            return []


class Nodes:
    def __init__(self):
        self.all = []

    def add(self, node):
        self.all.append(node)
        return node

    def close(self):
        for n in self.all:
            try:
                n.kill()
            except Exception:  # noqa: BLE001 - teardown must reach every node
                pass

    def report(self):
        """Every node's digest and last log lines, so the one that differs
        is named."""
        print("=== nodes at the failure", flush=True)
        for n in self.all:
            d = "(not running)"
            if n.alive():
                try:
                    d = n.ask("digest", "digest ", timeout=20).split()[1]
                except Exception as e:  # noqa: BLE001
                    d = f"(no answer: {e})"
            print(f"--- {n.name} {n.device} digest {d}")
            print("    last answers:", n.lines[-8:])
            for line in n.tail():
                print("    " + line.rstrip())
        print(flush=True)


def wait_until(check, what, timeout=WAIT, every=0.05):
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise StepFailed(f"not within {timeout:.0f} s: {what}")
        time.sleep(every)


def held_prefix(n, author):
    """n's copy of the author's log is a prefix of it: every seq from 1 on
    once, on disk and in the record's memory alike. Its length."""
    seqs = n.log_on_disk(author.device)
    twice = sorted(seq for seq, times in collections.Counter(seqs).items() if times > 1)
    if twice:
        raise StepFailed(f"{n.name} stored {author.name}'s entries {twice[:10]} twice")
    if seqs != list(range(1, len(seqs) + 1)):
        raise StepFailed(f"{n.name}'s copy of {author.name}'s log has a gap on disk")
    if n.logs()[author.device] != (len(seqs), len(seqs)):
        raise StepFailed(f"{n.name}'s record holds other than its folder of {author.name}'s log")
    return len(seqs)


def code_parts(line):
    # code ID SECRET FAMILY DEVICE LINK
    m = re.match(r"code (\d+) (\S+) (\S+) (\S+) (\S+)$", line)
    if not m:
        raise StepFailed(f"not a code line: {line}")
    return m.groups()


def join_until_shown(joiner, join, tries=20):
    """Joins until the Photo home shows the code. The Photo home takes one
    pairing start a second and closes a faster one, as it would a second
    device's: the join is tried again after a pause, a bounded number of
    times."""
    for _ in range(tries):
        joiner.ask(join, "joining")
        line = joiner.expect(("waiting ", "join_failed"))
        if line.startswith("waiting "):
            return line
        time.sleep(0.5)
    raise StepFailed(f"{joiner.name}: the join was not shown in {tries} tries: {line}")


# A whole sync of a large log under sanitizers on a loaded machine: minutes.
SYNC_WAIT = 360


def sync_converging(n, peer, tries=5):
    """One sync, tried again only when a side gave up waiting for the other:
    on a loaded machine a receiver storing a large answer can stay silent
    longer than the sender's 30-second wait for its next message. Each try
    keeps what it stored, so the next one goes on from there. Any other
    failure fails the step at once."""
    for i in range(tries):
        line = n.ask(f"sync {peer.device}", ("synced", "sync_failed"), timeout=SYNC_WAIT)
        if line.startswith("synced"):
            return line
        if "timeout (8)" not in line and not line.startswith("sync_failed no_answer"):
            break
        print(f"{n.name} sync with {peer.name}, try {i + 1}: {line}", flush=True)
    raise StepFailed(f"{n.name} sync with {peer.name}: {line}")
