"""rawctl against the zelkova simulator, across a veth pair between two namespaces."""
import contextlib
import os
import random
import struct
import subprocess
import threading
import time

import pytest

import netns
from conftest import CHANNEL, NODE_MAC, NODE_MAC_HEX
from control import Zelkova

IFF_PROMISC = 0x100


def test_console_read_joins_a_fragmented_reply(plain):
    # three fragments on an MTU of 1500, sent in reverse order
    text = ("".join(random.choice("abcdefgh ") for _ in range(3000))) + "\nzk-node login: "
    # ... and the middle one twice: the copy must not count as the missing last fragment
    plain.add_node(console=text, duplicate_fragment=1)
    plain.zk.faults(reorder=True)
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--zkcons-read", "-d", "1")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "zkcons-read: 1\nResult:\n%s\n" % text
    [f] = plain.frames()
    assert (f["op"], f["flags"], f["text"], f["length"]) == (59, 0x0a, "1", 82)
    assert f["digest_ok"] and f["channel"] == CHANNEL
    assert abs(f["timestamp"] - time.time()) < 5
    assert (f["status"], f["num"], f["offset"], f["tag"], f["zkid"]) == (0, 0, 0, 0, 0)


def test_console_read_as_the_bring_up_runs_it(segment):
    # jorv_api: --eoip, --zkmac with twelve hex digits, then the console command
    segment.add_node(console="\nzk-node login: ")
    r = segment.rawctl("--zkmac", NODE_MAC_HEX, "--zkcons-read", "-d", "3")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "zkcons-read: 3\nResult:\n\nzk-node login: \n"


def test_console_write_sends_domain_and_text(segment):
    segment.add_node(console_write_reply="written")
    r = segment.rawctl("--zkmac", NODE_MAC_HEX, "--zkcons-write", "-d", "1", "-m", "root\n")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "zkcons-write: 1 root\n\nResult:\nwritten\n"
    [f] = segment.frames()
    assert (f["op"], f["flags"], f["length"], f["payload"]) == (58, 0x0a, 88, b"1 root\n\0".hex())
    assert segment.model()["console_in"] == ["1 root\n"]


REQUESTS = [
    # command line, op, flags, payload (None: an 80-byte frame)
    (["--vm-list"], 2, 0x22, None),
    (["-H"], 3, 0x22, None),
    (["--vcpuinfo", "4"], 32, 0x22, b"4\0"),
    (["--zkstore-ls"], 48, 0x12, None),
    (["--zkstore-write", "-p", "/cfg/a", "-v", "on"], 50, 0x12, b"/cfg/a on\0"),
    (["--vm-destroy", "9"], 82, 0x0a, b"9\0"),
    (["--vm-create", "-i", "0"], 81, 0x0a, b"0 -1 256 256 1 -1 Domain pv -1 \0"),
    (["--cpupool", "-o", "addcpu", "-p", "1", "-c", "3"], 95, 0x0a, b"4 1 0 0 3 \0"),
    (["--nw-create", "-i", "17", "-a"], 121, 0x42, b"17\0"),
    (["--zk-control", "-s", "host_ctrl=1"], 34, 0x22, b"setctl host_ctrl=1\0"),
    (["--set_ctrl_opts", "-i", "1", "-n", "2,3"], 180, 0x22, b"1|||||2,3\0"),
    (["--livepatch-action", "-n", "p1", "-a", "apply"], 184, 0x22, b"p1 apply 0\0"),
    (["--vifresetstats", "vif2"], 155, 0x22, b"vif2\0"),
]


def test_requests_reach_the_node_as_built(segment):
    segment.add_node()
    for args, op, flags, payload in REQUESTS:
        segment.frames(clear=True)
        r = segment.rawctl("--zkmac", NODE_MAC_HEX, *args)
        # the node model of other ops' plug-ins may answer or refuse; the frame is what counts here
        assert "Result:\n" in r.stdout and r.returncode in (0, 1), (args, r.stdout)
        [f] = segment.frames()
        want = payload or b""
        assert (f["op"], f["flags"], f["payload"], f["length"]) == (op, flags, want.hex(), 80 + len(want)), args
        assert f["digest_ok"] and f["dst"] == NODE_MAC and f["src"] == segment.net.mac("a"), args


