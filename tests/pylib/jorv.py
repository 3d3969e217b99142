"""Runs the jorv_api binary for a test.

    srv = JorvServer(binary, workdir, db=mariadb, config={"expiration_cookie": 60})
    srv.start()                      # free port, config file, waits until it accepts
    srv.url("/api/login")            # "http://127.0.0.1:<port>/api/login"
    srv.get("/api/clusters")         # requests.get with a time-out; also post/put/delete/patch/request
    srv.log()                        # everything the server wrote to standard error so far
    srv.log_lines("Completed request")
    srv.restart(config={...})        # stop, then start again (new config keys merged in)
    srv.stop()

The configuration file is written as TOML into the work directory and named by JORV_API_CONF;
the server's working directory is `workdir`, where a `.env` file can be put with
write_env({...}) before start(); set `missing_config = True` to start with no file at all,
or `raw_config` to a text to write the file as it stands. Defaults that keep the server inside the test's own folders
(home_folder and the folders built from it) and the MariaDB credentials are filled in; keys
passed in `config` override them. Set a key to None to leave it out of the file.
The server's RSA key pair (which seals stored secrets) is put at its default place under
home_folder: one pair per test process, made with the openssl tool.
"""

import atexit
import json
import os
import shutil
import tempfile
import signal
import socket
import subprocess
import time

import requests

from mariadb import free_port

_key_pair_dir = None


def rss_kb(pid):
    """The resident memory of process `pid`, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def key_pair_dir():
    """A folder holding one RSA pair as the server reads it: id_rsa_jorv ("RSA PRIVATE KEY")
    and id_rsa_jorv.pub.pem ("RSA PUBLIC KEY"). Made once per process, removed when it ends."""
    global _key_pair_dir
    if _key_pair_dir is None:
        d = tempfile.mkdtemp(prefix="jorv-keys-")
        atexit.register(shutil.rmtree, d, True)
        key = os.path.join(d, "id_rsa_jorv")
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", key, "2048"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-out", key + ".pub.pem"],
                       check=True, capture_output=True)
        _key_pair_dir = d
    return _key_pair_dir


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join("%s = %s" % (json.dumps(k), toml_value(x)) for k, x in v.items()) + "}"
    raise TypeError("no TOML form for %r" % (v,))


def toml_text(config):
    """Top-level keys only, as the server's file has them."""
    return "".join("%s = %s\n" % (k, toml_value(v)) for k, v in config.items() if v is not None)


class _PortTaken(Exception):
    """The server could not bind its port: another process holds it."""


def _listens(pid, port):
    """Whether process `pid` holds a listening TCP socket on `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add("socket:[%s]" % inode)
        except OSError:
            continue
    if not inodes:
        return False
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) in inodes:
                    return True
            except OSError:
                continue
    except OSError:
        return False
    return False


class JorvServer:
    def __init__(self, binary, workdir, db=None, config=None, env=None, raw_config=None):
        self.binary = os.path.abspath(binary)
        self.workdir = workdir
        self.db = db
        self.home = os.path.join(workdir, "home")
        self.conf_path = os.path.join(workdir, "jorv-api.conf")
        self.log_path = os.path.join(workdir, "jorv_api.stderr")
        self.out_path = os.path.join(workdir, "jorv_api.stdout")
        self.config = self.default_config()
        self.config.update(config or {})
        self.raw_config = raw_config  # when set, written to the file as it stands
        self.missing_config = False   # when set, JORV_API_CONF names a file that does not exist
        self.extra_env = dict(env or {})
        self.port = None
        self.proc = None
        os.makedirs(self.home, exist_ok=True)
        ssh = os.path.join(self.home, ".ssh")
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        for name in ("id_rsa_jorv", "id_rsa_jorv.pub.pem"):
            if not os.path.exists(os.path.join(ssh, name)):
                shutil.copy(os.path.join(key_pair_dir(), name), ssh)

    def default_config(self):
        c = {"home_folder": self.home}
        if self.db is not None:
            c["mysql_user"] = self.db.user
            c["mysql_password"] = self.db.password
        return c

    def write_env(self, values):
        """Writes a .env file (KEY=value lines) into the server's working directory."""
        with open(os.path.join(self.workdir, ".env"), "w") as f:
            for k, v in values.items():
                f.write("%s=%s\n" % (k, v))

    def start(self, timeout=60, port=None, wait=True):
        # A port found free can be taken by another test's process before the server binds it:
        # then the server ends at once, and it starts again on another port.
        for attempt in range(5):
            try:
                return self._start(timeout, port, wait)
            except _PortTaken:
                if port is not None or attempt == 4:
                    raise RuntimeError("jorv_api could not bind port %d:\n%s" % (self.port, self.log()[-4000:]))

    def _start(self, timeout, port, wait):
        self.port = port or free_port()
        if self.missing_config:
            if os.path.exists(self.conf_path):
                os.unlink(self.conf_path)
        else:
            with open(self.conf_path, "w") as f:
                f.write(self.raw_config if self.raw_config is not None else toml_text(self.config))
        env = dict(os.environ)
        env.pop("PORT", None)
        env["PORT"] = str(self.port)
        env["JORV_API_CONF"] = self.conf_path
        if self.db is not None:
            env.update(self.db.env())
        env.update(self.extra_env)
        env = {k: v for k, v in env.items() if v is not None}
        self._log_offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        err = open(self.log_path, "ab")
        out = open(self.out_path, "ab")
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=env, stdout=out,
                                     stderr=err, start_new_session=True)
        err.close()
        out.close()
        if wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                if "bind: Address already in use" in self.log():
                    raise _PortTaken()
                raise RuntimeError("jorv_api ended at start (status %s):\n%s"
                                   % (self.proc.returncode, self.log()[-4000:]))
            # Listening on the port is not enough: it must be this server's socket, not one that
            # another process took meanwhile.
            if _listens(self.proc.pid, self.port):
                return
            time.sleep(0.05)
        raise RuntimeError("jorv_api did not listen within %ss:\n%s" % (timeout, self.log()[-4000:]))

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def restart(self, config=None, **kw):
        self.stop()
        if config:
            self.config.update(config)
        return self.start(**kw)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    # ---- the log ----
    def log(self, since_start=True):
        """Standard error of the server (of its latest start unless since_start=False)."""
        try:
            with open(self.log_path, "rb") as f:
                data = f.read()
        except OSError:
            return ""
        if since_start:
            data = data[getattr(self, "_log_offset", 0):]
        return data.decode("utf-8", "replace")

    def log_lines(self, needle=None):
        return [l for l in self.log().splitlines() if needle is None or needle in l]

    def wait_log(self, needle, timeout=10):
        """Waits until a log line holds `needle`; returns the lines that do."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.log_lines(needle)
            if lines:
                return lines
            time.sleep(0.05)
        raise AssertionError("no log line with %r in:\n%s" % (needle, self.log()[-4000:]))

    # ---- HTTP ----
    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def request(self, method, path, **kw):
        kw.setdefault("timeout", 30)
        kw.setdefault("allow_redirects", False)
        return requests.request(method, self.url(path), **kw)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, **kw):
        return self.request("POST", path, **kw)

    def put(self, path, **kw):
        return self.request("PUT", path, **kw)

    def patch(self, path, **kw):
        return self.request("PATCH", path, **kw)

    def delete(self, path, **kw):
        return self.request("DELETE", path, **kw)
