"""Driver of the HTTP frame benchmark; see run.sh."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

import pairs  # noqa: E402

PATH = "/api/clusters"  # any REST path: without credentials authentication answers 401
SERVER_CPUS = pairs.cpu_list(os.environ.get("SERVER_CPUS", "0-3"))
# wrk spends about as much per request as a server does: it gets twice their CPUs.
CLIENT_CPUS = pairs.cpu_list(os.environ.get("CLIENT_CPUS", "4-11"))
CONNS = int(os.environ.get("CONNS", "64"))
SECS = int(os.environ.get("SECS", "5"))
PAIRS = max(5, int(os.environ.get("PAIRS", "5")))
TARGETS = {"keep-alive": 0.8, "close": 0.7}
BASELINE = """what the baseline does differently: nginx (its own event loop, one worker process per
server CPU, accept_mutex off so each worker's epoll waits on the one listening socket with
EPOLLEXCLUSIVE, access log off) answers from its configuration with a fixed 'return': no
routing, no authentication, no request log, no Date-per-thread cache; jorv_api runs its router,
its authentication middleware and writes a warning log record per request, its I/O loops each
on a listening socket of their own (SO_REUSEPORT). Both answer the same status, content type
and body; the header bytes differ as printed."""


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, log):
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            break
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit("%s did not start:\n%s" % (what, open(log, errors="replace").read()[-3000:]))


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value
        self.body = body
        self.head_bytes = 0


def read_answer(sock, buf=b""):
    """One HTTP/1.1 answer with a Content-Length from sock; (answer, bytes left over)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended inside the header")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0"))
    while len(rest) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended inside the body")
        rest += chunk
    a = Answer(status, headers, rest[:n])
    a.head_bytes = len(head) + 4
    return a, rest[n:]


def ask(port, close):
    """Two requests on one connection (keep-alive), or one with "Connection: close" after which the
    server must end the connection. Returns the first answer."""
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
           % (PATH, port, "Connection: close\r\n" if close else "")).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(req)
        first, left = read_answer(s)
        if close:
            if first.headers.get("connection", "").lower() != "close":
                raise RuntimeError("port %d: no \"Connection: close\" in the answer to a closing request" % port)
            if left or s.recv(1):
                raise RuntimeError("port %d: the connection stayed open after a closing request" % port)
        else:
            if first.headers.get("connection", "").lower() == "close":
                raise RuntimeError("port %d: the answer closes a keep-alive connection" % port)
            s.sendall(req)
            second, _ = read_answer(s, left)
            if second.body != first.body:
                raise RuntimeError("port %d: the second answer on the connection differs" % port)
        return first


def nginx_conf(tmp, port, answer):
    body = answer.body.decode()
    if "$" in body:
        sys.exit("the answer holds '$', which nginx would read as a variable")
    body = body.replace("\\", "\\\\").replace("'", "\\'")
    return """worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path %s/body;
  proxy_temp_path %s/proxy;
  fastcgi_temp_path %s/fastcgi;
  uwsgi_temp_path %s/uwsgi;
  scgi_temp_path %s/scgi;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:%d;
    location / {
      default_type "%s";
      return %d '%s';
    }
  }
}
""" % ((len(SERVER_CPUS),) + (tmp,) * 7 + (port, answer.headers.get("content-type", "text/plain"),
                                           answer.status, body))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1])
    return 0


def jorv_binary(build_dir):
    binary = os.path.join(os.path.abspath(build_dir), "jorv_api", "jorv_api")
    if not os.access(binary, os.X_OK):
        sys.exit("no jorv_api in " + build_dir)
    return binary


