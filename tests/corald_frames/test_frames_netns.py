"""The frame layer of corald against the zelkova simulator, across two network namespaces."""
import time

import netns
from conftest import KEY, CHANNEL, mac_num

M1, M2 = "02:5a:00:00:01:01", "02:5a:00:00:01:02"
VLAN = (1 << 63) + 5


def phys(i, **kw):
    return dict(type="phys", id=i, flags=1, mtu=9000, mac="02:00:00:00:00:%02x" % (i & 0xff), **kw)


def requests_to(zk, nid, op=None):
    return [f for f in zk.frames() if f["node"] == nid and (op is None or f["op"] == op)]


def test_node_enters_from_advertisements_with_place_macs_and_networks(segment):
    d, zk = segment
    zk.add_node(id=0x101, macs=[M1, M2], chassis=1, blade=2, group=3, master=0x100, auxflags=1, changeset="abc",
                vnets=[20, 30], networks=[phys(1), dict(phys(VLAN), type="vlan")])
    n = netns.wait_for(lambda: (lambda x: x if x and len(x["networks"]) == 4 else None)(d.node(0x101)),
                       what="node with its networks")
    assert sorted(n["macs"]) == sorted([mac_num(M1), mac_num(M2)])
    assert (n["chassis"], n["blade"], n["group"], n["master"], n["hostctl"], n["changeset"]) == (1, 2, 3, 0x100, True, 0xabc)
    assert sorted(int(x["id"]) for x in n["networks"]) == [1, 20, 30, VLAN]
    net1 = next(x for x in n["networks"] if x["id"] == "1")
    assert (net1["phys"], net1["mtu"]) == (True, 9000)
    assert next(x for x in n["networks"] if int(x["id"]) == VLAN)["vlan"]
    assert [1, 2, 3, 1] in d.model()["places"]
    # every request carries our channel and a digest the node accepts
    reqs = requests_to(zk, 0x101)
    assert reqs and all(r["digest_ok"] and r["channel"] == CHANNEL for r in reqs)


def test_requests_go_round_robin_over_the_node_macs(segment):
    d, zk = segment
    zk.add_node(id=0x102, macs=[M1, M2], vnets=[])
    netns.wait_for(lambda: len(requests_to(zk, 0x102)) >= 8, what="requests")
    dsts = [r["dst"] for r in sorted(requests_to(zk, 0x102), key=lambda r: r["tag"])]
    node = d.node(0x102)
    assert len(node["macs"]) == 2
    # the network list went out when only the first address was known; from then on consecutive
    # requests alternate between the two
    dsts = dsts[1:]
    assert all(a != b for a, b in zip(dsts, dsts[1:])), dsts
    assert set(dsts) == {M1, M2}


def test_reply_in_fragments_out_of_order_is_joined(segment):
    d, zk = segment
    zk.faults(reorder=True)
    nets = [phys(i, filter=0xfeedbeefcafe, nr_vifs=i) for i in range(0, 16)] + \
           [dict(phys(VLAN + i), type="vlan") for i in range(12)]
    zk.add_node(id=0x103, macs=[M1], networks=nets)
    n = netns.wait_for(lambda: (lambda x: x if x and len(x["networks"]) == len(nets) else None)(d.node(0x103)),
                       what="all networks from a fragmented reply")
    assert sorted(int(x["id"]) for x in n["networks"]) == sorted(x["id"] for x in nets)
    assert all(x["filter"] == 0xfeedbeefcafe for x in n["networks"] if int(x["id"]) < 16)
    # the reply really was cut: more than one MTU of text
    assert sum(len("phys 1 flags=1 filter=feedbeefcafe nr_vifs=0 nr_dks=0 physnetif=-1 sfcnetif=-1 mtu=9000 "
                   "mac=02:00:00:00:00:01\n") for _ in nets) > 1500


