"""WebSocket upgrade of lib/web against a real client (python3-websockets)."""

import asyncio

import pytest
import requests
import websockets
import websockets.exceptions


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_subprotocol_negotiation(echo):
    async def go():
        async with websockets.connect(echo.url("/echo"), subprotocols=["chat", "binary"]) as ws:
            return ws.subprotocol
    assert run(go()) == "binary"


@pytest.mark.parametrize("offered", [None, ["chat"]])
def test_required_subprotocol_missing_is_refused(echo, offered):
    async def go():
        async with websockets.connect(echo.url("/echo"), subprotocols=offered):
            pass
    with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
        run(go())
    assert e.value.status_code == 400
    assert echo.next_line().startswith("refused")


def test_no_subprotocol_when_none_is_spoken(echo):
    async def go():
        async with websockets.connect(echo.url("/plain"), subprotocols=["binary"]) as ws:
            await ws.send("x")
            return ws.subprotocol, await ws.recv()
    assert run(go()) == (None, "x")


def test_binary_and_text_frames_echo_in_kind(echo):
    payloads = [bytes(range(256)), b"", bytes(1 << 20), "text ü", ""]

    async def go():
        got = []
        async with websockets.connect(echo.url("/echo"), subprotocols=["binary"],
                                      max_size=4 << 20) as ws:
            for p in payloads:
                await ws.send(p)
                got.append(await ws.recv())
        return got
    got = run(go())
    assert got == payloads
    assert [type(g) for g in got] == [type(p) for p in payloads]


def test_close_handshake_started_by_the_client(echo):
    async def go():
        ws = await websockets.connect(echo.url("/echo"), subprotocols=["binary"])
        await ws.close(code=1000, reason="done")
        return ws.close_code
    assert run(go()) == 1000
    assert echo.next_line() == "closed 1000"


def test_close_handshake_started_by_the_server(echo):
    async def go():
        async with websockets.connect(echo.url("/echo"), subprotocols=["binary"]) as ws:
            await ws.send("close-me")
            with pytest.raises(websockets.exceptions.ConnectionClosed):
                await ws.recv()
            return ws.close_code, ws.close_reason
    assert run(go()) == (4001, "bye")


def test_many_connections_at_once(echo):
    async def one(i):
        async with websockets.connect(echo.url("/echo"), subprotocols=["binary"]) as ws:
            for k in range(20):
                msg = ("%d-%d" % (i, k)).encode()
                await ws.send(msg)
                assert await ws.recv() == msg
        return i

    async def go():
        return await asyncio.gather(*(one(i) for i in range(24)))
    assert sorted(run(go())) == list(range(24))


@pytest.mark.parametrize("method,headers,status", [
    ("POST", {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
              "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}, 405),
    ("GET", {}, 400),
    ("GET", {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "8",
             "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol": "binary"}, 400),
])
def test_requests_that_are_no_handshake(echo, method, headers, status):
    r = requests.request(method, "http://127.0.0.1:%d/echo" % echo.port, headers=headers, timeout=10)
    assert r.status_code == status
