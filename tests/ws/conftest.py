"""The WebSocket echo server of lib/web (ws_echo_server), started once per test."""

import os
import queue
import subprocess
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("JORV_BUILD_DIR", os.path.join(ROOT, "build", "web"))
BINARY = os.path.join(BUILD, "lib", "web", "ws_echo_server")


class EchoServer:
    def __init__(self):
        self.proc = subprocess.Popen([BINARY], stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        first = self.next_line(30)
        assert first.startswith("port "), first
        self.port = int(first.split()[1])

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def next_line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def url(self, path):
        return "ws://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def echo():
    if not os.path.exists(BINARY):
        pytest.fail("ws_echo_server is not built: " + BINARY)
    srv = EchoServer()
    try:
        yield srv
    finally:
        srv.stop()
