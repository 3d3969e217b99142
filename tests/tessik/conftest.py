"""Fixtures of the tessik-client suite.

- `mariadb` (session): a private MariaDB (tests/pylib/mariadb.py) with the service's own database
  and a platform database (`platform_db`: storage_nodes and vdisks tables the configured queries read).
- `certs` (session): a private CA, the upgrade server's certificate for 127.0.0.1 and the client's
  certificate, made with `openssl`.
- `upgrade_server` (function): the simulator of tests/sim/upgrade_server, emptied for each test.
- `corald` (function): a double of corald's PUT /zkNode/<id> that records the calls.
- `tessik` (function): a factory that writes a configuration (mode 0600, copies kept below the
  test's opt/) and starts tessik-client:
      c = tessik(conf={...overrides...}, start=True)
      c.get("/tessikc/messages"), c.put(...), c.wait_status(msg_id, "Downloaded")
  Every started client is stopped at the end of the test.

The binary is TESSIK_CLIENT_BIN (set by ctest), else build/asan/tessik-client/tessik-client.
"""
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "sim", "upgrade_server"))

from mariadb import MariaDB, free_port  # noqa: E402
from server import UpgradeServer  # noqa: E402

TESSIK_BIN = os.environ.get("TESSIK_CLIENT_BIN",
                            os.path.join(ROOT, "build", "asan", "tessik-client", "tessik-client"))
OWN_DB = "tessik"
PLATFORM_DB = "platform"

PLATFORM_SCHEMA = """
CREATE TABLE storage_nodes (members TEXT, ip VARCHAR(64), devices TEXT, node_type VARCHAR(32),
                            zkgroup_id VARCHAR(32));
CREATE TABLE vdisks (type VARCHAR(32), status VARCHAR(32), name VARCHAR(64), real_name VARCHAR(128),
                     vm_attached VARCHAR(64), is_reserved BOOLEAN, size_mb INT, uuid VARCHAR(64),
                     datastore_id VARCHAR(64), members TEXT, percentage INT, vm_meta TEXT, replicas INT,
                     master_nodes TEXT, master_flags TEXT);
CREATE TABLE settings (name VARCHAR(64) PRIMARY KEY, value TEXT);
INSERT INTO settings VALUES ('upgraded', 'no');
"""


def sh(*argv, **kw):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True, **kw)


@pytest.fixture(scope="session")
def mariadb():
    db = MariaDB.start(user="tessik", password="tessik-db-pw")
    try:
        yield db
    finally:
        db.stop()


@pytest.fixture
def platform_db(mariadb):
    mariadb.sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s`;" % (PLATFORM_DB, PLATFORM_DB))
    mariadb.sql(PLATFORM_SCHEMA, database=PLATFORM_DB)
    mariadb.sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s`;" % (OWN_DB, OWN_DB))
    return mariadb


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    p = lambda n: str(d / n)  # noqa: E731
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test-ca",
       "-keyout", p("ca.key"), "-out", p("ca.pem"))
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth"),
                      ("client", "extendedKeyUsage=clientAuth")):
        sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
           "-keyout", p(name + ".key"), "-out", p(name + ".csr"))
        with open(p(name + ".ext"), "w") as f:
            f.write(ext + "\n")
        sh("openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
           "-CAcreateserial", "-days", "2", "-extfile", p(name + ".ext"), "-out", p(name + ".pem"))
    # The client's file: its certificate followed by the CA, the only roots it trusts.
    with open(p("client-bundle.pem"), "w") as out:
        out.write(open(p("client.pem")).read() + open(p("ca.pem")).read())
    # A second CA that signed nothing the server shows.
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other-ca",
       "-keyout", p("other.key"), "-out", p("other.pem"))
    return d


@pytest.fixture(scope="session")
def _sim(certs):
    s = UpgradeServer(str(certs / "server.pem"), str(certs / "server.key"), str(certs / "ca.pem"))
    yield s
    s.stop()


@pytest.fixture
def upgrade_server(_sim):
    _sim.reset()
    return _sim


