"""What a hostile client or a broken node must not do to the daemon: oversized requests, idle
and half-sent connections, running it out of descriptors, text that is not UTF-8, a second
instance on the same pid file."""
import os
import subprocess
import time

import pytest

import netns
from conftest import CORALD, NODE, NODE_MAC, Daemon, add_node

# A client inside the daemon's namespace: sends the bytes of its standard input to the API and
# prints what came back before the server closed (or "TIMEOUT" after argv[1] seconds).
RAW_CLIENT = r"""
import socket, sys, time
data = sys.stdin.buffer.read()
s = socket.create_connection(("127.0.0.1", 8000))
s.settimeout(float(sys.argv[1]))
try:
    s.sendall(data)
except OSError as e:
    print("SENDFAIL", e)
start, got = time.monotonic(), b""
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
except socket.timeout:
    print("TIMEOUT")
except OSError:
    pass
print("AFTER %.1f" % (time.monotonic() - start))
print(got.decode(errors="replace").split("\r\n")[0])
"""


def raw(seg, data, wait=10):
    r = seg.net.run("a", ["/usr/bin/python3", "-c", RAW_CLIENT, str(wait)], input=data, text=False,
                    timeout=wait + 30)
    return r.stdout.decode()


def request_bytes(method, path, headers=(), body=b""):
    head = "%s %s HTTP/1.1\r\nHost: x\r\n" % (method, path)
    head += "".join("%s: %s\r\n" % h for h in headers)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


BIG = "x" * (2 * 1024 * 1024)
OVERSIZED = [
    ("header of 2 MiB", request_bytes("GET", "/zkNode", [("X-Big", BIG)])),
    ("10,000 headers", request_bytes("GET", "/zkNode", [("X-H%d" % i, "v") for i in range(10000)])),
    ("request line of 64 KiB", request_bytes("GET", "/zkNode/" + "1" * 65536)),
    ("body of 200 MiB announced", request_bytes("PUT", "/zkNode/1a", [("Content-Length", str(200 << 20))])),
    ("body of 1 MiB sent", request_bytes("PUT", "/zkNode/1a", body=b"refresh_vms " + b"y" * (1 << 20))),
]


@pytest.mark.parametrize("data", [c[1] for c in OVERSIZED], ids=[c[0] for c in OVERSIZED])
def test_oversized_request_is_refused(segment, data):
    out = raw(segment, data)
    assert "HTTP/1.1 413" in out or "HTTP/1.1 400" in out, out
    # the daemon holds nothing of it and serves the next request
    assert segment.daemon.request("GET", "/help").status == 200
    assert segment.daemon.proc.poll() is None


def test_largest_bodies_still_pass(segment):
    # a body as long as a jumbo frame's payload reaches its route, which judges its content
    add_node(segment, {"vms": [{"name": "vm1", "domid": 3}]})
    segment.refresh("refresh_vms")
    netns.wait_for(lambda: "vm1" in segment.daemon.get_json("/zkNode/1a/VM"), what="vm1")
    r = segment.daemon.request("PUT", "/zkNode/1a/VM/vm1", "settarget " + "1" * 9000)
    assert r.status == 500, r
    r = segment.daemon.request("PUT", "/zkNode/1a", "refresh_vms\n" + " " * 8000)
    assert r.status == 201, r