def test_request_without_reply_fails_after_four_seconds(segment):
    d, zk = segment
    zk.add_node(id=0x104, macs=[M1])
    netns.wait_for(lambda: d.node(0x104), what="node")
    assert d.control(0x104, "host_ctrl=1") == 201
    assert "host_ctrl=1" in zk.call(cmd="get_node", id=0x104)["node"]["model"]["control"]

    zk.faults(silent=[0x6b])
    t0 = time.monotonic()
    code = d.control(0x104, "host_ctrl=1")
    elapsed = time.monotonic() - t0
    assert code == 504
    assert 4.0 <= elapsed < 7.5, elapsed

    zk.faults(status=9)
    assert d.control(0x104, "host_ctrl=1") == 500

    zk.faults(wrong_digest=True)
    assert d.control(0x104, "host_ctrl=1") == 504
    assert "failed hmac auth" in d.log_text()


def test_macs_and_nodes_leave_after_183_seconds_of_silence(segment):
    d, zk = segment
    zk.add_node(id=0x105, macs=[M1, M2], chassis=4, blade=1, group=1, vnets=[40],
                networks=[phys(2)])
    netns.wait_for(lambda: (lambda x: x and len(x["macs"]) == 2 and len(x["networks"]) == 2)(d.node(0x105)),
                   what="node")
    zk.set_node(0x105, silent_macs=[M1])
    d.advance(170)
    time.sleep(2.5)           # two ticks and a MAC check: nothing is old enough yet
    assert len(d.node(0x105)["macs"]) == 2
    d.advance(25)             # past 183 s and past the next MAC check
    n = netns.wait_for(lambda: (lambda x: x if x and x["macs"] == [mac_num(M2)] else None)(d.node(0x105)),
                       what="first MAC dropped")
    assert n["macs"] == [mac_num(M2)]
    assert "DELETE MAC %s FROM NODE 0x105" % mac_num(M1) in d.log_text()

    zk.set_node(0x105, advertise=False)
    d.advance(200)
    netns.wait_for(lambda: d.node(0x105) is None, what="node removed")
    m = d.model()
    assert m["places"] == [] and m["networks"] == []


def test_model_timer_refreshes_on_schedule(segment):
    d, zk = segment
    zk.add_node(id=0x106, macs=[M1])
    netns.wait_for(lambda: any(r["op"] == 0xb9 for r in requests_to(zk, 0x106)), what="first refresh")
    time.sleep(1.5)
    first = [r["op"] for r in sorted(requests_to(zk, 0x106), key=lambda r: r["tag"])]
    # the network list goes out with the first advertisement, everything else on the next tick
    assert first[0] == 0xc3
    assert first[1:13] == [0x64, 0x16, 0x5f, 0x89, 0x19, 0x02, 0x49, 0x1a, 0x1b, 0x1c, 0xb9, 0x1d], [hex(o) for o in first]
    ts = next(r for r in requests_to(zk, 0x106) if r["op"] == 0x64)
    assert ts["flags"] == 0xc2
    # the second step of the time sync sends the node's nonce back
    netns.wait_for(lambda: any(r["op"] == 0x64 and r["flags"] == 0x42 for r in requests_to(zk, 0x106)),
                   what="time sync second step")
    assert any(r["text"] == "0x12345678" for r in requests_to(zk, 0x106, 0x64))
    # the hardware description was answered: it is not asked again
    assert len(requests_to(zk, 0x106, 0x1d)) == 1
    time.sleep(2)
    ops_before = [r["op"] for r in requests_to(zk, 0x106)]
    assert ops_before.count(0x16) == 1

    zk.frames(clear=True)
    d.advance(61)
    netns.wait_for(lambda: any(r["op"] == 0xb9 for r in requests_to(zk, 0x106)), what="refresh after 60 s")
    time.sleep(1.5)
    again = [r["op"] for r in requests_to(zk, 0x106)]
    for op in (0x16, 0x5f, 0x89, 0x19, 0xc3, 0x02, 0x49, 0x1a, 0x1b, 0x1c, 0xb9):
        assert again.count(op) == 1, (hex(op), [hex(o) for o in again])
    assert 0x64 not in again and 0x1d not in again