class CoraldDouble:
    """PUT /zkNode/<id> with the body "reboot": 201 "OK", or the status set in `status[id]`."""

    def __init__(self):
        self.calls = []
        self.status = {}
        double = self

        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_PUT(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode()
                node = self.path[len("/zkNode/"):] if self.path.startswith("/zkNode/") else None
                double.calls.append((node, body, self.headers.get("Connection")))
                code = double.status.get(node, 201) if node else 500
                text = {201: b"OK", 404: b"NOT FOUND", 504: b"TIMEOUT"}.get(code, b"ERROR")
                self.send_response(code)
                self.send_header("Content-Length", str(len(text)))
                if code != 201:
                    self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(text)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def corald():
    c = CoraldDouble()
    yield c
    c.stop()


STAND_INS = {
    # Local service control and the restart command record what they were asked.
    "sudo": '#!/bin/bash\necho "sudo $*" >> "$TESSIK_TEST_LOG"\nexit 0\n',
}


class Client:
    def __init__(self, workdir, conf, env):
        self.workdir = workdir
        self.conf = conf
        self.env = env
        self.proc = None
        self.port = int(env["PORT"] or conf["default_port"])
        self.base = "http://127.0.0.1:%d" % self.port
        self.log_path = os.path.join(workdir, "client.log")

    def start(self, wait=True):
        self._logf = open(self.log_path, "ab")
        self.proc = subprocess.Popen([TESSIK_BIN], env=self.env, stdout=self._logf, stderr=self._logf,
                                     cwd=self.workdir)
        if not wait:
            return self
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("tessik-client ended at start:\n" + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("tessik-client did not come up:\n" + self.log())

    def run_to_end(self, timeout=30):
        """Starts it and waits for it to end; (exit status, output)."""
        out = subprocess.run([TESSIK_BIN], env=self.env, capture_output=True, text=True, timeout=timeout,
                             cwd=self.workdir)
        return out.returncode, out.stdout + out.stderr

    def log(self):
        try:
            return open(self.log_path, errors="replace").read()
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def get(self, path, **kw):
        return requests.get(self.base + path, timeout=90, **kw)

    def put(self, path, **kw):
        return requests.put(self.base + path, timeout=90, **kw)

    def stored(self, msg_id):
        rows = self.db.sql("SELECT read_status, upgrade_status, error_message FROM messages WHERE id=%d" % msg_id,
                           database=OWN_DB)
        return rows[0] if rows else None

    def wait_status(self, msg_id, *statuses, timeout=60):
        deadline = time.time() + timeout
        row = None
        while time.time() < deadline:
            row = self.stored(msg_id)
            if row and row[1] in statuses:
                return row
            time.sleep(0.1)
        raise AssertionError("message %d stayed %r; log:\n%s" % (msg_id, row, self.log()[-4000:]))


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return json.dumps(v)


def write_toml(path, conf):
    with open(path, "w") as f:
        for k, v in conf.items():
            f.write("%s = %s\n" % (k, toml_value(v)))
    os.chmod(path, 0o600)


@pytest.fixture
def tessik(tmp_path, platform_db, certs, _sim):
    mariadb = platform_db
    made = []

    def make(conf=None, drop=(), raw=None, start=True, env=None, path_dirs=()):
        work = tmp_path / ("client%d" % len(made))
        work.mkdir()
        home = work / "home"
        (home / ".ssh").mkdir(parents=True)
        downloads = work / "downloads"
        downloads.mkdir()
        bindir = work / "bin"
        bindir.mkdir()
        for name, text in STAND_INS.items():
            (bindir / name).write_text(text)
            (bindir / name).chmod(0o755)
        mycnf = work / "my.cnf"
        mycnf.write_text("[client]\nuser=%s\npassword=%s\nhost=127.0.0.1\nport=%d\n"
                         % (mariadb.user, mariadb.password, mariadb.port))
        mycnf.chmod(0o600)
        port = free_port()
        c = {
            "update_period": 60,
            "db_type": "mysql",
            "db_name": OWN_DB,
            "db_user": mariadb.user,
            "db_password": mariadb.password,
            "db_host": "127.0.0.1",
            "db_port": str(mariadb.port),
            "mysql_conf_path": str(mycnf),
            "platform_db_name": PLATFORM_DB,
            "platform_db_connection_string": "%s:%s@tcp(127.0.0.1:%d)/%s"
                                             % (mariadb.user, mariadb.password, mariadb.port, PLATFORM_DB),
            "sqlquery_get_secondary_nodes": "SELECT members, ip, devices, node_type, zkgroup_id FROM storage_nodes",
            "sqlquery_get_vdisks": "SELECT * FROM vdisks",
            "download_path": str(downloads) + "/",
            "backup_path": "/backup/",
            "upgrade_path": str(tmp_path / "opt") + "/",
            "tessik_server_username": _sim.username,
            "tessik_server_password": _sim.password,
            "tessik_server_url": _sim.url,
            "tessik_server_login_route": _sim.login_route,
            "tessik_server_self_signed_cert": True,
            "check_for_update_freq": 60,
            "certificate": str(certs / "client-bundle.pem"),
            "private_key": str(certs / "client.key"),
            "platform_user": "unused",
            "platform_password": "unused",
            "platform_url": "http://127.0.0.1:1/",
            "platform_login_route": "unused",
            "corald_url": "http://127.0.0.1:1",
            "default_timeout": 5,
            "default_storage_port": 22,
            "build_info": str(work / "build_info"),
            "messages_platform": ["plat-a"],
            "check_messages_interval": 1,
            "default_port": str(port),
            "restart_service": "echo restarted >> %s" % (work / "restarts"),
            "version_file_path": str(work / "version"),
        }
        c.update(conf or {})
        for k in drop:
            c.pop(k, None)
        conf_path = work / "tessik.conf"
        if raw is not None:
            conf_path.write_text(raw)
            conf_path.chmod(0o600)
        else:
            write_toml(str(conf_path), c)
        e = dict(os.environ)
        e.update({"TESSIK_CONF": str(conf_path), "PORT": str(port), "HOME": str(home),
                  "TESSIK_TEST_LOG": str(work / "commands.log"),
                  "PATH": ":".join([str(bindir), *path_dirs, os.environ.get("PATH", "/usr/bin:/bin")])})
        e.update(env or {})
        cl = Client(str(work), c, e)
        cl.db = mariadb
        cl.home = home
        cl.downloads = downloads
        made.append(cl)
        if start:
            cl.start()
        return cl

    yield make
    for cl in made:
        cl.stop()
