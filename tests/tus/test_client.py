"""The npm tus-js-client, as a user's client, against the upload server."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import threading

import pytest
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1024 * 1024


def run_client(**opts):
    if not os.path.isdir(os.path.join(os.path.dirname(HERE), "node_modules", "tus-js-client")):
        pytest.fail("tests/node_modules lacks tus-js-client: run ./dev deps")
    node = shutil.which("node") or "/usr/bin/node"
    p = subprocess.run([node, os.path.join(HERE, "tus_client.js"), json.dumps(opts)],
                       capture_output=True, text=True, timeout=120, cwd=HERE)
    events = [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]
    return p.returncode, events, p.stderr


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "big.bin"
    path.write_bytes(os.urandom(6 * MiB + 12345))
    return str(path)


class CuttingProxy:
    """A TCP proxy in front of the server that breaks the connection once, in the middle of a
    request body, after `cut_after` bytes went from the client to the server."""

    def __init__(self, port, cut_after):
        self.target = ("127.0.0.1", port)
        self.cut_after = cut_after
        self.sent = 0
        self.cut = False
        self.heads_after_cut = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            s = socket.create_connection(self.target)
            threading.Thread(target=self._pump, args=(c, s, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(s, c, False), daemon=True).start()

    def _pump(self, src, dst, upstream):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if upstream:
                    with self.lock:
                        if self.cut and data.startswith(b"HEAD "):
                            self.heads_after_cut += 1
                        self.sent += len(data)
                        cut_now = not self.cut and self.sent >= self.cut_after
                        if cut_now:
                            self.cut = True
                    if cut_now:
                        break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closing = True
        self.sock.close()


def upload_id(url):
    return url.rstrip("/").rsplit("/", 1)[1]


def test_chunked_upload_reaches_the_store_and_the_hooks(server, source):
    server.clear_events()
    rc, events, err = run_client(endpoint=server.endpoint, file=source, chunkSize=MiB,
                                 metadata={"name": "big.bin", "recipe_name": "App"},
                                 headers={"X-Test-Header": "yes"})
    assert rc == 0, (events, err)
    done = events[-1]
    assert done["event"] == "success"
    assert len([e for e in events if e["event"] == "chunk"]) == 7
    data = os.path.join(server.store, upload_id(done["url"]))
    assert digest(data) == digest(source)

    hooks = server.events()
    assert [h["hook"] for h in hooks] == ["pre-create", "pre-finish"]
    create, finish = hooks
    assert create["upload"]["MetaData"] == {"name": "big.bin", "recipe_name": "App"}
    assert create["upload"]["Size"] == os.path.getsize(source)
    assert ["x-test-header", "yes"] in [[k.lower(), v] for k, v in create["headers"]]
    assert finish["upload"]["ID"] == upload_id(done["url"])
    assert finish["upload"]["Offset"] == os.path.getsize(source)
    assert finish["method"] == "PATCH"


def test_an_interrupted_chunk_is_resumed(server, source):
    proxy = CuttingProxy(server.port, cut_after=int(2.5 * MiB))
    try:
        server.clear_events()
        rc, events, err = run_client(endpoint="http://127.0.0.1:%d/files/" % proxy.port, file=source,
                                     chunkSize=MiB, metadata={"name": "big.bin"})
    finally:
        proxy.close()
    assert rc == 0, (events, err)
    assert proxy.cut
    assert any(e["event"] == "retry" for e in events)
    assert proxy.heads_after_cut >= 1  # the client asked where to go on
    done = events[-1]
    assert done["event"] == "success"
    assert digest(os.path.join(server.store, upload_id(done["url"]))) == digest(source)
    assert [h["hook"] for h in server.events()].count("pre-finish") == 1


def test_the_client_terminates_an_upload(server, source):
    rc, events, err = run_client(endpoint=server.endpoint, file=source, chunkSize=MiB, mode="terminate")
    assert rc == 0, (events, err)
    term = [e for e in events if e["event"] == "terminated"]
    assert len(term) == 1
    uid = upload_id(term[0]["url"])
    assert not os.path.exists(os.path.join(server.store, uid))
    assert not os.path.exists(os.path.join(server.store, uid + ".info"))
    assert requests.head(term[0]["url"], headers={"Tus-Resumable": "1.0.0"}, timeout=10).status_code == 404


def test_an_upload_over_the_limit_is_refused(tmp_path, source):
    from conftest import TusServer
    small = TusServer(str(tmp_path / "small"), max_size=MiB)
    try:
        rc, events, err = run_client(endpoint=small.endpoint, file=source, chunkSize=MiB, retryDelays=[])
    finally:
        small.stop()
    assert rc == 1
    assert events[-1]["event"] == "error"
    assert "413" in events[-1]["message"]
    assert small.events() == []  # refused before the hook was asked