def test_replies_that_do_not_answer_the_request_are_skipped(plain):
    # Also fragments whose count or offset would have the tool reserve or write far beyond the
    # reply: checked before anything is allocated or copied.
    plain.add_node(console="the real one", decoys=["other_mac", "other_op", "bad_digest", "request", "other_dst",
                                                   "huge_num", "far_offset"])
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--zkcons-read", "-d", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("Result:\nthe real one\n")
    assert "DECOY" not in r.stdout
    # the forged reply was checked, reported and passed over
    assert "failed hmac auth" in r.stdout
    assert "reply of 65535 fragments is too large, skipped" in r.stdout


def test_memory_dump_is_written_as_rows_of_sixteen_bytes(plain):
    plain.add_node(memdump=(b"ABCDEFGHIJKLMNOPQR\x00\x7f").hex())
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--memdump", "5")
    assert r.returncode == 0, r.stdout
    assert "Result:" not in r.stdout
    rows = r.stderr.splitlines()
    assert len(rows) == 2
    assert rows[0].split(":", 1)[1] == " 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP"
    assert rows[1].split(":", 1)[1] == " 51 52 00 7f" + " " * 12 + " QR.." + " " * 12


def test_reply_with_a_bad_digest_only_ends_with_the_verifier_result(plain):
    plain.add_node(console="x")
    plain.zk.faults(wrong_digest=True)
    t0 = time.monotonic()
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "-t", "2", "--zkcons-read", "-d", "1")
    assert "failed hmac auth" in r.stdout
    assert "timeout: 2\n" in r.stdout
    assert r.returncode not in (0, 240), r.stdout
    assert time.monotonic() - t0 < 8


@pytest.mark.parametrize("status,out,rc", [
    (1, "Result:\nfailed\n", 1),      # a refusal is no success
    (2, "Result:\nmodules\n", 0),     # another status still prints the text
])
def test_node_status(plain, status, out, rc):
    plain.add_node(console="modules")
    plain.zk.faults(status=status)
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--zkcons-read", "-d", "1")
    assert r.returncode == rc, r.stdout
    assert r.stdout.endswith(out)


def test_node_that_does_not_answer_ends_with_busy_after_its_timeout(plain):
    plain.add_node()
    plain.zk.faults(silent=True)
    t0 = time.monotonic()
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "-t", "2", "--vm-list")
    took = time.monotonic() - t0
    assert r.returncode == 240, r.stdout   # -16
    assert r.stdout.endswith("timeout: 2\n")
    assert 2 <= took < 8


def test_silent_segment_ends_after_the_resend_window(quiet):
    quiet.add_node()
    quiet.zk.faults(silent=True)
    t0 = time.monotonic()
    r = quiet.rawctl("--zkmac", NODE_MAC_HEX, "--vm-list")
    took = time.monotonic() - t0
    assert r.returncode == 240, r.stdout
    assert r.stdout.endswith("receive_packet: recv failed\ntimeout: 10\nResult:\nfailed\n")
    frames = quiet.frames()
    assert len(frames) == 2 and frames[0]["digest"] != frames[1]["digest"]
    assert 19 <= took < 30


def test_usage_errors_end_with_minus_22_before_any_frame(plain):
    plain.add_node()
    cases = [
        ["--zkcons-read"],
        ["--zkcons-write", "-m", "x"],
        ["--zkcons-write", "-d", "1"],
        ["--zkmac", "02:00:00:00:01", "--vm-list"],
        ["--key", "k" * 256, "--vm-list"],
        ["--cpupool", "-o", "null"],
        ["--nw-create", "-i", "1", "-a", "-m"],
    ]
    for args in cases:
        assert plain.shell_status("--zkmac", NODE_MAC_HEX, *args) == "status=234", args
    r = plain.rawctl("--zkcons-read")
    assert r.stdout == "need to specify domain with -d option\n"
    assert plain.frames() == []


