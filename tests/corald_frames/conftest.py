import json
import os
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "sim", "zelkova"))

import netns  # noqa: E402
from control import Zelkova, command  # noqa: E402

BUILD = os.environ.get("JORV_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "frames"))
DRIVER = os.path.join(BUILD, "corald", "tests", "zkdriver")
KEY = "segment-key-42"
CHANNEL = 7


class Daemon:
    """The frame layer of corald (test driver) in namespace "a", with a clock the test moves."""

    def __init__(self, net, tmp, eoip=False, channel=CHANNEL, key=KEY):
        self.net = net
        self.clock = os.path.join(tmp, "clock")
        self.offset = 0
        self.set_clock(0)
        self.log = open(os.path.join(tmp, "driver.log"), "w+")
        argv = [DRIVER, "-i", net.ifname("a"), "-k", key, "-c", str(channel), "-p", "8000", "-d", "-d"]
        if eoip:
            argv.append("-e")
        env = dict(os.environ, CORALD_CLOCK_FILE=self.clock)
        self.proc = net.popen("a", argv, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        netns.wait_for(lambda: "zkdriver: ready" in self.log_text() or self.proc.poll() is not None,
                       what="driver start")
        assert self.proc.poll() is None, self.log_text()

    def set_clock(self, offset):
        self.offset = offset
        tmp = self.clock + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % offset)
        os.rename(tmp, self.clock)

    def advance(self, seconds):
        self.set_clock(self.offset + seconds)

    def log_text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def get(self, path, timeout=15):
        r = self.net.run("a", ["curl", "-s", "-m", str(timeout), "-w", "\n%{http_code}", "http://127.0.0.1:8000" + path],
                         check=False)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), (json.loads(body) if body.strip() else None)

    def model(self):
        code, m = self.get("/driver/model")
        assert code == 200, (code, m)
        return m

    def node(self, nid):
        return next((n for n in self.model()["nodes"] if n["id"] == nid), None)


@pytest.fixture
def segment():
    """(daemon, zelkova) on one fresh veth segment."""
    with tempfile.TemporaryDirectory() as tmp, netns.NetPair() as net:
        ctl = os.path.join(tmp, "zk.sock")
        net.popen("b", command(net.ifname("b"), KEY, ctl, channel=CHANNEL, interval=1.0))
        zk = Zelkova(ctl)
        d = Daemon(net, tmp)
        try:
            yield d, zk
        finally:
            zk.close()
