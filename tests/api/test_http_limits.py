"""Body limits of the REST routes, over real connections to jorv_api."""

import base64
import json
import os
import socket
import struct
import threading
import time
import zlib

import pytest

from accounts import ACCOUNTS_CONFIG, login, make_user, wait_admin
from jorv import rss_kb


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


def test_malformed_chunked_bodies_are_answered_400(jorv):
    for chunk in [b"f" * 40 + b"\r\n", b"3\r\nabcXY\r\n0\r\n\r\n"]:  # a size past any number; a chunk longer than its size
        s = socket.create_connection(("127.0.0.1", jorv.port), timeout=10)
        try:
            s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk)
            assert answer(s).startswith(b"HTTP/1.1 400 "), chunk
        finally:
            s.close()


# ---- What is decided on a request's head, and the bodies that pass ----

UPLOAD = "/api/recipes/templates/upload/"
LOGO_LIMIT = 16777215 + 64 * 1024


def send_head(port, method, path, length, fields=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n"
               % (method, path, fields, length)).encode())
    return s


def closed_after(s):
    """Whether the server ends the connection after its answer (what it still had is read)."""
    try:
        while s.recv(65536):
            pass
        return True
    except socket.timeout:
        return False


@pytest.fixture
def accounts(jorv_factory):
    srv = jorv_factory(config=dict(ACCOUNTS_CONFIG))
    admin = wait_admin(srv)
    uid, password = make_user(srv, admin, "bob")
    return srv, admin, login(srv, "bob", password), uid


def test_refusals_are_answered_on_the_head_and_end_the_connection(accounts):
    srv, admin, user, uid = accounts
    upload = UPLOAD + "a" * 32
    cases = [
        ("anonymous upload", "PATCH", upload, 490 << 20, "Tus-Resumable: 1.0.0\r\n", 401),
        ("anonymous REST", "POST", "/api/users", 1000, "", 401),
        ("not an administrator", "POST", "/api/users", 1000, "Authorization: Bearer %s\r\n" % user.token, 403),
        ("no such route", "POST", "/api/nowhere", 1000, "Authorization: Bearer %s\r\n" % admin.token, 404),
        ("a logo over its limit", "POST", "/api/white_label_logos", LOGO_LIMIT + 1,
         "Authorization: Bearer %s\r\n" % admin.token, 413),
    ]
    for name, method, path, length, fields, status in cases:
        s = send_head(srv.port, method, path, length, fields)
        try:
            a = answer(s)
            assert a.startswith(b"HTTP/1.1 %d " % status), (name, a)
            assert b"connection: close" in a.lower(), (name, a)
            assert closed_after(s), name
        finally:
            s.close()
    # The right is the account's as it is now: promoted since its login, it is let through.
    roles = {r["name"]: r["id"] for r in admin.get("/api/roles").json()}
    assert admin.put("/api/roles/%d/users/%d/assign" % (roles["admin"], uid)).status_code == 200
    r = user.post("/api/roles", json={"name": "made-by-bob", "status": "enabled"})
    assert r.status_code == 201, r.text
    # A header field too long to keep is answered, not dropped.
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    try:
        s.sendall(b"GET /api/clusters HTTP/1.1\r\nHost: x\r\nX-Big: " + b"q" * (100 << 10) + b"\r\n\r\n")
        assert answer(s).startswith(b"HTTP/1.1 431 ")
    finally:
        s.close()


def test_anonymous_uploads_with_huge_bodies_hold_no_memory(accounts):
    # Eight anonymous PATCHes declaring 490 MB each, sending body bytes as fast as they can.
    srv = accounts[0]
    pid = srv.proc.pid
    before = rss_kb(pid)
    socks = [send_head(srv.port, "PATCH", UPLOAD + "b" * 32, 490 << 20,
                       "Tus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\n")
             for _ in range(8)]
    answers = [None] * len(socks)

    def attack(i, s):
        junk = b"\0" * (1 << 20)
        try:
            for _ in range(64):
                s.sendall(junk)
        except OSError:
            pass  # the server ended the connection
        answers[i] = answer(s)

    threads = [threading.Thread(target=attack, args=(i, s)) for i, s in enumerate(socks)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert all(a is not None and a.startswith(b"HTTP/1.1 401 ") for a in answers), answers
        assert rss_kb(pid) - before < 40 * 1024
    finally:
        for s in socks:
            s.close()


def png(payload):
    """A 1x1 PNG whose text chunk carries `payload` bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)) +
            chunk(b"tEXt", b"Comment\0" + b"a" * payload) + chunk(b"IDAT", zlib.compress(b"\0\0")) +
            chunk(b"IEND", b""))


def test_admitted_bodies_within_their_route_limits(accounts):
    srv, admin = accounts[:2]
    pid = srv.proc.pid
    # A logo of 2 MB of text is past the REST limit and within its own.
    image = base64.b64encode(png(3 << 19)).decode()
    assert len(image) > 2 << 20
    r = admin.post("/api/white_label_logos", json={"name": "big.png", "image": image, "size": len(image),
                                                   "dimensions": "1x1", "encoding": "image/png"})
    assert r.status_code == 200, r.text[:300]
    assert admin.get("/api/white_label_logos/big.png").json()["image"] == image
    r = admin.post("/api/users", data=json.dumps({"username": "x" * (1 << 20)}),
                   headers={"Content-Type": "application/json"})
    assert r.status_code == 413

    # An upload's body goes to its file as it arrives: 200 MB pass without the memory for them.
    store = os.path.join(srv.home, "Downloads")
    uid = "c" * 32
    size = 200 << 20
    with open(os.path.join(store, uid), "wb"):
        pass
    with open(os.path.join(store, uid + ".info"), "w") as f:
        json.dump({"ID": uid, "Size": size + 1, "SizeIsDeferred": False, "Offset": 0, "MetaData": {},
                   "IsPartial": False, "IsFinal": False, "PartialUploads": None,
                   "Storage": {"Type": "filestore", "Path": os.path.join(store, uid),
                               "InfoPath": os.path.join(store, uid + ".info")}}, f)
    before = rss_kb(pid)
    s = send_head(srv.port, "PATCH", UPLOAD + uid, size,
                  "Authorization: Bearer %s\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: 0\r\n"
                  "Content-Type: application/offset+octet-stream\r\n" % admin.token)
    try:
        piece = b"\1" * (1 << 20)
        for _ in range(size >> 20):
            s.sendall(piece)
        a = answer(s)
        assert a.startswith(b"HTTP/1.1 204 "), a
        assert b"Upload-Offset: %d" % size in a
    finally:
        s.close()
    assert rss_kb(pid) - before < 60 * 1024
    assert os.path.getsize(os.path.join(store, uid)) == size
