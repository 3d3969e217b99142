"""Simulator plug-in: the nodes' side of rawctl's own requests.

  op 177   ping: answered with a pong (reply bit instead of the request bit, addresses swapped,
           payload and time stamp kept); node.model["pings"] lists the sequence numbers seen
  op 176   forwarded ping command: recorded in node.model["ping_cmds"], answered "ping started"
  op 100   time sync; the daemon's two steps as the built-in handler answers them, and rawctl's
           dialogue: its first step ("<text> <hex time>") is answered with bit 0x80 set and the
           values A (payload offset 0) and B (offset 8), LE32 each, from node.model
           "timesync_a" (default: the node's nonce) and "timesync_b" (default 0); every echo
           "%#x %#x" of them is checked and answered again with 0x80 until
           node.model["timesync_rounds"] (default 1) rounds are done, then without 0x80
           (status 0 when the echo was right, else 1); node.model["timesync"] records it
  op 58/59 console write (text appended to node.model["console_in"], answered
           node.model["console_write_reply"]) and console read of a domain (answered
           node.model["consoles"][<domain>] when the node has a text for that domain, else
           node.model["console"]; node.model["duplicate_fragment"] = i sends the i-th fragment
           twice in a row)
  EtherType 0x1880  statistics request: recorded in the simulator's frame list (with "ethertype")
           and answered as a management reply (EtherType 0x4770, op of the request) with
           node.model["stats"]
  EtherType 0x47DA  file push: connect, CRC-checked chunks, disconnect; the state is in
           node.model["push"] (below)

  op 133   memory dump: answered with the bytes of node.model["memdump"] (hex text)

Decoys: node.model["decoys"] = list of "other_mac", "other_op", "bad_digest", "request",
"other_dst", "huge_num" (a signed fragment claiming 65535 fragments), "far_offset" (a signed
fragment whose offset lies far beyond the reply): before the console-read reply the node sends
one frame of each kind with the text "DECOY-<kind>", so a test sees that the tool takes none of
them.

Push faults (node.model): "push_refuse" {"seq": n, "result": r} refuses chunk n with result r
(as a signed 32-bit number); "push_drop_ack" [seq, ...] leaves the first ack of each of those
chunks out (the tool must send the chunk again); "push_refuse_connect" r refuses the connect.
node.model["push"]: {"conn", "size", "connected", "disconnected", "chunks": [{"seq", "len", "addr",
"crc_ok", "region"}], "data" (hex of the bytes from the first chunk's address on, once
disconnected), "acks"}.
"""
import struct
import sys
import zlib

import frames as F

ETH_P_STATS = 0x1880
ETH_P_PUSH = 0x47DA
OP_TIMESYNC, OP_CONS_WRITE, OP_CONS_READ, OP_MEMDUMP, OP_PING_FWD, OP_PING = 100, 58, 59, 133, 176, 177

_push = {}   # node id -> {"bytes": {addr: chunk}}


def _sim_module(registry):
    return sys.modules[type(registry).__module__]


def _node_for(sim, dst):
    for n in sim.nodes:
        if dst in n.macs:
            return n
    if dst == "ff:ff:ff:ff:ff:ff" and sim.nodes:
        return sim.nodes[0]
    return None


def _resign(frame, key):
    f = bytearray(frame)
    f[44:64] = F.digest(f, key)
    return bytes(f)


