#!/usr/bin/python3
"""Simulator of zelkova nodes on one management segment (see README.md).

    zelkova.py --iface IF --key KEY --control /path/ctl.sock [--channel N] [--eoip] [--interval S]

Runs in the nodes' network namespace; the tests drive it over the unix socket (one JSON object
per line, one JSON answer per line).
"""
import argparse
import glob
import importlib.util
import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import frames as F  # noqa: E402


class Reply:
    def __init__(self, status=0, data=b""):
        self.status = status
        # text may carry raw bytes as lone surrogates ("\udcff" is the byte 0xff), so that a
        # test can make a node send text that is not UTF-8
        self.data = data if isinstance(data, bytes) else data.encode(errors="surrogateescape")


class Node:
    def __init__(self, spec):
        self.id = spec["id"]
        self.macs = [m.lower() for m in spec["macs"]]
        self.chassis = spec.get("chassis", 0)
        self.blade = spec.get("blade", 0)
        self.group = spec.get("group", 0)
        self.master = spec.get("master", 0)
        self.auxflags = spec.get("auxflags", 0)
        self.changeset = spec.get("changeset", "1")
        self.vnets = list(spec.get("vnets", []))
        # network list lines: {"type": "phys", "id": 1, "flags": 1, ...}
        self.networks = list(spec.get("networks", []))
        self.model = spec.get("model", {})   # free-form state for the op plug-ins (VMs, regions ...)
        self.advertise = spec.get("advertise", True)
        self.silent_macs = set(m.lower() for m in spec.get("silent_macs", []))
        self.nonce = spec.get("nonce", 0x12345678)
        self.hwinfo = spec.get("hwinfo", "model=zelkova-sim cpus=4")


class Registry:
    """Op handlers: handler(ctx) -> Reply, None (stay silent) or a list of raw frames."""

    def __init__(self):
        self.ops = {}
        self.ethertypes = {}

    def op(self, code, handler):
        self.ops[code] = handler

    def ethertype(self, ethertype, handler):
        self.ethertypes[ethertype] = handler


class Ctx:
    def __init__(self, sim, node, hdr, frame):
        self.sim, self.node, self.hdr, self.frame = sim, node, hdr, frame
        self.payload = hdr["payload"]
        self.text = self.payload.rstrip(b"\0").decode(errors="replace")


def nw_line(n):
    return ("%s %d flags=%x filter=%x nr_vifs=%d nr_dks=%d physnetif=%d sfcnetif=%d mtu=%d mac=%s" % (
        n.get("type", "phys"), n["id"], n.get("flags", 0), n.get("filter", 0), n.get("nr_vifs", 0),
        n.get("nr_dks", 0), n.get("physnetif", -1), n.get("sfcnetif", -1), n.get("mtu", 1500),
        n.get("mac", "02:00:00:00:00:01")))


def op_nw_list(ctx):
    text = ctx.sim.faults.get("nw_list_text")
    if text is None:
        text = "".join(nw_line(n) + "\n" for n in ctx.node.networks)
    return Reply(0, text)


def op_nw_create(ctx):
    i = int(ctx.text.split()[0])
    if i not in ctx.node.vnets:
        ctx.node.vnets.append(i)
    return Reply(0, "")


def op_nw_destroy(ctx):
    i = int(ctx.text.split()[0])
    if i in ctx.node.vnets:
        ctx.node.vnets.remove(i)
    return Reply(0, "")


def op_time_sync(ctx):
    if ctx.hdr["flags"] & F.F_NONCE:
        return Reply(0, struct.pack("<I", ctx.node.nonce))
    return Reply(0 if ctx.text == "%#x" % ctx.node.nonce else 1, "")


def op_advertise(ctx):
    ctx.sim.advertise(ctx.node)
    return None          # no reply is awaited


def op_control(ctx):
    ctx.node.model.setdefault("control", []).append(ctx.text)
    return Reply(0, "OK")


