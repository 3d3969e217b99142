"""A private three-node MariaDB Galera cluster for tests, and a TCP proxy in front of it.

    cluster = GaleraCluster.start(["127.0.0.11", "127.0.0.12", "127.0.0.13"])
    node = cluster.nodes[0]            # .address, .port; node.sql("SELECT 1") as root over its socket
    node.kill()                        # kill -9
    node.launch(); node.wait_synced()  # starts it again: it rejoins and catches up
    proxy = TcpProxy(node.address, node.port).start()
    proxy.point(other.address, other.port)   # new connections go there; open ones are cut
    cluster.client(proxy)              # what JorvServer takes as db: user, password, env()
    cluster.stop()

Each node runs mariadbd as the mysql user on a loopback address of its own, with its SQL,
group-communication, incremental-transfer and state-transfer ports picked free on that address;
a node that joins gets its data by rsync from a donor. The first node makes the cluster; the
user the server connects with is made there and reaches the others by replication.
"""

import os
import pwd
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

DATABASE = "jorv2"
PROVIDER = "/usr/lib/galera/libgalera_smm.so"


def free_ports_on(address, count):
    """`count` distinct free ports on the address: every socket is held until all are drawn, so
    the kernel cannot hand the same port out twice (a node whose transfer ports were equal could
    not listen on the second)."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.bind((address, 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


class GaleraNode:
    def __init__(self, cluster, index, address):
        self.cluster = cluster
        self.name = "node%d" % (index + 1)
        self.address = address
        self.base = os.path.join(cluster.base, self.name)
        self.datadir = os.path.join(self.base, "data")
        self.tmpdir = os.path.join(self.base, "tmp")
        self.socket = os.path.join(self.base, "mysqld.sock")
        self.log = os.path.join(self.base, "mariadbd.log")
        self.port, self.gcomm_port, self.ist_port, self.sst_port = free_ports_on(address, 4)
        self.proc = None
        os.makedirs(self.datadir)
        os.makedirs(self.tmpdir)

    def launch(self, bootstrap=False):
        peers = ",".join("%s:%d" % (n.address, n.gcomm_port) for n in self.cluster.nodes)
        args = [
            "mariadbd", "--no-defaults", "--user=mysql", "--datadir=" + self.datadir, "--tmpdir=" + self.tmpdir,
            "--socket=" + self.socket, "--bind-address=" + self.address, "--port=%d" % self.port,
            "--pid-file=" + os.path.join(self.base, "mariadbd.pid"), "--skip-name-resolve",
            "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=8M", "--performance-schema=OFF",
            # What Galera needs of every node: row events, InnoDB, interleaved auto-increment locks.
            "--binlog-format=ROW", "--default-storage-engine=InnoDB", "--innodb-autoinc-lock-mode=2",
            "--wsrep-on=ON", "--wsrep-provider=" + PROVIDER, "--wsrep-cluster-name=jorv-test",
            "--wsrep-cluster-address=gcomm://" + ("" if bootstrap else peers),
            "--wsrep-node-name=" + self.name, "--wsrep-node-address=%s:%d" % (self.address, self.gcomm_port),
            "--wsrep-provider-options=gmcast.listen_addr=tcp://%s:%d;ist.recv_addr=%s:%d;gcache.size=64M"
            % (self.address, self.gcomm_port, self.address, self.ist_port),
            "--wsrep-sst-method=rsync", "--wsrep-sst-receive-address=%s:%d" % (self.address, self.sst_port),
        ]
        logf = open(self.log, "ab")
        self.proc = subprocess.Popen(args, stdout=logf, stderr=logf, cwd=self.base)
        logf.close()
        return self

    def wait_synced(self, timeout=120):
        """Until the node is a synced member of the primary component, ready for clients."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended:\n%s" % (self.name, self.tail_log()))
            if os.path.exists(self.socket):
                try:
                    rows = self.sql("SHOW STATUS WHERE Variable_name IN ('wsrep_local_state_comment', 'wsrep_ready')")
                    if dict(map(tuple, rows)) == {"wsrep_local_state_comment": "Synced", "wsrep_ready": "ON"}:
                        return
                except RuntimeError:
                    pass
            time.sleep(0.2)
        raise RuntimeError("%s did not become synced:\n%s" % (self.name, self.tail_log()))

    def sql(self, statements, database=None):
        cmd = ["mariadb", "--no-defaults", "--socket=" + self.socket, "-uroot", "-N", "-B"]
        if database:
            cmd.append(database)
        out = subprocess.run(cmd, input=statements, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("SQL failed on %s: %s\n%s" % (self.name, statements, out.stderr))
        return [line.split("\t") for line in out.stdout.splitlines()]

    def kill(self):
        """kill -9: no shutdown, no goodbye to the other nodes."""
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def tail_log(self, n=40):
        try:
            with open(self.log, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""


class GaleraCluster:
    def __init__(self, base, addresses, user, password):
        self.base = base
        self.user = user
        self.password = password
        self.nodes = []
        for i, a in enumerate(addresses):
            self.nodes.append(GaleraNode(self, i, a))

    @classmethod
    def start(cls, addresses, user="jorv", password="jorv-test-pw"):
        base = tempfile.mkdtemp(prefix="jorv-galera-")
        # mariadbd and its state-transfer scripts run as mysql: the folders are theirs.
        os.chmod(base, 0o755)
        c = cls(base, addresses, user, password)
        mysql = pwd.getpwnam("mysql")
        try:
            for n in c.nodes:
                os.chmod(n.base, 0o755)
                subprocess.run(["chown", "-R", "%d:%d" % (mysql.pw_uid, mysql.pw_gid), n.base], check=True)
            first = c.nodes[0]
            subprocess.run(
                ["mariadb-install-db", "--no-defaults", "--user=mysql", "--datadir=" + first.datadir,
                 "--tmpdir=" + first.tmpdir, "--auth-root-authentication-method=socket", "--skip-test-db"],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            first.launch(bootstrap=True).wait_synced()
            first.sql("CREATE USER '{u}'@'%' IDENTIFIED BY '{p}'; GRANT ALL PRIVILEGES ON *.* TO '{u}'@'%';"
                      "CREATE DATABASE `{d}` CHARACTER SET utf8mb4;".format(u=user, p=password, d=DATABASE))
            # The others join one at a time, each taking a full copy from a synced member.
            for n in c.nodes[1:]:
                n.launch().wait_synced()
        except Exception:
            c.stop()
            raise
        return c

    def size(self, node):
        return int(node.sql("SHOW STATUS LIKE 'wsrep_cluster_size'")[0][1])

    def client(self, proxy):
        """The database as the server sees it: the proxy's port on 127.0.0.1."""
        return _Client(self.user, self.password, proxy.port)

    def stop(self):
        for n in self.nodes:
            n.stop()
        shutil.rmtree(self.base, ignore_errors=True)


class _Client:
    def __init__(self, user, password, port):
        self.user, self.password, self.port = user, password, port

    def env(self):
        return {"MYSQL_TCP_PORT": str(self.port)}


class TcpProxy:
    """Forwards every connection to 127.0.0.1:<port> to the current target, byte for byte."""

    def __init__(self, address, port):
        self.target = (address, port)
        self.lock = threading.Lock()
        self.pairs = set()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.stopped = False

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def point(self, address, port):
        """New connections go to address:port; the ones open now are cut, as a moved virtual
        address would leave them."""
        with self.lock:
            self.target = (address, port)
            pairs = list(self.pairs)
        for p in pairs:
            _close(p)

    def stop(self):
        self.stopped = True
        self.listener.close()
        with self.lock:
            pairs = list(self.pairs)
        for p in pairs:
            _close(p)

    def _accept(self):
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                target = self.target
            try:
                upstream = socket.create_connection(target, timeout=5)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            pair = (client, upstream)
            with self.lock:
                self.pairs.add(pair)
            threading.Thread(target=self._pump, args=(pair,), daemon=True).start()

    def _pump(self, pair):
        client, upstream = pair
        other = {client: upstream, upstream: client}
        try:
            while True:
                readable, _, _ = select.select([client, upstream], [], [])
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    other[s].sendall(data)
        except (OSError, ValueError):
            return
        finally:
            with self.lock:
                self.pairs.discard(pair)
            _close(pair)


def _close(pair):
    for s in pair:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            s.close()
        except OSError:
            pass
