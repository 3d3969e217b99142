"""corald in namespace "a", the node simulator in namespace "b", joined by one veth pair.

Every daemon runs from a temporary configuration, pid file and work directory; nothing is written
to /coral or /var/run.
"""
import os
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "sim", "zelkova"))

import netns  # noqa: E402
from control import Zelkova, command  # noqa: E402

BUILD = os.environ.get("JORV_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "daemon"))
CORALD = os.environ.get("CORALD_BIN", os.path.join(BUILD, "corald", "corald"))
KEY = "api-segment-key"
NODE = 0x1a
NODE_MAC = "02:00:00:00:00:1a"


class Response:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        import json
        return json.loads(self.body)

    def __repr__(self):
        return "<%d %s %r %r>" % (self.status, self.reason, self.headers, self.body[:200])


def parse_http(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    proto, code, reason = (lines[0].split(" ", 2) + [""])[:3]
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return Response(int(code), reason, headers, body.decode(errors="replace"))


class Daemon:
    """One corald process with its own configuration file."""

    def __init__(self, net, tmp, extra="", key=KEY, prefix=()):
        self.net, self.tmp = net, tmp
        self.prefix = list(prefix)   # e.g. prlimit and its options, which exec the daemon
        self.work = os.path.join(tmp, "work")
        self.pid_file = os.path.join(tmp, "corald.pid")
        self.conf = os.path.join(tmp, "corald.conf")
        with open(self.conf, "w") as f:
            f.write("bind_interface = %s\nhmac_key = \"%s\"\npid_file = %s\nwork_directory = %s\n%s" % (
                net.ifname("a"), key, self.pid_file, self.work, extra))
        self.logpath = os.path.join(tmp, "corald.log")
        self.proc = None

    def start(self):
        self.log = open(self.logpath, "a")
        self.proc = self.net.popen("a", self.prefix + [CORALD, "-d", "-d", "-C", self.conf], stdout=self.log,
                                   stderr=subprocess.STDOUT)
        netns.wait_for(lambda: self.proc.poll() is not None or self.request("GET", "/zkNode").status == 200,
                       what="corald start")
        assert self.proc.poll() is None, self.log_text()
        return self

    def stop(self, sig="TERM"):
        self.net.run("a", ["kill", "-" + sig, str(self.proc.pid)], check=False)
        rc = self.proc.wait(10)
        self.log.close()
        return rc

    def log_text(self):
        with open(self.logpath, errors="replace") as f:
            return f.read()

    def request(self, method, path, body=None, timeout=15):
        argv = ["curl", "-s", "-i", "-m", str(timeout), "-X", method, "http://127.0.0.1:8000" + path]
        if method == "HEAD":
            argv[argv.index("-X"):argv.index("-X") + 2] = ["-I"]
        if body is not None:
            argv[1:1] = ["--data-binary", "@-", "-H", "Expect:"]
        r = self.net.ns["a"].run(argv, input=(body or "").encode(), text=False, check=False)
        if r.returncode != 0 or not r.stdout:
            return Response(0, "curl failed %d" % r.returncode, {}, "")
        return parse_http(r.stdout)

    def get_json(self, path):
        r = self.request("GET", path)
        assert r.status == 200, r
        return r.json()


class Segment:
    def __init__(self, net, tmp, zk, daemon):
        self.net, self.tmp, self.zk, self.daemon = net, tmp, zk, daemon

    def frames(self, op=None, clear=True):
        return [f for f in self.zk.frames(clear=clear) if op is None or f["op"] == op]

    def refresh(self, *words, node=NODE):
        for w in words:
            r = self.daemon.request("PUT", "/zkNode/%x" % node, w)
            assert r.status == 201, (w, r)


@pytest.fixture(scope="module")
def segment():
    """A fresh segment per test module: the simulator with node 1a, and a running daemon."""
    with tempfile.TemporaryDirectory() as tmp, netns.NetPair() as net:
        ctl = os.path.join(tmp, "zk.sock")
        net.popen("b", command(net.ifname("b"), KEY, ctl, interval=1.0))
        zk = Zelkova(ctl)
        d = Daemon(net, tmp).start()
        seg = Segment(net, tmp, zk, d)
        try:
            yield seg
        finally:
            if d.proc.poll() is None:
                d.stop()
            zk.close()


def add_node(seg, model, nid=NODE, mac=NODE_MAC, **kw):
    seg.zk.add_node(id=nid, macs=[mac], model=model, **kw)
    netns.wait_for(lambda: seg.daemon.request("GET", "/zkNode/%x" % nid).status == 200, what="node %x" % nid)
