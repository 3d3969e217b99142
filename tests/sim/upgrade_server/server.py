"""A simulator of the upgrade server, written from its protocol:

- POST <login route> with {"username", "password"} answers {"username", "token", "jwt"} for the
  account it knows, else 401 {"error": ...};
- GET tessik/messages/by_platform/<platform>/<version> answers {"msgs": [...]} (bearer token
  required, else 401);
- GET tessik/plinth/<id> answers {"plinths": [...], "elements": [...], "actions": [...]} (bearer
  token required).

It serves HTTPS and requires a client certificate signed by the CA it is given. A second, plain
HTTP server serves the package archives (a plain GET, no login, as the client fetches them).

    sim = UpgradeServer(cert, key, ca)          # starts both servers on 127.0.0.1
    sim.url                                     # "https://127.0.0.1:<port>/"
    sim.messages[("plat-a", "1.0.0")] = [msg, ...]
    sim.packages[7] = {"plinths": [...], "elements": [...], "actions": [...]}
    sim.files["pkg.tar.gz"] = b"..."            # served at sim.archive_url("pkg.tar.gz")
    sim.truncate.add("pkg.tar.gz")              # send a shorter body than announced
    sim.delay["pkg.tar.gz"] = threading.Event() # hold the answer until the event is set
    sim.requests                                # (method, path, headers) of every HTTPS call
    sim.stop()
"""
import json
import ssl
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Api(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _send(self, status, obj=None, raw=None):
        body = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _authorized(self):
        auth = self.headers.get("Authorization", "")
        return auth.startswith("Bearer ") and auth[7:] in self.server.sim.tokens

    def do_POST(self):
        sim = self.server.sim
        body = self._body()
        sim.record("POST", self.path, self.headers, body)
        if self.path != "/" + sim.login_route.lstrip("/"):
            return self._send(404, {"error": "not found"})
        if sim.login_status != 200:
            return self._send(sim.login_status, {"error": "login refused"})
        try:
            cred = json.loads(body)
        except ValueError:
            return self._send(400, {"error": "bad body"})
        if cred.get("username") != sim.username or cred.get("password") != sim.password:
            return self._send(401, {"error": "wrong credentials"})
        token = uuid.uuid4().hex
        sim.tokens.add(token)
        # The token under "jwt" only, when told so: the client takes "token", else "jwt".
        if sim.token_as_jwt:
            return self._send(200, {"username": sim.username, "token": "", "jwt": token})
        return self._send(200, {"username": sim.username, "token": token, "jwt": ""})

    def do_GET(self):
        sim = self.server.sim
        sim.record("GET", self.path, self.headers, b"")
        if not self._authorized():
            return self._send(401, {"error": "unauthorized"})
        parts = self.path.strip("/").split("/")
        if len(parts) == 5 and parts[:3] == ["tessik", "messages", "by_platform"]:
            msgs = sim.messages.get((parts[3], parts[4]), [])
            return self._send(200, {"msgs": msgs})
        if len(parts) == 4 and parts[:3] == ["tessik", "messages", "by_platform"]:
            # an empty version leaves an empty last segment
            msgs = sim.messages.get((parts[3], ""), [])
            return self._send(200, {"msgs": msgs})
        if len(parts) == 3 and parts[:2] == ["tessik", "plinth"]:
            if sim.package_status != 200:
                return self._send(sim.package_status, raw=b"<html>server error</html>")
            pkg = sim.packages.get(int(parts[2]), {"plinths": [], "elements": [], "actions": []})
            return self._send(200, pkg)
        return self._send(404, {"error": "not found"})


class _Files(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        sim = self.server.sim
        name = self.path.lstrip("/")
        sim.archive_gets.append(name)
        data = sim.files.get(name)
        if name in sim.delay:
            sim.delay[name].wait(30)
        if data is None:
            page = b"<html>404 page not found</html>"
            self.send_response(404)
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if name in sim.truncate:
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(data)


class UpgradeServer:
    def __init__(self, cert, key, ca, username="tessik-user", password='pa"ss\\word',
                 login_route="tessik/login"):
        self.username = username
        self.password = password
        self.login_route = login_route
        self.login_status = 200
        self.package_status = 200
        self.token_as_jwt = False
        self.tokens = set()
        self.messages = {}
        self.packages = {}
        self.files = {}
        self.truncate = set()
        self.delay = {}  # archive name -> threading.Event the answer waits for
        self.requests = []
        self.archive_gets = []
        self._lock = threading.Lock()

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.load_verify_locations(ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.https = ThreadingHTTPServer(("127.0.0.1", 0), _Api)
        self.https.socket = ctx.wrap_socket(self.https.socket, server_side=True)
        self.https.sim = self
        self.https.daemon_threads = True
        self.plain = ThreadingHTTPServer(("127.0.0.1", 0), _Files)
        self.plain.sim = self
        self.plain.daemon_threads = True
        self._threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (self.https, self.plain)]
        for t in self._threads:
            t.start()

    @property
    def url(self):
        return "https://127.0.0.1:%d/" % self.https.server_address[1]

    def archive_url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.plain.server_address[1], name)

    def record(self, method, path, headers, body):
        with self._lock:
            self.requests.append((method, path, dict(headers), body))

    def calls(self, method=None, prefix=""):
        with self._lock:
            return [r for r in self.requests if (method is None or r[0] == method) and r[1].startswith(prefix)]

    def reset(self):
        self.login_status = 200
        self.package_status = 200
        self.token_as_jwt = False
        self.messages.clear()
        self.packages.clear()
        self.files.clear()
        self.truncate.clear()
        for ev in self.delay.values():
            ev.set()
        self.delay.clear()
        with self._lock:
            self.requests.clear()
        self.archive_gets.clear()

    def stop(self):
        for s in (self.https, self.plain):
            s.shutdown()
            s.server_close()