def register(reg):
    Reply = _sim_module(reg).Reply
    builtin_time_sync = _sim_module(reg).op_time_sync

    def op_ping(ctx):
        seq = struct.unpack_from("<I", ctx.payload)[0] if len(ctx.payload) >= 4 else None
        ctx.node.model.setdefault("pings", []).append(seq)
        f = bytearray(ctx.frame)
        f[0:6], f[6:12] = F.mac_bytes(ctx.hdr["src"]), F.mac_bytes(ctx.hdr["dst"])
        f[14] = (f[14] & ~F.F_REQ & 0xff) | F.F_RSP
        return [_resign(f, ctx.sim.key)]

    def op_ping_fwd(ctx):
        ctx.node.model.setdefault("ping_cmds", []).append(ctx.text)
        return Reply(0, "ping started")

    def op_time_sync(ctx):
        m = ctx.node.model
        nonce_step = ctx.hdr["flags"] & F.F_NONCE
        words = ctx.text.split()
        tool_first = nonce_step and len(words) == 2
        tool_echo = not nonce_step and len(words) == 2 and "timesync" in m
        if not tool_first and not tool_echo:
            return builtin_time_sync(ctx)
        a = m.get("timesync_a", ctx.node.nonce) & 0xffffffff
        b = m.get("timesync_b", 0) & 0xffffffff
        ts = m.setdefault("timesync", {"first": None, "echoes": []})
        if tool_first:
            ts["first"] = ctx.text
            return _timesync_answer(ctx, a, b, True, 0)
        ts["echoes"].append(ctx.text)
        ok = ctx.text == "%s %s" % (hex(a) if a else "0", hex(b) if b else "0")
        more = ok and len(ts["echoes"]) < m.get("timesync_rounds", 1)
        return _timesync_answer(ctx, a, b, more, 0 if ok else 1)

    def _timesync_answer(ctx, a, b, with_nonce, status):
        flags = F.F_RSP | F.F_NET | (F.F_NONCE if with_nonce else 0)
        payload = struct.pack("<I4sI", a, bytes(4), b) if with_nonce else b""
        f = F.build(ctx.hdr["src"], ctx.hdr["dst"], flags=flags, op=OP_TIMESYNC, status=status, num=1,
                    tag=ctx.hdr["tag"], channel=ctx.sim.channel, payload=payload, key=ctx.sim.key)
        return [f]

    def op_cons_write(ctx):
        ctx.node.model.setdefault("console_in", []).append(ctx.text)
        return Reply(0, ctx.node.model.get("console_write_reply", ""))

    def op_cons_read(ctx):
        for kind in ctx.node.model.get("decoys", []):
            ctx.sim.send(_decoy(ctx, kind))
        # the reply's fragments as the simulator makes them, one of them sent twice when asked
        out = []
        send, ctx.sim.send = ctx.sim.send, out.append
        try:
            m = ctx.node.model
            text = (m.get("consoles") or {}).get(ctx.text.strip(), m.get("console", ""))
            ctx.sim.reply(ctx.node, ctx.hdr, Reply(0, text))
        finally:
            ctx.sim.send = send
        dup = ctx.node.model.get("duplicate_fragment")
        if dup is not None and dup < len(out):
            out.insert(dup + 1, out[dup])
        for f in out:
            send(f)
        return None

    def _decoy(ctx, kind):
        src, dst, op, flags = ctx.hdr["dst"], ctx.hdr["src"], ctx.hdr["op"], F.F_RSP | (ctx.hdr["flags"] & 0xf8)
        num, offset = 1, 0
        if kind == "huge_num":
            num = 65535
        elif kind == "far_offset":
            offset = 0xfffffff0
        elif kind == "other_mac":
            src = "02:de:c0:00:00:01"
        elif kind == "other_op":
            op = (op + 1) & 0xff
        elif kind == "request":
            flags = F.F_REQ | (ctx.hdr["flags"] & 0xf8)
        elif kind == "other_dst":
            dst = "02:de:c0:00:00:02"
        f = bytearray(F.build(dst, src, flags=flags, op=op, num=num, offset=offset, tag=ctx.hdr["tag"],
                              channel=ctx.sim.channel,
                              payload=("DECOY-%s" % kind).encode(), key=ctx.sim.key))
        if kind == "bad_digest":
            f[50] ^= 0x5a
        return bytes(f)

    def op_memdump(ctx):
        return Reply(0, bytes.fromhex(ctx.node.model.get("memdump", "")))

    def stats(sim, frame):
        if len(frame) < F.HDR:
            return []
        hdr = F.parse(frame)
        ok = F.verify(frame, sim.key) and hdr["channel"] == sim.channel
        node = _node_for(sim, hdr["dst"])
        sim.received.append(dict(hdr, payload=hdr["payload"].hex(), text="", node=node.id if node else None,
                                 digest_ok=ok, length=len(frame), ethertype=ETH_P_STATS))
        if not node or not ok or not hdr["flags"] & F.F_REQ:
            return []
        src = hdr["dst"] if hdr["dst"] in node.macs else node.macs[0]
        text = node.model.get("stats", "rx_frames=1 tx_frames=1").encode() + b"\0"
        sim.send(F.build(hdr["src"], src, flags=F.F_RSP | (hdr["flags"] & 0xf8), op=hdr["op"], num=1,
                         tag=hdr["tag"], channel=sim.channel, payload=text, key=sim.key))
        return []

    def push(sim, frame):
        if len(frame) < 63:
            return []
        dst = F.mac_text(frame[0:6])
        node = _node_for(sim, dst)
        if not node:
            return []
        conn, kind, seq, length, addr = struct.unpack_from("<IBIIQ", frame, 14)
        region, crc = struct.unpack_from("<IQ", frame, 51)
        kind &= 3
        m = node.model
        st = m.setdefault("push", {"conn": None, "size": 0, "connected": False, "disconnected": False,
                                   "chunks": [], "data": None, "acks": 0})
        mem = _push.setdefault(node.id, {"bytes": {}})
        result = 0
        if kind == 2:
            if not st["connected"] or st["conn"] != conn:
                st.update(conn=conn, size=addr & 0xffffffff, connected=True, disconnected=False, chunks=[], data=None)
                mem["bytes"] = {}
                result = m.get("push_refuse_connect", 0)
            elif st["chunks"]:
                st["disconnected"] = True
                if mem["bytes"]:
                    base = min(mem["bytes"])
                    out = bytearray()
                    for a in sorted(mem["bytes"]):
                        out[a - base:a - base + len(mem["bytes"][a])] = mem["bytes"][a]
                    st["data"] = bytes(out).hex()
        elif kind == 0:
            if not st["connected"] or conn != st["conn"]:
                return []
            chunk = bytes(frame[63:63 + length])
            crc_ok = len(chunk) == length and crc == zlib.crc32(chunk)
            st["chunks"].append(dict(seq=seq, len=length, addr=addr, crc_ok=crc_ok, region=region))
            drop = m.get("push_drop_ack", [])
            if seq in drop and sum(1 for c in st["chunks"] if c["seq"] == seq) == 1:
                return []
            refuse = m.get("push_refuse")
            if refuse and refuse.get("seq") == seq:
                result = refuse["result"]
            elif not crc_ok:
                result = -74   # the chunk is refused: its bytes do not match their CRC
            else:
                mem["bytes"][addr] = chunk
        else:
            return []
        st["acks"] += 1
        ack = bytearray(63)
        ack[0:6] = frame[6:12]
        ack[6:12] = F.mac_bytes(dst if dst in node.macs else node.macs[0])
        ack[12:14] = struct.pack(">H", ETH_P_PUSH)
        struct.pack_into("<IB", ack, 14, conn, 3)
        struct.pack_into("<i", ack, 27, result)
        return [F.eoip_wrap(bytes(ack)) if sim.args.eoip else bytes(ack)]

    reg.op(OP_PING, op_ping)
    reg.op(OP_PING_FWD, op_ping_fwd)
    reg.op(OP_TIMESYNC, op_time_sync)
    reg.op(OP_CONS_WRITE, op_cons_write)
    reg.op(OP_CONS_READ, op_cons_read)
    reg.op(OP_MEMDUMP, op_memdump)
    reg.ethertype(ETH_P_STATS, stats)
    reg.ethertype(ETH_P_PUSH, push)
