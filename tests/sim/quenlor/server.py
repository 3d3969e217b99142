"""A simulated cluster controller: the HTTP/JSON API that the management server drives.

One `QuenlorSim` serves one controller on a loopback port. It keeps login sessions (POST
api/login sets a cookie, every other api/ call without a valid one gets 401), records every call
with its "Request_id" header, keeps a state dictionary that route handlers read and change, and
can be told to misbehave (see `Fault`). The control API under /_sim/ lets a test in another
process do all of that over HTTP; `SimClient` wraps it.

Routes live in the modules of the routes/ package; see README.md.
"""

import copy
import importlib
import json
import pkgutil
import re
import secrets
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SESSION_COOKIE = "quenlor_session"

# ---------------------------------------------------------------------------------------------
# Route table


class Route:
    def __init__(self, method, template, handler, public=False):
        self.method = method
        self.template = template
        self.handler = handler
        self.public = public
        parts = []
        for seg in template.split("/"):
            m = re.fullmatch(r"\{(\w+)\}", seg)
            parts.append("(?P<%s>[^/]+)" % m.group(1) if m else re.escape(seg))
        self.regex = re.compile("^" + "/".join(parts) + "$")

    def match(self, path):
        m = self.regex.match(path)
        return m.groupdict() if m else None


_ROUTES = []
_STATE_DEFAULTS = []


def route(method, template, public=False):
    """Decorator: register handler(sim, req) for METHOD and a path like "api/nodes/{id}/cores".

    The handler returns (status, body) where body is a JSON-able value, bytes or str, or None
    for an empty body; or a `Reply`.
    """

    def deco(fn):
        _ROUTES.append(Route(method.upper(), template.strip("/"), fn, public))
        return fn

    return deco


def state_defaults(fn):
    """Decorator: fn() returns a dict merged into the initial state at every reset."""
    _STATE_DEFAULTS.append(fn)
    return fn


class Reply:
    def __init__(self, status, body=None, headers=None):
        self.status = status
        self.body = body
        self.headers = headers or []


def error_body(code, message, errors=None):
    return {"code": code, "message": message, "errors": errors or []}


def _load_routes():
    from . import routes as pkg

    for info in sorted(pkgutil.iter_modules(pkg.__path__), key=lambda i: i.name):
        importlib.import_module(pkg.__name__ + "." + info.name)


# ---------------------------------------------------------------------------------------------
# Faults


class Fault:
    """One planned misbehaviour, consumed when a matching call arrives.

    kind: "refuse_session" (401 and the caller's session is forgotten), "delay" (answer after
    `delay` seconds), "error" (answer `status`, default 422, with `body`, default an error body
    {"code","message","errors"}), "not_json" (answer `status`, default 200, with a body that is
    no JSON), "drop" (read the request, run the handler when `apply` is true, then close the
    connection without an answer), "endless_list" (answer 200 with a chunked JSON list that
    never ends, until the caller hangs up or `size` bytes went out), "deep_nesting" (answer 200
    with `depth` nested lists, "[[[...]]]"), "hold" (the call waits, recorded with status None,
    until `QuenlorSim.release()`, then is answered normally).
    method: "GET", ... or "*"; path: "api/nodes" (no leading slash, no query), a template with
    {var}, or "*". times: how many calls it hits; 0 means every call.
    """

    KINDS = ("refuse_session", "delay", "error", "not_json", "drop", "endless_list", "deep_nesting", "hold")

    def __init__(self, kind, method="*", path="*", times=1, delay=0.0, status=None, body=None,
                 apply=True, size=1 << 34, depth=1000000):
        if kind not in self.KINDS:
            raise ValueError("unknown fault kind %r" % kind)
        self.kind = kind
        self.method = method.upper()
        self.path = path.strip("/") if path != "*" else "*"
        self.times = int(times)
        self.delay = float(delay)
        self.status = status
        self.body = body
        self.apply = bool(apply)
        self.size = int(size)
        self.depth = int(depth)
        self.released = False  # "hold": set by QuenlorSim.release()
        self._route = Route("*", self.path, None) if self.path != "*" else None

    def matches(self, method, path):
        if self.method != "*" and self.method != method:
            return False
        return self._route is None or self._route.match(path) is not None

    def to_dict(self):
        return {"kind": self.kind, "method": self.method, "path": self.path, "times": self.times,
                "delay": self.delay, "status": self.status, "body": self.body,
                "apply": self.apply, "size": self.size, "depth": self.depth}


# ---------------------------------------------------------------------------------------------
# The simulator