def start_jorv(binary, tmp, cpus, procs):
    """Starts jorv_api on CPUs `cpus`, its folders and log under `tmp`, and waits for it to
    listen; the process (added to `procs`), its port and its log's path."""
    for d in ("home", "work"):
        os.makedirs(os.path.join(tmp, d))
    conf = os.path.join(tmp, "jorv-api.conf")
    with open(conf, "w") as f:
        f.write('home_folder = "%s/home"\naws_meta_url = "http://127.0.0.1:9"\n' % tmp)
    port = free_port()
    # No database: the server starts without one (port 9 refuses) and authentication answers.
    env = dict(os.environ, JORV_API_CONF=conf, PORT=str(port), MYSQL_TCP_PORT="9")
    log_path = os.path.join(tmp, "jorv_api.log")
    with pairs.pinned(cpus), open(log_path, "wb") as log:
        jorv = subprocess.Popen([binary], cwd=os.path.join(tmp, "work"), env=env, stdout=log, stderr=log)
    procs.append(jorv)
    wait_port(port, jorv, "jorv_api", log_path)
    return jorv, port, log_path


def main():
    binary = jorv_binary(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="jorv-bench-frame-")
    procs = []
    try:
        os.makedirs(os.path.join(tmp, "nginx"))
        jorv, jport, jlog = start_jorv(binary, tmp, SERVER_CPUS, procs)
        nport = free_port()
        time.sleep(0.5)
        rss_start = rss_kb(jorv.pid)
        answer = ask(jport, close=False)

        nconf = os.path.join(tmp, "nginx", "nginx.conf")
        with open(nconf, "w") as f:
            f.write(nginx_conf(os.path.join(tmp, "nginx"), nport, answer))
        with pairs.pinned(SERVER_CPUS):
            nginx = subprocess.Popen(["nginx", "-p", os.path.join(tmp, "nginx"), "-c", nconf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nport, nginx, "nginx", os.path.join(tmp, "nginx", "error.log"))

        # Both serve the same answer, and both keep or close the connection as asked.
        for close in (False, True):
            a, b = ask(jport, close), ask(nport, close)
            for what, x, y in (("status", a.status, b.status), ("body", a.body, b.body),
                               ("content-type", a.headers.get("content-type"), b.headers.get("content-type"))):
                if x != y:
                    sys.exit("the two answers differ in %s: %r / %r" % (what, x, y))
        n = ask(nport, False)
        print("answer: %d, %s, %d body bytes; header bytes: jorv_api %d, nginx %d"
              % (answer.status, answer.headers.get("content-type"), len(answer.body), answer.head_bytes,
                 n.head_bytes))
        print(BASELINE)
        print("load average at start: %s" % loadavg())
        print("servers on CPUs %s (nginx: %d workers), wrk on CPUs %s with %d threads, %d connections, "
              "%d pairs of %d s" % (",".join(map(str, sorted(SERVER_CPUS))), len(SERVER_CPUS),
                                   ",".join(map(str, sorted(CLIENT_CPUS))), len(CLIENT_CPUS), CONNS, PAIRS, SECS))

        ours = pairs.Side("jorv_api", "http://127.0.0.1:%d%s" % (jport, PATH), lambda: [jorv.pid])
        base = pairs.Side("nginx", "http://127.0.0.1:%d%s" % (nport, PATH),
                          lambda: [nginx.pid] + pairs.children(nginx.pid))
        log_start, served = os.path.getsize(jlog), 0
        for mode, headers in (("keep-alive", []), ("close", ["Connection: close"])):
            load = pairs.Load(CLIENT_CPUS, len(CLIENT_CPUS), CONNS, SECS, headers)
            a, b = pairs.paired(ours, base, load, PAIRS)
            served += sum(r["requests"] for r in a)
            for r in a + b:
                if r["non2xx"] != r["requests"] or r["socket_errors"]:
                    print("  note: %s answered %d of %d with the 401, %d socket errors"
                          % (r["name"], r["non2xx"], r["requests"], r["socket_errors"]))
            pairs.report("%s:" % mode, a, b, TARGETS[mode])
        # Its warnings about the missing session are part of its cost; nginx logs nothing.
        print("jorv_api log: %.0f bytes per request" % ((os.path.getsize(jlog) - log_start) / max(served, 1)))
        print("jorv_api resident memory: %d kB after start-up, %d kB after the runs" % (rss_start, rss_kb(jorv.pid)))
        print("load average at end: %s" % loadavg())
        # The verdicts are printed; the status only says whether the run itself worked.
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
