"""Run simulated controllers: python3 -m quenlor --port 0 (with tests/sim on PYTHONPATH).

Prints "PORT <n>" on the first line of standard output once it listens. With --count N it runs
N controllers, each with its own state, sessions and calls on a port of its own (as N clusters
each have their own controller), and prints one "PORT <n>" line per controller, the last one
once all of them listen; --port then names the first of N consecutive ports (0: free ports)."""

import argparse
import sys
import threading

from .server import QuenlorSim


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--username", default="admin")
    p.add_argument("--password", default="quenlor-pass")
    p.add_argument("--count", type=int, default=1)
    a = p.parse_args()
    if a.count < 1:
        p.error("--count must be at least 1")
    if a.count == 1:
        sim = QuenlorSim(port=a.port, username=a.username, password=a.password, host=a.host)
        print("PORT %d" % sim.port, flush=True)
        try:
            sim.serve_forever()
        except KeyboardInterrupt:
            pass
        return 0
    sims = [QuenlorSim(port=a.port + i if a.port else 0, username=a.username, password=a.password,
                       host=a.host).start() for i in range(a.count)]
    sys.stdout.write("".join("PORT %d\n" % s.port for s in sims))
    sys.stdout.flush()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