class SimRequest:
    """What a route handler gets."""

    def __init__(self, method, path, query, headers, body, params, session):
        self.method = method
        self.path = path
        self.query = query  # dict of lists
        self.headers = headers  # list of (name, value) as sent
        self.body = body  # bytes
        self.params = params  # path variables
        self.session = session  # user name of the session, or None

    def json(self, default=None):
        try:
            return json.loads(self.body.decode("utf-8")) if self.body else default
        except ValueError:
            return default

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class QuenlorSim:
    def __init__(self, port=0, username="admin", password="quenlor-pass", host="127.0.0.1"):
        _load_routes()
        self.username = username
        self.password = password
        self.lock = threading.RLock()
        self.calls = []
        self.faults = []
        self.sessions = {}  # token -> user
        self.holds = []  # the "hold" faults not released yet
        self.holding = threading.Condition()
        self.stopping = False
        self.state = {}
        self.reset()
        sim = self

        class Handler(_Handler):
            simulator = sim

        self.httpd = ThreadingHTTPServer((host, port), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self._thread = None

    # -- lifecycle
    def start(self):
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def serve_forever(self):
        self.httpd.serve_forever()

    def stop(self):
        self.stopping = True
        self.release()
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- control
    def reset(self):
        self.release()
        with self.lock:
            state = {}
            for fn in _STATE_DEFAULTS:
                state.update(copy.deepcopy(fn()))
            self.state = state
            self.calls = []
            self.faults = []
            self.sessions = {}

    def add_fault(self, kind, **kw):
        f = Fault(kind, **kw)
        with self.lock:
            self.faults.append(f)
            if f.kind == "hold":
                self.holds.append(f)
        return f

    def clear_faults(self):
        self.release()
        with self.lock:
            self.faults = []

    def release(self):
        """Answers every call held by a "hold" fault, and ends the holds added so far: a call
        that arrives later is not held by them."""
        with self.lock:
            holds, self.holds = self.holds, []
            self.faults = [f for f in self.faults if f.kind != "hold"]
        with self.holding:
            for f in holds:
                f.released = True
            self.holding.notify_all()

    def _wait_released(self, fault):
        with self.holding:
            while not fault.released and not self.stopping:
                self.holding.wait(0.2)

    def forget_sessions(self):
        with self.lock:
            self.sessions = {}

    def get_calls(self, method=None, path=None):
        with self.lock:
            out = list(self.calls)
        if method:
            out = [c for c in out if c["method"] == method.upper()]
        if path:
            r = Route("*", path.strip("/"), None)
            out = [c for c in out if r.match(c["path"]) is not None]
        return out

    def clear_calls(self):
        with self.lock:
            self.calls = []

    def update_state(self, values):
        with self.lock:
            self.state.update(copy.deepcopy(values))

    # -- used by the handler
    def _take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f.matches(method, path):
                    if f.times > 0:
                        f.times -= 1
                        if f.times == 0:
                            self.faults.remove(f)
                    return f
        return None

    def new_session(self, user):
        token = secrets.token_hex(16)
        with self.lock:
            self.sessions[token] = user
        return token


class _Handler(BaseHTTPRequestHandler):
    # Answers go out at once: with Nagle's algorithm a keep-alive client waits ~40 ms for the
    # delayed acknowledgement of every answer that is written in more than one piece.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"
    simulator = None  # set by the subclass made per simulator

    def log_message(self, fmt, *args):  # keep the test output clean
        pass

    def _dispatch(self):
        sim = self.simulator
        url = urllib.parse.urlsplit(self.path)
        raw_path = url.path
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if raw_path.startswith("/_sim/"):
            return self._control(raw_path[len("/_sim/"):].strip("/"), url.query, body)
        path = raw_path.lstrip("/")
        method = self.command.upper()
        headers = list(self.headers.items())
        cookies = {}
        for k, v in headers:
            if k.lower() == "cookie":
                for part in v.split(";"):
                    if "=" in part:
                        n, val = part.strip().split("=", 1)
                        cookies[n] = val
        with sim.lock:
            session = sim.sessions.get(cookies.get(SESSION_COOKIE, ""))
        call = {
            "seq": len(sim.calls) + 1,
            "time": time.time(),
            "method": method,
            "path": path,
            "query": url.query,
            "headers": headers,
            "request_id": next((v for k, v in headers if k.lower() == "request_id"), None),
            "request_id_header": next((k for k, v in headers if k.lower() == "request_id"), None),
            "cookies": cookies,
            "body": body.decode("utf-8", "replace"),
            "session_ok": session is not None,
            "status": None,
            "client_port": self.client_address[1],  # which connection carried the call
        }
        with sim.lock:
            call["seq"] = len(sim.calls) + 1
            sim.calls.append(call)

        fault = sim._take_fault(method, path)
        if fault is not None and fault.kind == "hold":
            sim._wait_released(fault)
            fault = None
        if fault is not None and fault.kind == "delay":
            time.sleep(fault.delay)
            fault = None
        if fault is not None and fault.kind == "refuse_session":
            with sim.lock:
                sim.sessions.pop(cookies.get(SESSION_COOKIE, ""), None)
            return self._answer(call, Reply(401, error_body(401, "Unauthorized")))

        route, params, allowed = None, None, False
        for r in _ROUTES:
            p = r.match(path)
            if p is None:
                continue
            allowed = True
            if r.method == method:
                route, params = r, p
                break

        def run():
            if route is None:
                if allowed:
                    return Reply(405, error_body(405, "Method not allowed"))
                return Reply(404, error_body(404, "Not found: " + path))
            if not route.public and session is None:
                return Reply(401, error_body(401, "Unauthorized"))
            req = SimRequest(method, path, urllib.parse.parse_qs(url.query), headers, body,
                             params, session)
            res = route.handler(sim, req)
            if isinstance(res, Reply):
                return res
            status, rbody = res
            return Reply(status, rbody)

        if fault is not None and fault.kind == "drop":
            if fault.apply:
                with sim.lock:
                    run()
            call["status"] = "dropped"
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return None
        if fault is not None and fault.kind == "error":
            body = fault.body if fault.body is not None else error_body(
                10000, "simulated failure", [])
            return self._answer(call, Reply(fault.status or 422, body))
        if fault is not None and fault.kind == "not_json":
            if fault.apply and route is not None:
                with sim.lock:
                    run()
            return self._answer(call, Reply(fault.status or 200, b"<html>not json</html>",
                                            [("Content-Type", "text/html")]))
        if fault is not None and fault.kind == "deep_nesting":
            data = b"[" * fault.depth + b"]" * fault.depth
            return self._answer(call, Reply(200, data, [("Content-Type", "application/json")]))
        if fault is not None and fault.kind == "endless_list":
            return self._endless_list(call, fault.size)
        with sim.lock:
            reply = run()
        return self._answer(call, reply)

    def _endless_list(self, call, size):
        call["status"] = 200
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        entry = b'{"id":"n1","name":"node","status":"ACTIVE"},' * 1024
        chunk = b"%x\r\n" % len(entry) + entry + b"\r\n"
        sent = 0
        try:
            self.wfile.write(b"1\r\n[\r\n")
            while sent < size:
                self.wfile.write(chunk)
                sent += len(entry)
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass  # the caller hung up, as it should
        return None

    def _answer(self, call, reply):
        if call is not None:
            call["status"] = reply.status
        body = reply.body
        ctype = "application/json"
        if body is None:
            data = b""
        elif isinstance(body, bytes):
            data = body
            ctype = "application/octet-stream"
        elif isinstance(body, str):
            data = body.encode("utf-8")
            ctype = "text/plain"
        else:
            data = json.dumps(body).encode("utf-8")
        self.send_response(reply.status)
        names = {k.lower() for k, _ in reply.headers}
        if "content-type" not in names and data:
            self.send_header("Content-Type", ctype)
        for k, v in reply.headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        return None

    def _control(self, what, query, body):
        sim = self.simulator
        method = self.command.upper()
        try:
            payload = json.loads(body.decode("utf-8")) if body else {}
        except ValueError:
            return self._answer(None, Reply(400, {"error": "body is no JSON"}))
        q = urllib.parse.parse_qs(query)
        try:
            if what == "reset" and method == "POST":
                sim.reset()
                return self._answer(None, Reply(204))
            if what == "calls" and method == "GET":
                calls = sim.get_calls(q.get("method", [None])[0], q.get("path", [None])[0])
                return self._answer(None, Reply(200, calls))
            if what == "calls" and method == "DELETE":
                sim.clear_calls()
                return self._answer(None, Reply(204))
            if what == "faults" and method == "POST":
                kind = payload.pop("kind")
                sim.add_fault(kind, **payload)
                return self._answer(None, Reply(201, {"kind": kind}))
            if what == "faults" and method == "GET":
                with sim.lock:
                    return self._answer(None, Reply(200, [f.to_dict() for f in sim.faults]))
            if what == "faults" and method == "DELETE":
                sim.clear_faults()
                return self._answer(None, Reply(204))
            if what == "release" and method == "POST":
                sim.release()
                return self._answer(None, Reply(204))
            if what == "state" and method == "GET":
                with sim.lock:
                    return self._answer(None, Reply(200, sim.state))
            if what == "state" and method in ("PUT", "PATCH"):
                sim.update_state(payload)
                return self._answer(None, Reply(204))
            if what == "sessions" and method == "GET":
                with sim.lock:
                    return self._answer(None, Reply(200, sorted(sim.sessions.values())))
            if what == "sessions" and method == "DELETE":
                sim.forget_sessions()
                return self._answer(None, Reply(204))
        except (KeyError, TypeError, ValueError) as e:
            return self._answer(None, Reply(400, {"error": str(e)}))
        return self._answer(None, Reply(404, {"error": "no control call " + what}))

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _dispatch