REFUSED = [
    # a destination that is no whole address: it used to read as no target, so to every node
    ["--zkmac", "zz", "--reboot"],
    ["--zkmac", "", "--reboot"],
    ["--zkmac", "f" * 5000, "--reboot"],
    ["--zkmac", NODE_MAC_HEX + "1", "--reboot"],          # 13 digits
    ["--zkmac", "000000000000", "--reboot"],
    ["--ping", "-d", "nothex"],
    ["--reboot"],                                         # no target at all
    # one command per run
    ["--zkmac", NODE_MAC_HEX, "--vm-list", "--nw-list"],
    ["--zkmac", NODE_MAC_HEX, "--vm-destroy", "5", "--reboot"],
    # numbers, checked before they are sent as typed
    ["--zkmac", NODE_MAC_HEX, "--vm-destroy", "abc"],
    ["--zkmac", NODE_MAC_HEX, "--vm-destroy", "-1"],
    ["--zkmac", NODE_MAC_HEX, "--vm-destroy", str(2 ** 64)],
    ["--zkmac", NODE_MAC_HEX, "--cid", "abc", "--vm-list"],
    ["--zkmac", NODE_MAC_HEX, "-t", "abc", "--vm-list"],
    ["--ping", "-n", "-1", "-d", NODE_MAC_HEX],
]


def test_bad_command_lines_send_nothing(plain):
    plain.add_node()
    for args in REFUSED:
        r = plain.rawctl(*args)
        assert r.returncode == 234, (args[:4], r.stdout[:200], r.stderr[-500:])
        assert plain.frames() == [], args[:4]


def test_broadcast_only_when_named(plain):
    plain.add_node()
    # every node takes it; the reply comes from the node's own address, not the one asked
    r = plain.rawctl("--zkmac", "ff:ff:ff:ff:ff:ff", "-t", "1", "--vm-list")
    assert r.returncode == 240, r.stdout
    assert plain.frames()[0]["dst"] == "ff:ff:ff:ff:ff:ff"


def test_other_exit_statuses(plain, tmp_path):
    bad = tmp_path / "bad.conf"
    bad.write_text("hmac_key = two words\n")
    assert plain.shell_status("--bogus") == "status=1"
    assert plain.shell_status("--zkmac", NODE_MAC_HEX) == "status=1"          # no command
    r = plain.net.run("a", ["/bin/sh", "-c", "'%s' -C '%s' --vm-list; echo status=$?" % (
        plain.argv()[0], bad)], check=False)
    assert "Broken config line" in r.stderr and r.stdout.endswith("status=1\n")
    # the daemon's own keys are unknown to the tool
    with open(plain.config) as f:
        daemons = tmp_path / "daemons.conf"
        daemons.write_text(f.read() + "use_eoip = 1\n")
    r = plain.net.run("a", [plain.argv()[0], "-C", str(daemons), "--zkmac", NODE_MAC_HEX, "--vm-list"], check=False)
    assert r.returncode == 1 and r.stderr == "error: config_load(): Unknown config option `use_eoip'\n", r.stderr
    # no key anywhere: nothing is sent
    nokey = tmp_path / "nokey.conf"
    nokey.write_text("bind_interface = %s\n" % plain.net.ifname("a"))
    r = plain.net.run("a", [plain.argv()[0], "-C", str(nokey), "--vm-list"], check=False)
    assert r.returncode == 1 and "hmac_key" in r.stderr
    r = plain.rawctl("-i", "nosuchif0", "--zkmac", NODE_MAC_HEX, "--vm-list")
    assert r.returncode == 255
    assert r.stdout.endswith("Failed to open MGT socket\nResult:\nfailed\n")
    # a frame longer than the MTU cannot be sent
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--zkcons-write", "-d", "1", "-m", "x" * 1500)
    assert r.returncode == 255
    assert "sendto MGT sock failed (err=90)\nResult:\nfailed\n" in r.stdout
    assert plain.frames() == []


