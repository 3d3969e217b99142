"""Driving a simulator from a test: over its control API (/_sim/), in this process or another."""

import json
import os
import subprocess
import sys
import urllib.request


class SimClient:
    """Control API of a simulator on `port` (no session needed)."""

    def __init__(self, port, host="127.0.0.1"):
        self.port = port
        self.base = "http://%s:%d/_sim/" % (host, port)

    def _call(self, method, what, payload=None):
        data = json.dumps(payload).encode() if payload is not None else None
        req = urllib.request.Request(self.base + what, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as res:
            body = res.read()
        return json.loads(body) if body else None

    def reset(self):
        self._call("POST", "reset")

    def calls(self, method=None, path=None):
        q = []
        if method:
            q.append("method=" + method)
        if path:
            q.append("path=" + path)
        return self._call("GET", "calls" + ("?" + "&".join(q) if q else ""))

    def clear_calls(self):
        self._call("DELETE", "calls")

    def fault(self, kind, **kw):
        self._call("POST", "faults", dict(kw, kind=kind))

    def clear_faults(self):
        self._call("DELETE", "faults")

    def release(self):
        """Answers the calls held by "hold" faults."""
        self._call("POST", "release")

    def state(self):
        return self._call("GET", "state")

    def set_state(self, **values):
        self._call("PUT", "state", values)

    def sessions(self):
        return self._call("GET", "sessions")

    def forget_sessions(self):
        self._call("DELETE", "sessions")


def spawn(port=0, username="admin", password="quenlor-pass"):
    """Start a simulator in a process of its own; returns (Popen, SimClient). The caller ends
    the process (proc.terminate(); proc.wait())."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(here))
    proc = subprocess.Popen(
        [sys.executable, "-m", os.path.basename(here), "--port", str(port), "--username",
         username, "--password", password],
        stdout=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline()
    if not line.startswith("PORT "):
        proc.kill()
        proc.wait()
        raise RuntimeError("simulator did not start: %r" % line)
    return proc, SimClient(int(line.split()[1]))
