"""The same frame layer inside the real corald: nodes seen through its REST API."""
import json
import os
import subprocess
import time

import netns
from conftest import BUILD
from control import Zelkova, command

CORALD = os.environ.get("CORALD_BIN", os.path.join(BUILD, "corald", "corald"))
KEY = "real-daemon-key"
MAC = "02:00:00:00:00:61"


class Corald:
    def __init__(self, net, tmp, key=KEY):
        self.net = net
        self.clock = os.path.join(tmp, "clock")
        self.offset = 0
        self.advance(0)
        self.conf = os.path.join(tmp, "corald.conf")
        with open(self.conf, "w") as f:
            f.write("bind_interface = %s\n%spid_file = %s/corald.pid\nwork_directory = %s\n" % (
                net.ifname("a"), 'hmac_key = "%s"\n' % key if key is not None else "", tmp, tmp))
        self.log = open(os.path.join(tmp, "corald.log"), "w+")
        env = dict(os.environ, CORALD_CLOCK_FILE=self.clock)
        self.proc = net.popen("a", [CORALD, "-d", "-C", self.conf], stdout=self.log, stderr=subprocess.STDOUT,
                              env=env)

    def advance(self, seconds):
        self.offset += seconds
        with open(self.clock + ".tmp", "w") as f:
            f.write("%d\n" % self.offset)
        os.rename(self.clock + ".tmp", self.clock)

    def http(self, method, path, body=None, timeout=15):
        argv = ["curl", "-s", "-m", str(timeout), "-X", method, "-w", "\n%{http_code}"]
        if body is not None:
            argv += ["--data-binary", body]
        r = self.net.run("a", argv + ["http://127.0.0.1:8000" + path], check=False)
        text, _, code = r.stdout.rpartition("\n")
        return int(code or 0), text

    def nodes(self):
        code, text = self.http("GET", "/zkNode")
        return json.loads(text) if code == 200 else None


def start(net, tmp):
    d = Corald(net, str(tmp))
    netns.wait_for(lambda: d.proc.poll() is not None or d.nodes() is not None, what="corald")
    assert d.proc.poll() is None
    return d


def test_corald_sees_nodes_sends_control_and_drops_silent_nodes(tmp_path):
    with netns.NetPair() as net:
        ctl = str(tmp_path / "zk.sock")
        net.popen("b", command(net.ifname("b"), KEY, ctl))
        zk = Zelkova(ctl)
        d = start(net, tmp_path)
        zk.add_node(id=0x61, macs=[MAC], chassis=1, blade=1, group=2, vnets=[21])
        n = netns.wait_for(lambda: (d.nodes() or {}).get("61"), what="node in GET /zkNode")
        assert n["MAC"] == [MAC] and "21" in n["vNet"]

        assert d.http("PUT", "/zkNode/61", "host_ctrl=1")[0] == 201
        zk.faults(silent=[0x6b])
        t0 = time.monotonic()
        assert d.http("PUT", "/zkNode/61", "host_ctrl=1")[0] == 504
        assert 4.0 <= time.monotonic() - t0 < 7.5

        zk.set_node(0x61, advertise=False)
        d.advance(200)
        netns.wait_for(lambda: d.nodes() == {}, what="node gone after 183 s")
        zk.close()


def test_corald_refuses_to_start_without_a_key(tmp_path):
    with netns.NetPair() as net:
        for key in (None, ""):
            d = Corald(net, str(tmp_path), key=key)
            assert d.proc.wait(10) == 1
            d.log.flush()
            assert "hmac_key is not set" in open(d.log.name).read()
