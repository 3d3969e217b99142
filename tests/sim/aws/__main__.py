"""python3 -m aws --port 0 [--access-key K --secret S]: prints "PORT <n>", then the credentials
as "KEY <access key> <secret>", and serves until killed."""

import argparse
import sys
import threading

from .server import AwsSim


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--access-key")
    ap.add_argument("--secret")
    ap.add_argument("--account", default="123456789012")
    a = ap.parse_args()
    creds = None
    if a.access_key:
        creds = {a.access_key: {"secret": a.secret, "account": a.account, "user": "jorv"}}
    sim = AwsSim(creds, host=a.host, port=a.port).start()
    print("PORT %d" % sim.port)
    print("KEY %s %s" % (sim.access_key, sim.secret_key))
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    main()
