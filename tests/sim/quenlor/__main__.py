"""Run one simulated controller: python3 -m quenlor --port 0 (with tests/sim on PYTHONPATH).

Prints "PORT <n>" on the first line of standard output once it listens."""

import argparse
import sys

from .server import QuenlorSim


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--username", default="admin")
    p.add_argument("--password", default="quenlor-pass")
    a = p.parse_args()
    sim = QuenlorSim(port=a.port, username=a.username, password=a.password, host=a.host)
    print("PORT %d" % sim.port, flush=True)
    try:
        sim.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
