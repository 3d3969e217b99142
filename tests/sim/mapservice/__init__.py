"""A stand-in for the map service's token API, on a free loopback port, written from what the
management server expects of it. Python standard library only.

    from mapservice import MapServiceSim
    with MapServiceSim(username="acct", secret="sk.secret") as maps:
        url = maps.url + "/tokens/v2/"          # the server's cluster_map_api_url
        maps.calls                              # recorded calls
        maps.refuse(401)                        # the next calls answer 401 until maps.refuse(None)

Routes (the account name and the secret must match, else 401 {"message": "Not Authorized"}):
- POST /tokens/v2/<account>?access_token=<secret> with a JSON object body: makes a token
  {"id": "tk<n>", "token": "pk.<n>.<random>", "note", "scopes", "allowedUrls"} from the body's
  keys and answers it with 200.
- PATCH /tokens/v2/<account>/<id>?access_token=<secret>: replaces the token's keys that the body
  names and answers the token; 404 {"message": "Not Found"} for an unknown ID.
- GET /tokens/v2/<account>?access_token=<secret>: the list of the account's tokens.
Anything else answers 404. Every call is recorded as {"method", "path", "query" (dict of first
values), "headers" (dict, lower-case names), "body" (text)}.
"""

import json
import secrets
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/tokens/v2/"


class MapServiceSim:
    def __init__(self, username="acct", secret="sk.test-secret"):
        self.username = username
        self.secret = secret
        self.tokens = []
        self.calls = []
        self.refusal = None
        self.lock = threading.Lock()
        self._server = None
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def refuse(self, status):
        """Answers every call with this status (None: normal answers again)."""
        with self.lock:
            self.refusal = status

    def add_token(self, token, token_id, **keys):
        with self.lock:
            self.tokens.append(dict({"id": token_id, "token": token}, **keys))

    def start(self):
        sim = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def _answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self):
                url = urllib.parse.urlsplit(self.path)
                query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                with sim.lock:
                    sim.calls.append({"method": self.command, "path": url.path, "query": query,
                                      "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
                    status, answer = sim._route(self.command, url.path, query, body)
                self._answer(status, answer)

            do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = _handle

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _route(self, method, path, query, body):
        if self.refusal:
            return self.refusal, {"message": "refused by the test"}
        if not path.startswith(PREFIX):
            return 404, {"message": "Not Found"}
        parts = path[len(PREFIX):].split("/")
        if parts[0] != self.username or query.get("access_token") != self.secret:
            return 401, {"message": "Not Authorized"}
        try:
            doc = json.loads(body) if body else {}
        except ValueError:
            return 400, {"message": "Invalid JSON"}
        if method == "GET" and len(parts) == 1:
            return 200, self.tokens
        if method == "POST" and len(parts) == 1 and isinstance(doc, dict):
            n = len(self.tokens) + 1
            tok = {"id": "tk%d" % n, "token": "pk.%d.%s" % (n, secrets.token_hex(8)), "note": doc.get("note"),
                   "scopes": doc.get("scopes"), "allowedUrls": doc.get("allowedUrls")}
            self.tokens.append(tok)
            return 200, tok
        if method == "PATCH" and len(parts) == 2 and isinstance(doc, dict):
            for tok in self.tokens:
                if tok["id"] == parts[1]:
                    tok.update({k: v for k, v in doc.items() if k in ("note", "scopes", "allowedUrls")})
                    return 200, tok
            return 404, {"message": "Not Found"}
        return 404, {"message": "Not Found"}
