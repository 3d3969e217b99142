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
CORALD = os.environ.get("CORALD_BIN", os.path.join(BUILD, "corald", "corald"))
KEY = "segment-key-42"
CHANNEL = 7


def mac_num(m):
    return m.replace(":", "")


class Daemon:
    """corald in namespace "a" (foreground, debug log to a file), with a clock the test moves.

    model() reads GET /zkNode and GET /Chassis into {"nodes": [...], "places": [[c, b, g, members]],
    "networks": [ids]}.
    """

    def __init__(self, net, tmp, eoip=False, channel=CHANNEL, key=KEY):
        self.net = net
        self.clock = os.path.join(tmp, "clock")
        self.offset = 0
        self.set_clock(0)
        self.conf = os.path.join(tmp, "corald.conf")
        with open(self.conf, "w") as f:
            f.write("bind_interface = %s\nhmac_key = \"%s\"\nchannel_id = %d\nuse_eoip = %d\n"
                    "pid_file = %s/corald.pid\nwork_directory = %s\n" % (
                        net.ifname("a"), key, channel, 1 if eoip else 0, tmp, tmp))
        self.log = open(os.path.join(tmp, "corald.log"), "w+")
        env = dict(os.environ, CORALD_CLOCK_FILE=self.clock)
        self.proc = net.popen("a", [CORALD, "-d", "-d", "-C", self.conf], stdout=self.log,
                              stderr=subprocess.STDOUT, env=env)
        netns.wait_for(lambda: self.proc.poll() is not None or self.http("GET", "/zkNode")[0] == 200,
                       what="corald start")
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

    def http(self, method, path, body=None, timeout=15):
        argv = ["curl", "-s", "-m", str(timeout), "-X", method, "-w", "\n%{http_code}"]
        if body is not None:
            argv += ["--data-binary", body]
        r = self.net.run("a", argv + ["http://127.0.0.1:8000" + path], check=False)
        text, _, code = r.stdout.rpartition("\n")
        return int(code or 0), text

    def control(self, nid, cmd):
        return self.http("PUT", "/zkNode/%x" % nid, cmd)[0]

    def model(self):
        code, text = self.http("GET", "/zkNode")
        assert code == 200, (code, text)
        nodes = json.loads(text)
        code, text = self.http("GET", "/Chassis")
        assert code == 200, (code, text)
        places, where = [], {}
        for c, cv in json.loads(text).items():
            for b, bv in cv["Blade"].items():
                for g, gv in bv["zkGroup"].items():
                    places.append([int(c, 16), int(b, 16), int(g, 16), len(gv["zkNode"])])
                    for n in gv["zkNode"]:
                        where[n] = (int(c, 16), int(b, 16), int(g, 16))
        out, nets = [], set()
        for key, n in nodes.items():
            networks = []
            for nid, v in n["vNet"].items():
                nets.add(nid)
                networks.append(dict(id=nid, phys=v["phys"], vlan=v["vlan"], mtu=int(v["mtu"]),
                                     filter=int(v["filter"], 16) if v["filter"] != "0" else 0,
                                     members=len(v["zkNode"])))
            c, b, g = where.get(key, (None, None, None))
            out.append(dict(id=int(key, 16), macs=[mac_num(m) for m in n["MAC"]], chassis=c, blade=b, group=g,
                            master=int(n["masterdkid"], 16), hostctl=bool(n["hostctrl"]),
                            changeset=int(n["changeset"], 16), networks=networks))
        return {"nodes": out, "places": places, "networks": sorted(nets)}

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
            assert zk.call(cmd="info")["errors"] == []
        finally:
            zk.close()