def test_malformed_frames_from_the_segment_are_dropped(segment):
    import frames as F
    d, zk = segment
    dst = d.net.mac("a")
    good = F.advertisement(M2, 0x107, KEY.encode(), channel=CHANNEL, vnets=[50])
    bad = [
        good[:40],                                                                  # short
        F.advertisement(M2, 0x108, b"wrong key", channel=CHANNEL),                  # digest
        F.advertisement(M2, 0x109, KEY.encode(), channel=CHANNEL + 1),              # channel
        F.advertisement(M2, 0x10a, KEY.encode(), channel=CHANNEL, count=1 << 61),   # id count beyond the frame
        F.advertisement(M2, 0x10b, KEY.encode(), channel=CHANNEL, count=(1 << 64) - 1),
        F.build(dst, M2, flags=F.F_RSP, op=2, num=1, tag=99999, channel=CHANNEL, key=KEY.encode()),  # no such tag
        F.build(dst, M2, flags=F.F_RSP, op=2, num=0, tag=0, channel=CHANNEL, key=KEY.encode()),      # num 0
    ]
    for f in bad:
        zk.call(cmd="send_raw", hex=f.hex())
    zk.call(cmd="send_raw", hex=good.hex())
    netns.wait_for(lambda: d.node(0x107), what="the good advertisement")
    ids = sorted(n["id"] for n in d.model()["nodes"])
    assert 0x108 not in ids and 0x109 not in ids
    n10a = d.node(0x10a)
    assert n10a is not None and n10a["networks"] == [] or n10a is None or all(x["id"] != "50" for x in n10a["networks"])
    log = d.log_text()
    assert "recvchan(%d): our chan %d" % (CHANNEL + 1, CHANNEL) in log
    assert "Broken packet #2" in log
    assert "Truncated zkmgt packet" in log
    assert d.proc.poll() is None


def test_frames_travel_in_the_ipv4_wrap(tmp_path):
    import os
    from control import Zelkova, command
    from conftest import Daemon
    with netns.NetPair() as net:
        ctl = str(tmp_path / "zk.sock")
        net.popen("b", command(net.ifname("b"), KEY, ctl, channel=CHANNEL, eoip=True))
        zk = Zelkova(ctl)
        d = Daemon(net, str(tmp_path), eoip=True)
        zk.add_node(id=0x201, macs=[M1], networks=[phys(3)], vnets=[77])
        n = netns.wait_for(lambda: (lambda x: x if x and len(x["networks"]) == 2 else None)(d.node(0x201)),
                           what="node over EoIP")
        assert sorted(int(x["id"]) for x in n["networks"]) == [3, 77]
        assert d.control(0x201, "host_ctrl=1") == 201
        zk.close()


def test_http_server_starts_where_loopback_is_the_only_address(tmp_path):
    import subprocess
    from conftest import CORALD
    a, b = netns.Namespace(), netns.Namespace()
    p = None
    try:
        x, _ = netns.veth(a, b)
        conf = tmp_path / "corald.conf"
        conf.write_text('bind_interface = %s\nhmac_key = "%s"\npid_file = %s/p.pid\nwork_directory = %s\n' % (
            x, KEY, tmp_path, tmp_path))
        p = a.popen([CORALD, "-d", "-C", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def nodes():
            r = a.run(["curl", "-s", "-m", "5", "-w", "\n%{http_code}", "http://127.0.0.1:8000/zkNode"], check=False)
            return r.stdout.endswith("\n200") and r.stdout
        assert netns.wait_for(nodes, what="HTTP answer")
        assert nodes()        # and the next connection too
    finally:
        if p:
            netns.stop(p)
        a.delete()
        b.delete()
