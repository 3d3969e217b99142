"""Driving the simulator from a test over its control API (/_sim/), in this process or another."""

import json
import os
import subprocess
import sys
import urllib.request


class SimClient:
    """The control API of a simulator on `port`."""

    def __init__(self, port, host="127.0.0.1", access_key=None, secret_key=None):
        self.port = port
        self.url = "http://%s:%d" % (host, port)
        self.access_key = access_key
        self.secret_key = secret_key

    def _call(self, method, what, payload=None):
        data = json.dumps(payload).encode() if payload is not None else None
        req = urllib.request.Request(self.url + "/_sim/" + what, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as res:
            body = res.read()
        return json.loads(body) if body else None

    def reset(self):
        self._call("POST", "reset")

    def calls(self, service=None, action=None):
        q = "&".join("%s=%s" % (k, v) for k, v in (("service", service), ("action", action)) if v)
        return self._call("GET", "log" + ("?" + q if q else ""))

    def actions(self, service=None):
        """The actions called, in order."""
        return [c["action"] for c in self.calls(service)]

    def clear_log(self):
        self._call("DELETE", "log")

    def configure(self, **settings):
        self._call("PUT", "settings", settings)

    def fault(self, action, **kw):
        self._call("POST", "faults", dict(kw, action=action))

    def clear_faults(self):
        self._call("DELETE", "faults")

    def release(self):
        """Lets the calls held by faults with `hold` go on."""
        self._call("POST", "release")

    def misbehave(self, action, mode, **kw):
        """Spoils the answers to `action` (the modes of misbehave.py)."""
        self._call("POST", "misbehave", dict(kw, action=action, mode=mode))

    def clear_misbehaviour(self):
        self._call("DELETE", "misbehave")

    def add_image(self, name, **kw):
        return self._call("POST", "images", dict(kw, name=name))

    def preset_addresses(self, private=(), public=(), elastic=()):
        self._call("POST", "addresses", {"private": list(private), "public": list(public),
                                         "elastic": list(elastic)})

    def set_regions(self, regions, disabled=()):
        self._call("PUT", "regions", {"regions": regions, "disabled": list(disabled)})

    def set_quota(self, service, code, value):
        self._call("PUT", "quotas", {"service": service, "code": code, "value": value})

    def create_bucket(self, name, region="us-east-1"):
        self._call("POST", "buckets", {"name": name, "region": region})

    def add_credentials(self, access_key, secret, account="123456789012", user="jorv"):
        self._call("POST", "credentials", {"access_key": access_key, "secret": secret, "account": account,
                                           "user": user})

    def ec2_call(self, action, region="us-east-1", **params):
        """An EC2 action outside the log (see AwsSim.ec2_call); a refusal raises HTTPError 400."""
        return self._call("POST", "ec2", {"action": action, "region": region, "params": params})

    def state(self):
        return self._call("GET", "state")

    def leftovers(self):
        return self._call("GET", "leftovers")


def spawn(port=0, access_key=None, secret=None):
    """Starts a simulator in a process of its own; returns (Popen, SimClient). The caller ends
    it (proc.terminate(); proc.wait())."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(here))
    args = [sys.executable, "-m", os.path.basename(here), "--port", str(port)]
    if access_key:
        args += ["--access-key", access_key, "--secret", secret]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline()
    key = proc.stdout.readline().split()
    if not line.startswith("PORT ") or len(key) != 3:
        proc.kill()
        proc.wait()
        raise RuntimeError("simulator did not start: %r" % line)
    return proc, SimClient(int(line.split()[1]), access_key=key[1], secret_key=key[2])
