"""A private MariaDB server for tests.

    db = MariaDB.start()          # temporary datadir, free loopback port, own unix socket
    db.port, db.user, db.password # what the server under test connects with
    db.sql("SELECT 1")            # runs SQL as root over the socket, returns rows (lists of str)
    db.reset()                    # drops and recreates the database "jorv2"
    db.stop()                     # kills the server, removes the datadir

The server listens on 127.0.0.1 only. `jorv_api` names no address or port for MySQL, so the
programs under test reach it through the environment: MYSQL_TCP_PORT=db.port (see env()).
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

DATABASE = "jorv2"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _PortTaken(Exception):
    pass


class MariaDB:
    def __init__(self, base, port, user, password):
        self.base = base
        self.datadir = os.path.join(base, "data")
        self.socket = os.path.join(base, "mysqld.sock")
        self.port = port
        self.user = user
        self.password = password
        self.proc = None
        self.log = os.path.join(base, "mariadbd.log")
        self.tmpdir = os.path.join(base, "tmp")

    @classmethod
    def start(cls, user="jorv", password="jorv-test-pw", base=None, port=None):
        """Installs a fresh datadir and starts the server; ready when this returns."""
        own_base = base is None
        base = base or tempfile.mkdtemp(prefix="jorv-mariadb-")
        db = cls(base, port or free_port(), user, password)
        db._own_base = own_base
        db._chosen_port = port is None
        os.makedirs(db.datadir, exist_ok=True)
        os.makedirs(db.tmpdir, exist_ok=True)
        if not os.path.exists(os.path.join(db.datadir, "mysql")):
            # Its own temporary folder: servers installed side by side in a shared /tmp
            # remove each other's temporary tables.
            subprocess.run(
                ["mariadb-install-db", "--no-defaults", "--user=root", "--datadir=" + db.datadir,
                 "--tmpdir=" + db.tmpdir, "--auth-root-authentication-method=socket", "--skip-test-db"],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        for attempt in range(5):
            try:
                db._launch()
                break
            except _PortTaken:
                # The port was free when picked, but another process (a parallel test, an
                # outgoing connection's ephemeral port) took it before the server bound it.
                if not db._chosen_port or attempt == 4:
                    raise RuntimeError("mariadbd could not bind port %d:\n%s"
                                       % (db.port, db.tail_log()))
                db.port = free_port()
        db.sql("CREATE USER IF NOT EXISTS '{u}'@'127.0.0.1' IDENTIFIED BY '{p}';"
               "CREATE USER IF NOT EXISTS '{u}'@'localhost' IDENTIFIED BY '{p}';"
               "GRANT ALL PRIVILEGES ON *.* TO '{u}'@'127.0.0.1';"
               "GRANT ALL PRIVILEGES ON *.* TO '{u}'@'localhost';"
               .format(u=user, p=password))
        db.reset()
        return db

    def _launch(self):
        start_offset = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        logf = open(self.log, "ab")
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", "--user=root", "--datadir=" + self.datadir,
             "--tmpdir=" + self.tmpdir,
             "--socket=" + self.socket, "--bind-address=127.0.0.1", "--port=" + str(self.port),
             "--skip-name-resolve", "--pid-file=" + os.path.join(self.base, "mariadbd.pid"),
             "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=8M",
             "--skip-log-bin", "--performance-schema=OFF"],
            stdout=logf, stderr=logf)
        logf.close()
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                with open(self.log, "rb") as f:
                    f.seek(start_offset)
                    this_run = f.read().decode(errors="replace")
                if "Address already in use" in this_run:
                    self.proc = None
                    raise _PortTaken()
                raise RuntimeError("mariadbd ended at start:\n" + self.tail_log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    pass
                if os.path.exists(self.socket):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("mariadbd did not come up:\n" + self.tail_log())

    def tail_log(self, n=30):
        try:
            with open(self.log, "r", errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""

    def sql(self, statements, database=None):
        """Runs SQL as root through the socket; returns the result rows as lists of texts."""
        cmd = ["mariadb", "--no-defaults", "--socket=" + self.socket, "-uroot", "-N", "-B"]
        if database:
            cmd.append(database)
        out = subprocess.run(cmd, input=statements, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("SQL failed: %s\n%s" % (statements, out.stderr))
        return [line.split("\t") for line in out.stdout.splitlines()]

    def reset(self):
        """Drops the database "jorv2" and makes it anew, empty."""
        self.sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s` CHARACTER SET utf8mb4;"
                 % (DATABASE, DATABASE))

    def env(self):
        """Environment entries that point a MySQL client with no port set at this server."""
        return {"MYSQL_TCP_PORT": str(self.port)}

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if getattr(self, "_own_base", False):
            shutil.rmtree(self.base, ignore_errors=True)
