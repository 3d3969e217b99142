"""Body limits of the REST routes, over real connections to jorv_api."""

import socket
import time


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def head_only(port, path, length):
    """Sends a POST head declaring `length` body bytes and none of them; the socket stays open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (path, length)).encode())
    return s


def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def test_stalled_large_declarations_on_login_are_refused_unread(jorv):
    # Public route, no credentials: a declared 64 MiB body is answered at once, never buffered.
    pid = jorv.proc.pid
    before = rss_kb(pid)
    socks = [head_only(jorv.port, "/api/login", 64 << 20) for _ in range(10)]
    try:
        for s in socks:
            assert answer(s).startswith(b"HTTP/1.1 413 ")
        time.sleep(0.5)
        assert rss_kb(pid) - before < 20 * 1024
    finally:
        for s in socks:
            s.close()
    # A small body still reaches the handler (wrong credentials, not a size refusal).
    r = jorv.post("/api/login", json={"username": "nobody", "password": "x"})
    assert r.status_code != 413


def test_body_just_over_the_rest_limit_is_refused(jorv):
    s = head_only(jorv.port, "/api/users", (1 << 20) + 1)
    try:
        assert answer(s).startswith(b"HTTP/1.1 413 ")
    finally:
        s.close()