def test_idle_and_half_sent_connections_are_closed(segment):
    # both at once: the wait is the daemon's time-out (30 s), not twice that
    procs = []
    for data in ("", "GET /zkNode HTTP/1.1\r\nHost: x\r\n"):
        p = segment.net.ns["a"].popen(["/usr/bin/python3", "-c", RAW_CLIENT, "60"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        p.stdin.write(data)
        p.stdin.close()
        procs.append(p)
    outs = [p.stdout.read() for p in procs]
    for p in procs:
        p.wait(10)
    for out in outs:
        assert "TIMEOUT" not in out, out
        after = float(out.split("AFTER ")[1].split()[0])
        assert 20 <= after <= 50, out
    assert segment.daemon.request("GET", "/help").status == 200


# Opens argv[1] connections to the API and holds them until its standard input closes.
HOLDER = r"""
import socket, sys
socks = []
for i in range(int(sys.argv[1])):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", 8000))
    socks.append(s)
print("held", flush=True)
sys.stdin.read()
"""


def cpu_seconds(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def test_descriptor_limit_pauses_accepting_and_logs_once(tmp_path):
    with netns.NetPair() as net:
        d = Daemon(net, str(tmp_path), prefix=["prlimit", "--nofile=40"]).start()
        try:
            holder = net.ns["a"].popen(["/usr/bin/python3", "-c", HOLDER, "80"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
            assert holder.stdout.readline().strip() == "held"
            time.sleep(0.5)
            cpu0, log0 = cpu_seconds(d.proc.pid), len(d.log_text())
            time.sleep(3)
            spent = cpu_seconds(d.proc.pid) - cpu0
            lines = d.log_text()[log0:].count("\n")
            holder.stdin.close()
            holder.wait(10)
            assert spent < 0.5, "%.2f s of CPU in 3 s at the descriptor limit" % spent
            assert lines <= 5, d.log_text()[log0:][:2000]
            text = d.log_text()
            assert text.count("accept(): Too many open files: new connections wait") == 1, text[-3000:]
            # once descriptors are free again the daemon answers and says so
            assert d.request("GET", "/help").status == 200
            netns.wait_for(lambda: "accept(): accepting connections again" in d.log_text(), what="resume line")
        finally:
            d.stop()


def test_text_that_is_not_utf8_spoils_only_its_field(segment):
    add_node(segment, {"vms": [{"name": "vm1", "domid": 3}]})
    bad = 0x1c
    # 0xff, a cut-off sequence, an overlong slash and a surrogate, between good text
    add_node(segment, {"vms": [{"name": "v\udcffm", "domid": 5}]}, nid=bad, mac="02:00:00:00:00:1c",
             hwinfo="cpu\udcff=4 \udce2\udc82 name=\udcc0\udcaf end \udced\udca0\udc80!")
    segment.refresh("refresh_vms", node=bad)
    want = "cpu\ufffd=4 \ufffd name=\ufffd\ufffd end \ufffd\ufffd\ufffd!"
    netns.wait_for(lambda: "hwinfo" in segment.daemon.get_json("/zkNode/1c")["1c"], what="hwinfo of 1c")
    everything = segment.daemon.get_json("/zkNode")
    assert everything["1c"]["hwinfo"] == want
    assert everything["1a"]["hwinfo"] == "model=zelkova-sim cpus=4"
    assert everything["1a"]["MAC"] == [NODE_MAC] and everything["1c"]["MAC"] == ["02:00:00:00:00:1c"]
    netns.wait_for(lambda: "v\ufffdm" in segment.daemon.get_json("/zkNode/1c/VM"), what="VM of 1c")
    assert "vm1" in segment.daemon.get_json("/zkNode/%x/VM" % NODE)


def test_second_instance_and_pid_file(tmp_path):
    with netns.NetPair() as net:
        tmp = str(tmp_path)
        first = Daemon(net, tmp).start()
        try:
            # the same pid file: refused at once with status 1, the first one's file untouched
            r = net.run("a", [CORALD, "-C", first.conf], check=False, timeout=10)
            assert r.returncode == 1
            assert "error: %s is locked: another corald is running" % first.pid_file in r.stderr, r.stderr
            assert open(first.pid_file).read() == "%d\n" % first.proc.pid
            assert first.request("GET", "/help").status == 200
        finally:
            assert first.stop("TERM") == 0
        # the instance that held the lock removes its file at a clean exit
        assert not os.path.exists(first.pid_file)

        # a pid file that is a symbolic link is not followed
        victim = tmp_path / "victim"
        victim.write_text("keep\n")
        os.symlink(victim, first.pid_file)
        r = net.run("a", [CORALD, "-d", "-C", first.conf], check=False, timeout=10)
        assert r.returncode == 1
        assert "open(%s): Too many levels of symbolic links" % first.pid_file in r.stderr, r.stderr
        assert victim.read_text() == "keep\n"
        os.unlink(first.pid_file)

        # a stale file of a daemon that died is taken over
        with open(first.pid_file, "w") as f:
            f.write("999999\n")
        second = Daemon(net, tmp).start()
        assert open(second.pid_file).read() == "%d\n" % second.proc.pid
        assert second.stop("INT") == 0
        assert not os.path.exists(second.pid_file)
