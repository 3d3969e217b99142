"""Driver of the slow heads benchmark; see run.sh."""

import importlib.util
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The frame benchmark's helpers: a free port, the wait for a server, a process's RSS.
_spec = importlib.util.spec_from_file_location("frame_run", os.path.join(HERE, "..", "http_frame", "run.py"))
frame = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(frame)
free_port, rss_kb, wait_port = frame.free_port, frame.rss_kb, frame.wait_port
SERVER_CPUS = frame.SERVER_CPUS
cpu_seconds = frame.pairs.cpu_seconds

HEADS = int(os.environ.get("HEADS", "400"))
SETTLE = float(os.environ.get("SETTLE", "5"))
# Paired rounds: each round attacks both servers, the one going first alternating.
ROUNDS = int(os.environ.get("ROUNDS", "5"))
HEAD = b"GET /api/clusters HTTP/1.1\r\nHost: x\r\n" + b"".join(
    b"X-Pad-%d: %s\r\n" % (i, b"a" * (60 << 10)) for i in range(15))

NGINX = """worker_processes 1;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  client_header_timeout 10s;
  large_client_header_buffers 4 1m;
  server {
    listen 127.0.0.1:%(port)d;
    location / { return 401; }
  }
}
"""


def resident(pids):
    return sum(rss_kb(p) for p in pids)


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(x) for x in f.read().split()]


def attack(port, pids):
    """Holds HEADS unfinished heads; (RSS before, most while held, after SETTLE s, answered,
    the server's CPU ms per head)."""
    before = resident(pids())
    cpu = cpu_seconds(pids())
    socks, most = [], before
    for i in range(HEADS):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (2 + i % 4), 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        socks.append(s)
        try:
            s.sendall(HEAD)
        except OSError:
            pass
        if i % 25 == 24:
            most = max(most, resident(pids()))
    time.sleep(0.5)
    most = max(most, resident(pids()))
    answered = 0
    for s in socks:
        s.setblocking(False)
        try:
            answered += s.recv(16).startswith(b"HTTP/1.1 ")
        except OSError:
            pass
        s.close()
    spent = cpu_seconds(pids()) - cpu
    time.sleep(SETTLE)
    return before, most, resident(pids()), answered, spent * 1000 / HEADS


def main():
    binary = frame.jorv_binary(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="jorv-bench-heads-")
    procs = []
    try:
        os.makedirs(os.path.join(tmp, "nginx"))
        jorv, jport, _ = frame.start_jorv(binary, tmp, SERVER_CPUS, procs)
        nport = free_port()
        nconf = os.path.join(tmp, "nginx", "nginx.conf")
        with open(nconf, "w") as f:
            f.write(NGINX % {"d": os.path.join(tmp, "nginx"), "port": nport})
        with frame.pairs.pinned(SERVER_CPUS):
            nginx = subprocess.Popen(["nginx", "-p", os.path.join(tmp, "nginx"), "-c", nconf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nport, nginx, "nginx", os.path.join(tmp, "nginx", "error.log"))
        time.sleep(0.5)
        print("%d unfinished heads of %d KiB from 4 addresses, %d paired rounds; RSS in MiB; servers on "
              "CPUs %s" % (HEADS, len(HEAD) >> 10, ROUNDS, ",".join(map(str, sorted(SERVER_CPUS)))))
        print("load average at start: %s" % frame.loadavg())
        print("%5s %-9s %8s %8s %8s %10s %9s %11s" %
              ("round", "server", "before", "held", "after", "held-adds", "answered", "cpu-ms/head"))
        sides = [("jorv_api", jport, lambda: [jorv.pid]),
                 ("nginx", nport, lambda: [nginx.pid] + children(nginx.pid))]
        runs = {name: [] for name, _, _ in sides}
        for r in range(ROUNDS):
            for name, port, pids in (sides if r % 2 == 0 else sides[::-1]):
                b, m, a, n, c = attack(port, pids)
                runs[name].append((b, m, a, n, c))
                print("%5d %-9s %8.1f %8.1f %8.1f %10.1f %9d %11.2f" %
                      (r + 1, name, b / 1024, m / 1024, a / 1024, (m - b) / 1024, n, c))
        print("medians:")
        for name, _, _ in sides:
            col = list(zip(*runs[name]))
            med = [sorted(v)[len(v) // 2] for v in col]
            print("      %-9s %8.1f %8.1f %8.1f %10.1f %9d %11.2f" %
                  (name, med[0] / 1024, med[1] / 1024, med[2] / 1024, sorted(m - b for b, m, *_ in runs[name])
                   [len(runs[name]) // 2] / 1024, med[3], med[4]))
        print("load average at end: %s" % frame.loadavg())
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
