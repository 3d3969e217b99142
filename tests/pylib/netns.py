"""Network namespaces joined by veth pairs for the raw-Ethernet tests.

    with NetPair() as net:            # two namespaces, one veth pair between them
        p = net.popen("a", [CORALD_BIN, ...])
        net.popen("b", ["/usr/bin/python3", ZELKOVA, "--iface", net.ifname("b"), ...])

Names are unique per process and call; everything made is removed on exit, also after a failure.
Needs root.
"""
import itertools
import os
import signal
import subprocess
import time

_seq = itertools.count()


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def unique(prefix):
    # interface names have at most 15 characters
    return "%s%x%x" % (prefix, os.getpid() & 0xffff, next(_seq))


class Namespace:
    def __init__(self, name=None):
        self.name = name or unique("zkns")
        _ip("netns", "add", self.name)
        self.run(["ip", "link", "set", "lo", "up"])

    def cmd(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def run(self, argv, **kw):
        kw.setdefault("check", True)
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.cmd(argv), **kw)

    def popen(self, argv, **kw):
        return subprocess.Popen(self.cmd(argv), start_new_session=True, **kw)

    def delete(self):
        _ip("netns", "delete", self.name, check=False)


def veth(ns_a, ns_b, mtu=1500, name_a=None, name_b=None):
    """A veth pair with one end in each namespace, both up; returns the two names."""
    a, b = name_a or unique("zka"), name_b or unique("zkb")
    _ip("link", "add", a, "netns", ns_a.name, "mtu", str(mtu), "type", "veth",
        "peer", "name", b, "netns", ns_b.name, "mtu", str(mtu))
    ns_a.run(["ip", "link", "set", a, "up"])
    ns_b.run(["ip", "link", "set", b, "up", "promisc", "on"])
    return a, b


def stop(proc, timeout=5):
    """SIGTERM, then SIGKILL, to the process group of a popen()ed process."""
    if proc.poll() is not None:
        return proc.returncode
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return proc.wait(timeout)


class NetPair:
    """Namespaces "a" (the manager: corald or rawctl) and "b" (the nodes) with a veth pair."""

    def __init__(self, mtu=1500):
        self.mtu = mtu
        self.ns = {}
        self.ifnames = {}
        self.procs = []

    def __enter__(self):
        try:
            self.ns["a"] = Namespace()
            self.ns["b"] = Namespace()
            self.ifnames["a"], self.ifnames["b"] = veth(self.ns["a"], self.ns["b"], self.mtu)
            # An IPv4 address besides loopback: resolvers asked with AI_ADDRCONFIG (libevent's
            # HTTP bind) refuse 127.0.0.1 in a namespace that has none.
            self.ns["a"].run(["ip", "addr", "add", "10.254.0.1/30", "dev", self.ifnames["a"]])
            self.ns["b"].run(["ip", "addr", "add", "10.254.0.2/30", "dev", self.ifnames["b"]])
        except Exception:
            self.close()
            raise
        return self

    def ifname(self, side):
        return self.ifnames[side]

    def mac(self, side):
        out = self.ns[side].run(["cat", "/sys/class/net/%s/address" % self.ifnames[side]]).stdout
        return out.strip()

    def popen(self, side, argv, **kw):
        p = self.ns[side].popen(argv, **kw)
        self.procs.append(p)
        return p

    def run(self, side, argv, **kw):
        return self.ns[side].run(argv, **kw)

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        self.procs = []
        for ns in self.ns.values():
            ns.delete()
        self.ns = {}

    def __exit__(self, *exc):
        self.close()
        return False


def wait_for(pred, timeout=10.0, interval=0.05, what="condition"):
    """Polls pred() until it returns a true value (returned) or the time runs out."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)
