"""Clients that hold what the server shares (body budget, head room, handler threads) by sending
slowly, over real connections to jorv_api: while they hold, everyone else is still served."""

import contextlib
import json
import os
import resource
import socket
import threading
import time

import requests

from accounts import ACCOUNTS_CONFIG, ADMIN, ADMIN_PASSWORD, wait_admin
from jorv import rss_kb

# The attacks open some thousand connections; the server started by the test inherits this.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(_soft, min(_hard, 8192)), _hard))


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def connect_from(addr, port):
    s = socket.socket()
    s.bind((addr, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def status_within(s, secs):
    """The status of the answer that came within `secs`; None while none came (held), 0 when the
    connection ended without one."""
    s.settimeout(secs)
    try:
        data = s.recv(4096)
    except socket.timeout:
        return None
    except OSError:
        return 0
    return int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0


def statuses_after(socks, secs):
    """The status each connection was answered with `secs` from now (see status_within)."""
    time.sleep(secs)
    return [status_within(s, 0.001) for s in socks]


def ended(s):
    s.settimeout(0.01)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


# Served while the attack holds: a bound well above what a request takes here (tens of
# milliseconds) and far below what a held request waits (no answer at all), with room for a
# sanitizer build on a loaded machine.
SERVED_WITHIN = 3


def timed(call):
    t = time.monotonic()
    r = call()
    return r.status_code, time.monotonic() - t


def admin_login(srv):
    return timed(lambda: requests.post(srv.url("/api/login"), json={"username": ADMIN, "password": ADMIN_PASSWORD},
                                       timeout=10))


@contextlib.contextmanager
def trickling(socks):
    """While inside, a byte goes on each connection every two seconds (inside any per-read time
    limit); the connections are closed at the end."""
    stop = threading.Event()

    def run():
        while not stop.wait(2):
            for s in list(socks):
                try:
                    s.send(b"{")
                except OSError:
                    pass
    t = threading.Thread(target=run)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join()
        for s in socks:
            s.close()


def test_slow_bodies_leave_logins_served(jorv_factory):
    srv = jorv_factory(config=dict(ACCOUNTS_CONFIG))
    wait_admin(srv)
    attackers = ["127.0.0.2", "127.0.0.3"]
    socks = []
    with trickling(socks):
        # Seventeen reads of the public logo, each declaring a logo's worth of body.
        logo = [connect_from(attackers[i % 2], srv.port) for i in range(17)]
        socks += logo
        for s in logo:
            s.sendall(b"GET /api/white_label_logos/x HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n{"
                      % (16777215 + 64 * 1024))
        # 257 logins declaring 1 MiB each, then smaller ones for what room is left.
        sizes = [1 << 20] * 257 + [16 << 10] * 64 + [256] * 64 + [16] * 40
        logins = [connect_from(attackers[i % 2], srv.port) for i in range(len(sizes))]
        socks += logins
        for s, size in zip(logins, sizes):
            s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n{" % size)
        logo_statuses = statuses_after(logo, 1)
        statuses = statuses_after(logins, 0)
        held = [s for s, st in zip(logins, statuses) if st is None]
        # While the held ones trickle, the administrator logs in (from 127.0.0.1).
        tries = []
        for _ in range(4):
            tries.append(admin_login(srv))
            time.sleep(1.5)
        print("logo reads:", logo_statuses, "logins held:", len(held), "refused:", statuses.count(503),
              "administrator's logins:", tries)
        # A read takes no body: refused on its head.
        assert logo_statuses == [413] * 17
        # Logins past their share of the body budget are refused; a few are held.
        assert held and all(st in (None, 503) for st in statuses), statuses
        assert all(status == 200 and secs < SERVED_WITHIN for status, secs in tries), tries
        # A trickle does not keep its place: below the least rate, each is closed.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all(ended(s) for s in held):
            time.sleep(0.5)
        assert all(ended(s) for s in held)


def test_unfinished_large_heads_are_bounded_and_given_back(jorv_factory):
    # Under the address sanitizer, freed memory waits in its quarantine (256 MiB) before it is
    # reused or returned: none here, so that RSS shows what the server itself holds.
    jorv = jorv_factory(env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                             ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=100"})
    pid = jorv.proc.pid
    requests.get(jorv.url("/api/clusters"), timeout=10)  # the server is warm
    before = rss_kb(pid)
    head = b"GET /api/clusters HTTP/1.1\r\nHost: x\r\n" + b"".join(
        b"X-Pad-%d: %s\r\n" % (i, b"a" * (60 << 10)) for i in range(15))
    socks = []
    peak = before
    try:
        # 400 heads of 900 KiB from four addresses, none of them ended.
        for i in range(400):
            s = connect_from("127.0.0.%d" % (2 + i % 4), jorv.port)
            socks.append(s)
            try:
                s.sendall(head)
            except OSError:
                pass  # refused and closed
            if i % 50 == 49:
                peak = max(peak, rss_kb(pid))
        time.sleep(0.5)
        peak = max(peak, rss_kb(pid))
        busy = statuses_after(socks, 0).count(503)
    finally:
        for s in socks:
            s.close()
    closed = time.monotonic()
    while time.monotonic() < closed + 10 and rss_kb(pid) - before > 30 * 1024:
        time.sleep(0.5)
    after = rss_kb(pid)
    print("RSS KiB before %d, with the heads %d, %.1f s after their close %d; answered 503: %d"
          % (before, peak, time.monotonic() - closed, after, busy))
    assert peak - before < 100 * 1024
    # Past the heads' room they are answered 503, not dropped.
    assert busy > 0
    # Given back within seconds of their end.
    assert after - before <= 30 * 1024
    assert requests.get(jorv.url("/api/clusters"), timeout=10).status_code == 401


UPLOAD = "/api/recipes/templates/upload/"


def test_slow_uploads_leave_other_requests_served(jorv_factory):
    srv = jorv_factory(config=dict(ACCOUNTS_CONFIG))
    admin = wait_admin(srv)
    pid = srv.proc.pid
    store = os.path.join(srv.home, "Downloads")
    count = 600
    ids = []
    for i in range(count):
        uid = "%032x" % (0xabc000 + i)
        ids.append(uid)
        with open(os.path.join(store, uid), "wb"):
            pass
        with open(os.path.join(store, uid + ".info"), "w") as f:
            json.dump({"ID": uid, "Size": 1 << 20, "SizeIsDeferred": False, "Offset": 0, "MetaData": {},
                       "IsPartial": False, "IsFinal": False, "PartialUploads": None,
                       "Storage": {"Type": "filestore", "Path": os.path.join(store, uid),
                                   "InfoPath": os.path.join(store, uid + ".info")}}, f)
    threads_before = threads_of(pid)
    socks = []
    with trickling(socks):
        # Each upload's PATCH declares 1 MiB and sends a byte; half from each address.
        for i, uid in enumerate(ids):
            s = connect_from("127.0.0.%d" % (2 + i % 2), srv.port)
            socks.append(s)
            s.sendall(("PATCH %s%s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nTus-Resumable: 1.0.0\r\n"
                       "Upload-Offset: 0\r\nContent-Type: application/offset+octet-stream\r\n"
                       "Content-Length: %d\r\n\r\n." % (UPLOAD, uid, admin.token, 1 << 20)).encode())
        time.sleep(1)
        most = threads_of(pid)
        tries = []
        for _ in range(4):
            try:
                tries.append(timed(lambda: admin.get("/api/users", timeout=10)))
            except requests.RequestException as e:
                tries.append((type(e).__name__, 10))
            most = max(most, threads_of(pid))
            time.sleep(1)
        statuses = statuses_after(socks, 0)
        print("threads before %d, during %d; uploads refused %d, held %d; GET /api/users: %s"
              % (threads_before, most, statuses.count(503), statuses.count(None), tries))
        assert all(status == 200 and secs < SERVED_WITHIN for status, secs in tries), tries
        # Those past their places were answered at once, on their heads.
        assert statuses.count(503) >= count - 64, statuses
        assert most - threads_before < 100, (threads_before, most)
