"""Client of the simulator's control socket, for the tests."""
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ZELKOVA = os.path.join(HERE, "zelkova.py")


class Zelkova:
    def __init__(self, path, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.s.connect(path)
                break
            except OSError:
                self.s.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.f = self.s.makefile("rb")

    def call(self, **msg):
        self.s.sendall(json.dumps(msg).encode() + b"\n")
        ans = json.loads(self.f.readline())
        if not ans.get("ok"):
            raise RuntimeError("zelkova: %s" % ans.get("error"))
        return ans

    def add_node(self, **node):
        return self.call(cmd="add_node", node=node)

    def set_node(self, nid, **fields):
        return self.call(cmd="set_node", id=nid, **fields)

    def faults(self, **faults):
        return self.call(cmd="faults", faults=faults)

    def frames(self, clear=False):
        return self.call(cmd="frames", clear=clear)["frames"]

    def close(self):
        self.s.close()


def command(iface, key, control, channel=0, eoip=False, interval=1.0):
    argv = ["/usr/bin/python3", ZELKOVA, "--iface", iface, "--key", key, "--control", control,
            "--channel", str(channel), "--interval", str(interval)]
    return argv + (["--eoip"] if eoip else [])