def test_command_line_values_win_over_the_file(plain):
    plain.add_node()
    # the low 16 bits of --cid are the channel
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--cid", str(CHANNEL + 65536), "--vm-list")
    assert r.returncode == 0, r.stdout
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "-t", "1", "--cid", str(CHANNEL + 1), "--vm-list")
    assert r.returncode == 240
    r = plain.rawctl("--key", "another-key", "--zkmac", NODE_MAC_HEX, "-t", "1", "--vm-list")
    assert r.returncode == 240
    first, second, third = plain.frames()[:3]
    assert first["channel"] == CHANNEL and first["digest_ok"]
    assert second["channel"] == CHANNEL + 1
    assert third["channel"] == CHANNEL and not third["digest_ok"]


def test_mac_with_colons_names_the_node(plain):
    plain.add_node(console="hello")
    r = plain.rawctl("--zkmac", NODE_MAC, "--zkcons-read", "-d", "1")
    assert r.returncode == 0 and r.stdout.endswith("Result:\nhello\n")
    assert plain.frames()[0]["dst"] == NODE_MAC


def test_promiscuous_mode_is_left_as_it_was_found(plain):
    plain.add_node()
    plain.zk.faults(silent=True)
    assert not plain.iface_flags() & IFF_PROMISC
    p = plain.net.popen("a", plain.argv("--zkmac", NODE_MAC_HEX, "-t", "2", "--vm-list"),
                        stdout=subprocess.DEVNULL)
    netns.wait_for(lambda: plain.iface_flags() & IFF_PROMISC, timeout=5, what="promiscuous mode")
    assert p.wait(15) == 240
    assert not plain.iface_flags() & IFF_PROMISC
    # killed halfway: the mode still goes
    p = plain.net.popen("a", plain.argv("--zkmac", NODE_MAC_HEX, "--vm-list"), stdout=subprocess.DEVNULL)
    netns.wait_for(lambda: plain.iface_flags() & IFF_PROMISC, timeout=5, what="promiscuous mode")
    netns.stop(p)
    netns.wait_for(lambda: not plain.iface_flags() & IFF_PROMISC, timeout=5, what="mode restored")
    # an interface that was promiscuous before stays so
    plain.net.run("a", ["ip", "link", "set", plain.net.ifname("a"), "promisc", "on"])
    plain.zk.faults()
    assert plain.rawctl("--zkmac", NODE_MAC_HEX, "--vm-list").returncode == 0
    assert plain.iface_flags() & IFF_PROMISC


def test_statistics_request_goes_out_under_its_own_ethertype(segment):
    segment.add_node(stats="rx_frames=12 tx_frames=34")
    r = segment.rawctl("--zkmac", NODE_MAC_HEX, "--print-stats")
    assert r.returncode == 0, r.stdout
    assert r.stdout.endswith("Result:\nrx_frames=12 tx_frames=34\n")
    [f] = segment.frames()
    assert (f["ethertype"], f["length"], f["flags"], f["op"]) == (0x1880, 80, 0x0a, 0)
    assert f["digest_ok"]


@pytest.mark.parametrize("rounds", [1, 2])
def test_time_sync_dialogue_echoes_the_node_values(segment, rounds):
    segment.add_node(timesync_a=0x1234, timesync_b=0, timesync_rounds=rounds)
    before = int(time.time())
    r = segment.rawctl("--zkmac", NODE_MAC_HEX, "--timesync", "hello")
    assert r.returncode == 0, r.stdout
    assert r.stdout.endswith("first timesync\nSending timesync!\ntime sync wait ...\nResult: \n")
    ts = segment.model()["timesync"]
    word, hextime = ts["first"].split()
    assert word == "hello" and before <= int(hextime, 16) <= time.time()
    assert ts["echoes"] == ["0x1234 0"] * rounds
    first = segment.frames()[0]
    assert (first["flags"], first["op"], first["timestamp"]) == (0xc2, 100, 0)
    assert all(f["flags"] == 0x42 for f in segment.frames()[1:])


