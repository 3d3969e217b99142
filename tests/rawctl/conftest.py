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

BUILD = os.environ.get("JORV_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "rawctl"))
RAWCTL = os.environ.get("RAWCTL_BIN", os.path.join(BUILD, "rawctl", "rawctl"))
KEY = "rawctl-key-17"
CHANNEL = 5
NODE_MAC = "02:00:00:00:01:01"
NODE_MAC_HEX = NODE_MAC.replace(":", "")

# The tool's file: its three keys, comments and blanks (it refuses any other key, the daemon's
# own among them).
CONFIG = """# corald settings, as rawctl reads them
; the frame key of the segment

hmac_key = "%s"
channel_id = %d
bind_interface = %s
"""


class Segment:
    """rawctl's namespace "a" and the simulated node in namespace "b", on one veth pair."""

    def __init__(self, net, tmp, zk, zk_path, eoip):
        self.net, self.tmp, self.zk, self.zk_path, self.eoip = net, tmp, zk, zk_path, eoip
        self.config = os.path.join(tmp, "corald.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG % (KEY, CHANNEL, net.ifname("a")))

    def add_node(self, **model):
        self.zk.add_node(id=0x0a0b0c01, macs=[NODE_MAC], model=model)

    def model(self):
        return self.zk.call(cmd="get_node", id=0x0a0b0c01)["node"]["model"]

    def argv(self, *args):
        return [RAWCTL, "-C", self.config] + (["--eoip"] if self.eoip else []) + list(args)

    def rawctl(self, *args, timeout=60):
        return self.net.run("a", self.argv(*args), check=False, timeout=timeout)

    def shell_status(self, *args):
        """The exit status as a shell sees it."""
        line = " ".join("'%s'" % a for a in self.argv(*args)) + ' >/dev/null 2>&1; echo "status=$?"'
        return self.net.run("a", ["/bin/sh", "-c", line], check=False).stdout.strip()

    def iface_flags(self):
        out = self.net.run("a", ["cat", "/sys/class/net/%s/flags" % self.net.ifname("a")]).stdout
        return int(out, 16)

    def frames(self, clear=False):
        return self.zk.frames(clear=clear)


def _segment(eoip, interval=1.0):
    with tempfile.TemporaryDirectory() as tmp, netns.NetPair() as net:
        ctl = os.path.join(tmp, "zk.sock")
        net.popen("b", command(net.ifname("b"), KEY, ctl, channel=CHANNEL, eoip=eoip, interval=interval),
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        zk = Zelkova(ctl)
        try:
            yield Segment(net, tmp, zk, ctl, eoip)
        finally:
            zk.close()


@pytest.fixture(params=[False, True], ids=["plain", "eoip"])
def segment(request):
    """A fresh segment, once with plain frames and once with every frame in the IPv4 wrap."""
    yield from _segment(request.param)


@pytest.fixture
def plain():
    yield from _segment(False)


@pytest.fixture
def quiet():
    """A segment on which the simulator sends no advertisements."""
    yield from _segment(False, interval=0)
