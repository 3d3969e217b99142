"""A Docker Engine stand-in on a unix socket that misbehaves in its answers, for the server's
bounds on what the engine sends. It answers /_ping as an engine does and every other call in
the chosen way:

- "endless": a chunked answer that never ends;
- "huge":    a declared Content-Length of `size` bytes (default 1.5 GB), written until the
             client hangs up.

    with MisbehavingEngine(path, "endless") as eng:
        eng.host     # "unix://<path>", for docker_host
        eng.calls    # the paths asked for, in order
"""

import http.server
import os
import socketserver
import threading

CHUNK = 64 << 10


class _Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        eng = self.server.engine
        with eng.lock:
            eng.calls.append(self.path)
        if self.path == "/_ping":
            self.send_response(200)
            self.send_header("Api-Version", "1.41")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"OK")
            return
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        try:
            if eng.mode == "huge":
                self.send_header("Content-Length", str(eng.size))
                self.end_headers()
                self.wfile.write(b"[")
                left = eng.size - 1
                pad = b" " * CHUNK
                while left > 0 and not eng.stopping:
                    self.wfile.write(pad[:min(left, CHUNK)])
                    left -= CHUNK
            else:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"1\r\n[\r\n")
                chunk = b"%x\r\n%s\r\n" % (CHUNK, b" " * CHUNK)
                while not eng.stopping:
                    self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_POST = do_DELETE = do_GET


class MisbehavingEngine:
    def __init__(self, path, mode="endless", size=1536 << 20):
        if mode not in ("endless", "huge"):
            raise ValueError(mode)
        self.path, self.mode, self.size = str(path), mode, size
        self.host = "unix://" + self.path
        self.calls = []
        self.lock = threading.Lock()
        self.stopping = False
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.server = _Server(self.path, _Handler)
        self.server.engine = self
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping = True
        self.server.shutdown()
        self.server.server_close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
