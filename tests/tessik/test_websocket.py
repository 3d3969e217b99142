"""The WebSocket push under load and abuse: sockets capped per client address and in all, every
socket served by one push thread (one check per interval, whatever the number of sockets), a
client that does not read dropped once its unsent messages pass the bound, and Host and Origin
checked against the configured names so that a rebound page is refused."""
import asyncio
import base64
import json
import os
import socket
import time

import pytest
import requests
import websockets
import websockets.exceptions

from helpers import message, package


def threads(c):
    with open("/proc/%d/status" % c.proc.pid) as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def wait_for(cond, what, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError(what)


def one_message(sim, meta_size=0):
    sim.messages[("plat-a", "")] = [message(1)]
    sim.packages[101] = package(101)
    sim.packages[101]["plinths"][0]["update_meta"] = "m" * meta_size


async def _open(url, count, local=None, **kw):
    """Opens `count` sockets one after the other, each after its first push; returns them open."""
    socks = []
    for _ in range(count):
        ws = await websockets.connect(url, open_timeout=10, local_addr=(local, 0) if local else None, **kw)
        await asyncio.wait_for(ws.recv(), 30)
        socks.append(ws)
    return socks


async def _refused(url, local=None, **kw):
    try:
        ws = await websockets.connect(url, open_timeout=10, local_addr=(local, 0) if local else None, **kw)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    await ws.close()
    return 101


def test_caps_per_address_and_in_all_and_slots_given_back(tessik, upgrade_server):
    one_message(upgrade_server)
    c = tessik(conf={"websocket_max_connections": 3, "websocket_max_connections_per_address": 2})
    url = "ws://127.0.0.1:%d/tessikc/ws" % c.port

    async def run():
        a = await _open(url, 2, local="127.0.0.1")
        assert await _refused(url, local="127.0.0.1") == 429  # this address holds its share
        b = await _open(url, 1, local="127.0.0.2")
        assert await _refused(url, local="127.0.0.3") == 503  # every slot is taken
        await a[0].close()
        # The closed socket's slot comes back.
        deadline = time.time() + 10
        while time.time() < deadline:
            got = await _refused(url, local="127.0.0.3")
            if got == 101:
                break
            await asyncio.sleep(0.1)
        assert got == 101
        for ws in a[1:] + b:
            await ws.close()

    asyncio.run(run())


def test_one_push_thread_and_one_check_per_interval_for_many_sockets(tessik, upgrade_server):
    one_message(upgrade_server)
    c = tessik(conf={"check_messages_interval": 1, "websocket_max_connections_per_address": 64})
    url = "ws://127.0.0.1:%d/tessikc/ws" % c.port

    async def run():
        first = await _open(url, 1)
        before = threads(c)
        socks = await _open(url, 24)
        grown = threads(c) - before
        # Over three intervals every socket is pushed to, from one check per interval.
        n = len(upgrade_server.calls("GET", "/tessik/messages/"))
        await asyncio.sleep(3)
        checks = len(upgrade_server.calls("GET", "/tessik/messages/")) - n
        for ws in first + socks:
            got = json.loads(await asyncio.wait_for(ws.recv(), 30))
            assert [m["id"] for m in got["data"]["message"]["data"]] == [1]
        for ws in first + socks:
            await ws.close()
        return grown, checks

    grown, checks = asyncio.run(run())
    assert grown < 8, "24 sockets added %d threads" % grown
    # Each interval checks once for all 25 sockets, not once per socket (about 75 checks).
    assert 1 <= checks <= 6, checks


def _raw_handshake(port, rcvbuf=4096):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /tessikc/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def test_a_client_that_does_not_read_is_dropped(tessik, upgrade_server):
    one_message(upgrade_server, meta_size=1_500_000)  # each push about 1.5 MB
    c = tessik(conf={"check_messages_interval": 1, "websocket_max_connections_per_address": 1,
                     "websocket_max_pending_bytes": 1})
    slow = _raw_handshake(c.port)
    try:
        wait_for(lambda: "does not read its messages" in c.log(), "the slow client was not dropped:\n" + c.log()[-2000:])
        # Its slot is free again for a client that reads.
        url = "ws://127.0.0.1:%d/tessikc/ws" % c.port

        async def reader():
            socks = await _open(url, 1, max_size=None)
            await socks[0].close()

        asyncio.run(reader())
    finally:
        slow.close()


def _get(port, path, host, origin=None, method="GET"):
    headers = {"Host": host}
    if origin:
        headers["Origin"] = origin
    return requests.request(method, "http://127.0.0.1:%d%s" % (port, path), headers=headers, timeout=30)


def test_host_and_origin_are_checked_against_the_configured_names(tessik, upgrade_server):
    one_message(upgrade_server)
    c = tessik(conf={"allowed_hosts": ["ui.example"]})
    p = c.port
    cases = [
        ("127.0.0.1:%d" % p, None, 200),
        ("localhost:%d" % p, None, 200),
        ("ui.example:%d" % p, "https://ui.example", 200),
        ("127.0.0.1:%d" % p, "http://localhost:3000", 200),
        # A page of a rebound name: the browser sends its own name as Host and Origin.
        ("evil.example:%d" % p, "http://evil.example:%d" % p, 403),
        ("evil.example:%d" % p, None, 403),
        ("127.0.0.1:%d" % p, "http://evil.example:%d" % p, 403),
    ]
    for host, origin, status in cases:
        r = _get(p, "/tessikc/installed_version", host, origin)
        assert r.status_code == status, (host, origin, r.text)
        if status == 403:
            assert r.json()["result"] == "FAILURE"
    # Such a page cannot start an installation either, and the message is left alone.
    assert c.get("/tessikc/messages").status_code == 200
    r = _get(p, "/tessikc/messages/1/install", "evil.example:%d" % p, "http://evil.example:%d" % p, "PUT")
    assert r.status_code == 403
    assert c.stored(1)[1:] == ["Pending", ""]

    url = "ws://evil.example:%d/tessikc/ws" % p
    got = asyncio.run(_refused(url, host="127.0.0.1", port=p, origin="http://evil.example:%d" % p))
    assert got == 403
    assert asyncio.run(_refused("ws://ui.example:%d/tessikc/ws" % p, host="127.0.0.1", port=p,
                                origin="https://ui.example")) == 101
