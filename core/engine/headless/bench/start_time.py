#!/usr/bin/env python3
"""Time from starting qor-engine-headless to its first answered API request.

    start_time.py BINARY [RUNS]

Each run starts the program on a fresh app-data folder, waits for its
descriptor file, then asks POST /api/v1/events/ticket with the token until
the answer is 200, and ends it with SIGTERM (which must exit 0). Prints the
median, the lowest and the highest time in milliseconds. The time counts
from the exec, so it bounds the time from main to serving from above.
"""

import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(binary):
    with tempfile.TemporaryDirectory(prefix="qor-start-time-") as tmp:
        run = os.path.join(tmp, "run")
        os.mkdir(run)
        descriptor = os.path.join(run, "engine.json")
        start = time.perf_counter()
        proc = subprocess.Popen([binary, "--descriptor-dir", run, "--app-data", os.path.join(tmp, "app")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not os.path.exists(descriptor):
                if proc.poll() is not None:
                    raise RuntimeError("the host ended before it served")
                time.sleep(0.0005)
            with open(descriptor) as f:
                d = json.load(f)
            port = int(d["base"].split(":")[2].split("/")[0])
            while True:
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                    c.request("POST", "/api/v1/events/ticket", body=b"",
                              headers={"Authorization": "Bearer " + d["token"]})
                    if c.getresponse().status == 200:
                        break
                except OSError:
                    time.sleep(0.0005)
            served = time.perf_counter() - start
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=10)
        if code != 0:
            raise RuntimeError(f"exit {code} after SIGTERM")
        return served * 1000.0


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    times = [one_run(binary) for _ in range(runs)]
    print(f"start to first answer over {runs} starts: median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms")


if __name__ == "__main__":
    main()
