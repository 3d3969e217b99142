"""A VM's console in a real browser: Xvnc on a loopback port shows a solid colour, the
simulated controller's exposure points the relay at it, and headless Chromium runs noVNC
(tests/node_modules/@novnc/novnc) from a page of the server's own origin with the user's
session cookie. The test waits for the framebuffer, takes a screenshot and finds the colour.

The page and the console WebSocket share one origin as in a deployment: a small front serves
the page and passes /ws/ through to the server unchanged (Host kept), so the server's origin
check sees its own address."""

import asyncio
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request
import zlib

import pytest
import websockets

from console_fixtures import RG1, VM1, ConsoleEnv, serve_connections, splice, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
NOVNC = os.path.join(HERE, "..", "node_modules", "@novnc", "novnc")
COLOUR = (0x20, 0xC0, 0x40)

PAGE = b"""<!doctype html>
<html><body style="margin:0;background:#fff">
<div id="screen" style="width:320px;height:240px"></div>
<script type="module">
import RFB from '/novnc/core/rfb.js';
const url = 'ws://' + location.host + new URLSearchParams(location.search).get('path');
const rfb = new RFB(document.getElementById('screen'), url, {wsProtocols: ['binary']});
rfb.addEventListener('connect', () => { document.title = 'connected'; });
rfb.addEventListener('disconnect', (e) => { document.title = 'disconnected ' + e.detail.clean; });
</script></body></html>
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Front:
    """The page, noVNC's files, and /ws/ spliced through to the server."""

    def __init__(self, backend_port, cookie):
        self.backend_port, self.cookie = backend_port, cookie
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        serve_connections(self.listener, self._serve)

    def _serve(self, c):
        head = b""
        while b"\r\n\r\n" not in head:
            data = c.recv(65536)
            if not data:
                return c.close()
            head += data
        path = head.split(b" ", 2)[1].decode()
        if path.startswith("/ws/"):
            up = socket.create_connection(("127.0.0.1", self.backend_port))
            up.sendall(head)
            for a, b in ((c, up), (up, c)):
                threading.Thread(target=splice, args=(a, b), daemon=True).start()
            return
        path = path.split("?")[0]
        if path == "/":
            body, ctype = PAGE, "text/html"
            extra = "Set-Cookie: %s; Path=/\r\n" % self.cookie
        else:
            rel = os.path.normpath(path[len("/novnc/"):]) if path.startswith("/novnc/") else None
            full = os.path.join(NOVNC, rel) if rel and not rel.startswith("..") else None
            if not full or not os.path.isfile(full):
                c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return c.close()
            with open(full, "rb") as f:
                body = f.read()
            ctype, extra = "text/javascript", ""
        c.sendall(("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n"
                   % (ctype, len(body), extra)).encode() + body)
        c.close()

    def close(self):
        self.listener.close()


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and ctype in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + n
    bpp = 3 if ctype == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows


@pytest.fixture
def xvnc():
    if not shutil.which("Xvnc") or not shutil.which("xsetroot"):
        pytest.fail("Xvnc and xsetroot are needed (./dev deps installs them)")
    port = free_port()
    display = ":%d" % (port % 30000 + 100)
    proc = subprocess.Popen(["Xvnc", display, "-rfbport", str(port), "-localhost", "-SecurityTypes", "None",
                             "-geometry", "320x240", "-depth", "24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % COLOUR],
                                        env=dict(os.environ, DISPLAY=display),
                                        stderr=subprocess.DEVNULL).returncode == 0, what="Xvnc")
        yield port
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.fixture
def chromium(tmp_path):
    exe = shutil.which("chromium")
    if not exe:
        pytest.fail("chromium is needed (./dev deps installs it)")
    args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + str(tmp_path / "chromium"), "--remote-debugging-port=0",
            "--window-size=320,240", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port, lines = None, []
    deadline = time.time() + 30
    while time.time() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        lines.append(line)
        if "DevTools listening on ws://" in line:
            port = int(line.split("ws://127.0.0.1:")[1].split("/")[0])
            break
    if port is None:
        proc.kill()
        pytest.skip("Chromium cannot start here: " + "".join(lines[-5:]).strip())
    threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
    try:
        yield port
    finally:
        proc.kill()
        proc.wait(10)


class DevTools:
    def __init__(self, ws):
        self.ws, self.next = ws, 0

    async def call(self, method, **params):
        self.next += 1
        await self.ws.send(json.dumps({"id": self.next, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if msg.get("id") == self.next:
                assert "error" not in msg, msg
                return msg["result"]

    async def evaluate(self, expr):
        return (await self.call("Runtime.evaluate", expression=expr, returnByValue=True))["result"].get("value")


def test_console_in_the_browser_shows_the_screen(jorv_factory, mariadb, xvnc, chromium):
    env = ConsoleEnv.make(jorv_factory, mariadb)
    env.sim.update_state({"vnc_console_port": xvnc})
    front = Front(env.srv.port, env.cookie())
    try:
        assert env.start(VM1).status_code == 200
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % chromium, timeout=10) as r:
            page = next(t for t in json.load(r) if t["type"] == "page")

        async def browse():
            async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
                dt = DevTools(ws)
                path = "/ws/resource_groups/%d/instances/%d/vnc" % (RG1, VM1)
                await dt.call("Page.navigate", url="http://127.0.0.1:%d/?path=%s" % (front.port, path))
                deadline = time.time() + 30
                while await dt.evaluate("document.title") != "connected":
                    assert time.time() < deadline, "noVNC did not connect: %s" % await dt.evaluate("document.title")
                    await asyncio.sleep(0.2)
                # Look until the framebuffer has been drawn in the known colour.
                while True:
                    shot = await dt.call("Page.captureScreenshot", format="png")
                    w, h, rows = png_pixels(base64.b64decode(shot["data"]))
                    centre = rows[h // 2][w // 2]
                    if all(abs(a - b) <= 8 for a, b in zip(centre, COLOUR)):
                        break
                    assert time.time() < deadline, "the screen shows %s, not %s" % (centre, COLOUR)
                    await asyncio.sleep(0.2)
                # Closing the tab ends the session (the tab may go before it answers).
                await ws.send(json.dumps({"id": 0, "method": "Page.close", "params": {}}))

        asyncio.run(browse())
        wait_for(lambda: env.records(VM1) == [], what="the withdrawal after the tab was closed")
        assert len(env.expose_calls("DELETE")) == 1
    finally:
        front.close()
        env.close()