def test_direct_ping_sends_the_series_and_reports_it(plain):
    plain.add_node()
    r = plain.rawctl("--ping", "-d", NODE_MAC_HEX, "-n", "3")
    assert r.returncode == 0, r.stdout
    assert plain.model()["pings"] == [0, 1, 2]
    for i in range(3):
        assert "Ping %d [" % i in r.stdout
    assert r.stdout.startswith("Zelkova id not specified, broadcast ..\nfirst ping\nSending PING!\nping wait ...\n")
    assert all((f["op"], f["flags"], f["length"]) == (177, 0x22, 84) for f in plain.frames())


def test_ping_responder_answers_a_peer_with_a_pong(plain):
    import frames as F
    from conftest import CHANNEL as CH, KEY
    plain.add_node()                  # its advertisements keep the responder's wait going
    peer = "02:00:00:00:09:09"
    tool = plain.net.mac("a")
    capture = plain.net.popen("b", ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "capture.py"),
                                    plain.net.ifname("b"), tool, "10", "1"], stdout=subprocess.PIPE, text=True)
    assert capture.stdout.readline() == "ready\n"
    p = plain.net.popen("a", plain.argv("-t", "4", "--ping"), stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    ping = F.build(tool, peer, flags=0x22, op=177, channel=CH, timestamp=1234, payload=struct.pack("<I", 7),
                   key=KEY.encode())
    plain.zk.call(cmd="send_raw", hex=ping.hex())
    pong = bytes.fromhex(capture.stdout.readline().strip())
    assert p.wait(15) == 240          # the responder ends on its time-out
    assert "ping wait ...\ntimeout: 4\n" in p.stdout.read()
    hdr = F.parse(pong)
    assert (hdr["dst"], hdr["src"], hdr["flags"], hdr["op"]) == (peer, tool, 0x24, 177)
    assert (hdr["payload"], hdr["timestamp"], hdr["channel"]) == (struct.pack("<I", 7), 1234, CH)
    assert F.verify(pong, KEY.encode())


def test_forwarded_ping_command(plain):
    plain.add_node()
    other = "0a0b0c0d0e0f"
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--ping", "-d", other, "-n", "2")
    assert r.returncode == 0, r.stdout
    assert r.stdout.startswith("Forward mgt ping cmd to zk 0x%s\n" % NODE_MAC_HEX.lstrip("0"))
    assert r.stdout.endswith("Result:\nping started\n")
    r = plain.rawctl("--ping", "-d", other, "--zkmac", NODE_MAC_HEX)   # either order
    assert r.returncode == 0 and r.stdout.startswith("Cleanup mgt ping state on zk 0x")
    netns.wait_for(lambda: len(plain.model().get("ping_cmds", [])) == 2, what="ping commands")
    assert plain.model()["ping_cmds"] == [other + " 2", other + " 0"]
    assert all((f["op"], f["flags"]) == (176, 0x22) for f in plain.frames())
    plain.frames(clear=True)
    r = plain.rawctl("--zkmac", NODE_MAC_HEX, "--ping")
    assert r.returncode == 0 and "listens for pings anyway" in r.stdout
    assert plain.frames() == []


def push(seg, data, *extra):
    path = os.path.join(seg.tmp, "payload.bin")
    with open(path, "wb") as f:
        f.write(data)
    return seg.rawctl("--zkmac", NODE_MAC_HEX, "-t", "1", "--rdma-push", path, "-b", "10000", "-m", "2a", *extra)


def test_push_of_several_chunks(segment):
    segment.add_node()
    data = os.urandom(5000)
    r = push(segment, data)
    assert r.returncode == 0, r.stdout
    st = segment.model()["push"]
    room = 1437 - (34 if segment.eoip else 0)
    lens = []
    left = len(data)
    while left:
        lens.append(min(room, left))
        left -= lens[-1]
    assert [c["seq"] for c in st["chunks"]] == list(range(1, len(lens) + 1))
    assert [c["len"] for c in st["chunks"]] == lens
    assert [c["addr"] for c in st["chunks"]] == [0x10000 + sum(lens[:i]) for i in range(len(lens))]
    assert all(c["crc_ok"] and c["region"] == 0x2a for c in st["chunks"])
    assert st["size"] == 5000 and st["disconnected"] and st["acks"] == len(lens) + 2
    assert bytes.fromhex(st["data"]) == data


@contextlib.contextmanager
def push_chatter(seg):
    """Push frames of another connection, three a second, that keep the tool's ack waits going
    past their time-out."""
    tool_mac = seg.net.mac("a")
    stray = bytes.fromhex(tool_mac.replace(":", "")) + bytes.fromhex("02deadbeef00") + b"\x47\xda"
    stray += struct.pack("<IB", 0x5555, 3) + bytes(44)
    if seg.eoip:
        import frames as F
        stray = F.eoip_wrap(stray)
    stop = threading.Event()

    def chatter():
        zk = Zelkova(seg.zk_path)
        while not stop.wait(0.3):
            zk.call(cmd="send_raw", hex=stray.hex())
        zk.close()

    t = threading.Thread(target=chatter)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join()


def test_push_sends_a_chunk_again_when_its_ack_is_lost(plain):
    plain.add_node(push_drop_ack=[2])
    data = os.urandom(3000)
    with push_chatter(plain):
        r = push(plain, data)
    assert r.returncode == 0, r.stdout
    st = plain.model()["push"]
    assert [c["seq"] for c in st["chunks"]] == [1, 2, 2, 3]
    assert st["chunks"][1] == st["chunks"][2]
    assert bytes.fromhex(st["data"]) == data


def test_push_to_a_node_that_never_connects_ends_when_the_window_runs_out(plain):
    plain.add_node()
    path = os.path.join(plain.tmp, "payload.bin")
    with open(path, "wb") as f:
        f.write(b"abc")
    t0 = time.monotonic()
    with push_chatter(plain):
        r = plain.rawctl("--zkmac", "020000000999", "-t", "1", "--rdma-push", path)
    assert r.returncode == 146, r.stdout      # -110
    assert r.stdout.endswith("timeout: 1\nRDMA CONNECT: timeout\nResult:\nfailed\n")
    assert 4 <= time.monotonic() - t0 < 10


def test_lost_ack_on_a_quiet_segment_ends_with_a_read_failure(plain):
    plain.add_node(push_drop_ack=[1])
    r = push(plain, os.urandom(100))
    assert r.returncode == 255
    assert r.stdout.endswith("wait_to_recv_rdma: recv failed\nRDMA DATA: wait_to_recv_rdma failed (-1)\n"
                             "Result:\nfailed\n")


@pytest.mark.parametrize("result,status", [(-5, 251), (256, None), (3, 3)])
def test_refused_chunk_ends_the_push_with_a_failure(plain, result, status):
    plain.add_node(push_refuse={"seq": 2, "result": result})
    r = push(plain, os.urandom(4000))
    assert r.returncode != 0
    if status is not None:
        assert r.returncode == status
    assert "wait_to_recv_rdma: RDMA ACK failed (ret=%d)\n" % result in r.stdout
    assert r.stdout.endswith("RDMA DATA: wait_to_recv_rdma failed (%d)\nResult:\nfailed\n" % result)
    assert not plain.model()["push"]["disconnected"]


def test_refused_connect_ends_the_push_before_any_chunk(plain):
    plain.add_node(push_refuse_connect=-7)
    r = push(plain, os.urandom(2000))
    assert r.returncode == 249, r.stdout
    assert r.stdout.endswith("RDMA CONNECT: wait_to_recv_rdma failed (-7)\nResult:\nfailed\n")
    assert plain.model()["push"]["chunks"] == []


def test_push_of_an_empty_file_sends_nothing(plain):
    plain.add_node()
    r = push(plain, b"")
    assert r.returncode == 255 and r.stdout == "error reading file:0\n"
    assert "push" not in plain.model()