def op_hwinfo(ctx):
    return Reply(0, ctx.node.hwinfo)


class Sim:
    def __init__(self, args):
        self.args = args
        self.key = args.key.encode()
        self.channel = args.channel
        self.nodes = []
        self.received = []          # every request frame addressed to a node, parsed
        self.faults = {}
        self.errors = []            # exceptions raised by op handlers
        self.registry = Registry()
        for code, h in ((0xc3, op_nw_list), (0x71, op_nw_create), (0x72, op_nw_destroy), (0x64, op_time_sync),
                        (0x78, op_advertise), (0x6b, op_control), (0x1d, op_hwinfo)):
            self.registry.op(code, h)
        self.load_plugins()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind((args.iface, 0))
        with open("/sys/class/net/%s/mtu" % args.iface) as f:
            self.mtu = int(f.read())
        self.last_adv = 0.0

    def load_plugins(self):
        here = os.path.dirname(os.path.abspath(__file__))
        for path in sorted(glob.glob(os.path.join(here, "*.py"))):
            name = os.path.basename(path)[:-3]
            if name in ("zelkova", "frames", "control") or name.startswith("test_"):
                continue
            spec = importlib.util.spec_from_file_location("zelkova_plugin_" + name, path)
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)
            if hasattr(mod, "register"):
                mod.register(self.registry)

    # ---- sending ----
    def send(self, frame):
        if self.args.eoip and frame[12:14] == b"\x47\x70":
            frame = F.eoip_wrap(frame)
        self.sock.send(frame)

    def advertise(self, node):
        for mac in node.macs:
            if mac in node.silent_macs:
                continue
            f = F.advertisement(mac, node.id, self.key, channel=self.channel, zkgroup=node.group, blade=node.blade,
                                chassis=node.chassis, master=node.master, auxflags=node.auxflags,
                                changeset=node.changeset, vnets=node.vnets, timestamp=int(time.time()))
            self.send(f)

    def reply(self, node, hdr, r):
        data = r.data
        chunk = self.mtu - F.HDR
        pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
        order = list(range(len(pieces)))
        if self.faults.get("reorder"):
            order.reverse()
        status = self.faults.get("status", r.status)
        src = hdr["dst"] if hdr["dst"] in node.macs else node.macs[0]
        for i in order:
            f = bytearray(F.build(hdr["src"], src, flags=F.F_RSP | (hdr["flags"] & 0xf8), op=hdr["op"], status=status,
                                  num=len(pieces), offset=i * chunk, tag=hdr["tag"], channel=self.channel,
                                  timestamp=int(time.time()), zkid=node.id, payload=pieces[i], key=self.key))
            if self.faults.get("wrong_digest"):
                f[44] ^= 0xff
            self.send(bytes(f))

    # ---- receiving ----
    def on_frame(self, frame):
        if self.args.eoip:
            inner = F.eoip_unwrap(frame)
            if inner is None:
                return
            frame = inner
        if len(frame) < 14:
            return
        ethertype = struct.unpack_from(">H", frame, 12)[0]
        if ethertype != F.ETH_P_MGT:
            h = self.registry.ethertypes.get(ethertype)
            if h:
                for out in h(self, frame) or []:
                    self.sock.send(out)
            return
        if len(frame) < F.HDR:
            return
        hdr = F.parse(frame)
        if not hdr["flags"] & F.F_REQ or hdr["flags"] & F.F_RSP:
            return
        node = next((n for n in self.nodes if hdr["dst"] in n.macs), None)
        ok = F.verify(frame, self.key) and hdr["channel"] == self.channel
        rec = dict(hdr, payload=hdr["payload"].hex(), text=hdr["payload"].rstrip(b"\0").decode(errors="replace"),
                   node=node.id if node else None, digest_ok=ok, length=len(frame), time=time.time())
        self.received.append(rec)
        if not node or not ok:
            return
        silent = self.faults.get("silent")
        if silent is True or (isinstance(silent, list) and hdr["op"] in silent):
            return
        h = self.registry.ops.get(hdr["op"])
        r = h(Ctx(self, node, hdr, frame)) if h else Reply(0, b"")
        if isinstance(r, Reply):
            self.reply(node, hdr, r)
        elif isinstance(r, list):
            for out in r:
                self.send(out)

    # ---- control ----
    def control(self, msg):
        cmd = msg.get("cmd")
        if cmd == "add_node":
            self.nodes = [n for n in self.nodes if n.id != msg["node"]["id"]]
            node = Node(msg["node"])
            self.nodes.append(node)
            if node.advertise and not self.faults.get("no_advertise"):
                self.advertise(node)
            return {"ok": True}
        if cmd == "set_node":
            node = self.find(msg["id"])
            for k, v in msg.items():
                if k not in ("cmd", "id"):
                    setattr(node, k, set(v) if k == "silent_macs" else v)
            return {"ok": True}
        if cmd == "remove_node":
            self.nodes = [n for n in self.nodes if n.id != msg["id"]]
            return {"ok": True}
        if cmd == "get_node":
            n = self.find(msg["id"])
            return {"ok": True, "node": dict(id=n.id, macs=n.macs, vnets=n.vnets, networks=n.networks, model=n.model)}
        if cmd == "faults":
            self.faults = dict(msg.get("faults", {}))
            return {"ok": True}
        if cmd == "advertise":
            for n in self.nodes:
                if msg.get("id") in (None, n.id):
                    self.advertise(n)
            return {"ok": True}
        if cmd == "send_raw":
            self.sock.send(bytes.fromhex(msg["hex"]))
            return {"ok": True}
        if cmd == "frames":
            out = self.received
            if msg.get("clear"):
                self.received = []
            return {"ok": True, "frames": out}
        if cmd == "info":
            return {"ok": True, "mtu": self.mtu, "iface": self.args.iface, "errors": self.errors}
        if cmd == "quit":
            raise SystemExit(0)
        return {"ok": False, "error": "unknown command %r" % cmd}

    def find(self, nid):
        for n in self.nodes:
            if n.id == nid:
                return n
        raise KeyError("no node %r" % nid)

    def run(self):
        ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(self.args.control):
            os.unlink(self.args.control)
        ctl.bind(self.args.control)
        ctl.listen(8)
        clients = {}
        while True:
            now = time.monotonic()
            if self.args.interval > 0 and now - self.last_adv >= self.args.interval:
                self.last_adv = now
                if not self.faults.get("no_advertise"):
                    for n in self.nodes:
                        if n.advertise:
                            self.advertise(n)
            rl, _, _ = select.select([self.sock, ctl] + list(clients), [], [], 0.1)
            for s in rl:
                if s is self.sock:
                    frame = self.sock.recv(65536)
                    try:
                        self.on_frame(frame)
                    except Exception as e:  # a broken handler must not end the segment
                        self.errors.append(repr(e))
                        print("zelkova: handler error: %r" % e, file=sys.stderr, flush=True)
                elif s is ctl:
                    c, _ = ctl.accept()
                    clients[c] = b""
                else:
                    data = s.recv(65536)
                    if not data:
                        del clients[s]
                        s.close()
                        continue
                    clients[s] += data
                    while b"\n" in clients[s]:
                        line, clients[s] = clients[s].split(b"\n", 1)
                        try:
                            ans = self.control(json.loads(line))
                        except SystemExit:
                            s.sendall(b'{"ok": true}\n')
                            raise
                        except Exception as e:  # report to the test, keep running
                            ans = {"ok": False, "error": repr(e)}
                        s.sendall(json.dumps(ans).encode() + b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iface", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--control", required=True)
    ap.add_argument("--channel", type=int, default=0)
    ap.add_argument("--eoip", action="store_true")
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between advertisements; 0: none")
    Sim(ap.parse_args()).run()


if __name__ == "__main__":
    main()
