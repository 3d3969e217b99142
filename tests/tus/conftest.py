import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "pylib"))

MAX_SIZE = 16 * 1024 * 1024


def _server_bin():
    build = os.environ.get("JORV_BUILD_DIR") or os.path.join(os.path.dirname(HERE), "..", "build", "asan")
    path = os.path.join(build, "lib", "tus", "tus_test_server")
    if not os.path.exists(path):
        pytest.fail("tus_test_server is not built: " + path)
    return path


class TusServer:
    def __init__(self, tmp, max_size=MAX_SIZE, base="/files/", extra=()):
        self.store = os.path.join(tmp, "store")
        self.events_path = os.path.join(tmp, "events.jsonl")
        self.base = base
        self.proc = subprocess.Popen(
            [_server_bin(), "--dir", self.store, "--max-size", str(max_size), "--base", base,
             "--events", self.events_path] + list(extra),
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("tus_test_server did not start: %r" % line)
        self.port = int(line.split()[1])
        self.endpoint = "http://127.0.0.1:%d%s" % (self.port, base)

    def events(self):
        if not os.path.exists(self.events_path):
            return []
        with open(self.events_path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def clear_events(self):
        if os.path.exists(self.events_path):
            os.remove(self.events_path)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = TusServer(str(tmp_path_factory.mktemp("tus")))
    yield s
    s.stop()


@pytest.fixture(scope="module")
def proxied_server(tmp_path_factory):
    """A server behind a proxy on the loopback address, whose forwarded headers it trusts."""
    s = TusServer(str(tmp_path_factory.mktemp("tus-proxied")), extra=["--trusted-proxies", "10.9.9.9,127.0.0.1"])
    yield s
    s.stop()
