"""What the console suites share: a server whose cluster is a simulated controller, the rows of
two resource groups and their VMs, and a stand-in for a VM's VNC console.

    env = ConsoleEnv.make(jorv_factory, mariadb, config={...})
    env.admin                   # logged-in administrator (requests session, cookie)
    env.sim                     # the simulated controller (tests/sim/quenlor); its exposures
                                # forward to env.console
    env.console                 # FakeConsole: greets with "RFB 003.008\\n", then echoes
    env.records(instance_id)    # live console rows [(id, port, resource_group_id)]
    env.ws_url(instance_id, rg=None)
"""

import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from quenlor import QuenlorSim  # noqa: E402

SIM_USER, SIM_PASS = "admin", "sim-console-pw"
GREETING = b"RFB 003.008\n"

# Rows every console test starts with: cluster 1 (the simulator), groups 1 and 2 on it,
# VM 1 (controller ID 41) in group 1 and VM 2 (controller ID 42) in group 2.
RG1, RG2 = 1, 2
VM1, VM2 = 1, 2


def hold_port_range(n):
    """n consecutive loopback ports below the ephemeral range (so that no outgoing connection
    takes one), held until the sockets returned are closed: each is bound by this process alone
    and then allows a listener of its own (SO_REUSEADDR on a socket that does not listen), so
    the simulated controller can still listen on a drawn port while another test drawing its
    range in parallel finds these taken. Connections to a held port nothing listens on are
    refused. Returns (first port, sockets)."""
    for _ in range(200):
        base = random.randrange(20000, 32000 - n)
        socks = []
        try:
            for p in range(base, base + n):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            return base, socks
        except OSError:
            for s in socks:
                s.close()
    raise RuntimeError("no free port range")


def serve_connections(listener, serve):
    """Calls serve(connection) in a thread of its own for every connection the listener takes,
    until the listener is closed."""
    def accept():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def splice(a, b):
    """Copies a's bytes to b until a ends, then shuts both down."""
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class FakeConsole:
    """A VNC console stand-in on a loopback port: sends the greeting, then echoes every byte;
    bytes ending in b"QUIT" close the connection. With `ticks`, it also sends b"tick <n>\\n"
    every `ticks` seconds (a moving screen)."""

    def __init__(self, ticks=None):
        self.ticks = ticks
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.closed = 0
        self.lock = threading.Lock()
        serve_connections(self.listener, self._serve)

    def _serve(self, c):
        with self.lock:
            self.connections += 1
        send_lock = threading.Lock()
        done = threading.Event()

        def tick():
            n = 0
            while not done.wait(self.ticks):
                try:
                    with send_lock:
                        c.sendall(b"tick %d\n" % n)
                except OSError:
                    return
                n += 1

        try:
            c.sendall(GREETING)
            if self.ticks:
                threading.Thread(target=tick, daemon=True).start()
            while True:
                data = c.recv(65536)
                if not data or data.endswith(b"QUIT"):
                    break
                with send_lock:
                    c.sendall(data)
        except OSError:
            pass
        done.set()
        c.close()
        with self.lock:
            self.closed += 1

    def close(self):
        self.listener.close()


def wait_for(check, timeout=15, what="condition"):
    deadline = time.time() + timeout
    while True:
        v = check()
        if v:
            return v
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class ConsoleEnv:
    def __init__(self, srv, db, sim, console, admin, port_base, ports, held):
        self.srv, self.db, self.sim, self.console, self.admin = srv, db, sim, console, admin
        self.port_base, self.ports = port_base, ports
        self.held = held  # the range and the port after it (one nothing listens on)

    @classmethod
    def make(cls, jorv_factory, mariadb, config=None, ports=8, ticks=None):
        sim = QuenlorSim(username=SIM_USER, password=SIM_PASS).start()
        console = FakeConsole(ticks=ticks)
        sim.update_state({"vnc_console_port": console.port})
        base, held = hold_port_range(ports + 1)
        cfg = dict(ACCOUNTS_CONFIG)
        cfg.update({"controller_username": SIM_USER, "controller_password": SIM_PASS, "eth_id": "*",
                    "min_vnc_port": base, "max_vnc_port": base + ports,
                    # The rows below are the test's own: the asset sync would pull them away.
                    "clusters_sync_period_seconds": 3600, "clusters_health_status_period_seconds": 3600})
        cfg.update(config or {})
        srv = jorv_factory(config=cfg)
        admin = wait_admin(srv)
        # Whatever the period, the scheduler's start-up run pulls the assets of every cluster it
        # finds once, and would pull the rows below away: they go in once it has read the
        # clusters (none yet), which it does right before its first resource checks.
        wait_for(lambda: "Create health status entry" in srv.log(), timeout=60,
                 what="the scheduler's start-up asset sync")
        env = cls(srv, mariadb, sim, console, admin, base, ports, held)
        env.sql("INSERT INTO clusters (id, created_at, updated_at, name, status, port) "
                "VALUES (1, NOW(), NOW(), 'c1', 'enabled', %d);" % sim.port)
        for rg in (RG1, RG2):
            env.sql("INSERT INTO resource_groups (id, created_at, updated_at, name, cluster_id, quenlor_id) "
                    "VALUES (%d, NOW(), NOW(), 'rg%d', 1, %d);" % (rg, rg, 10 + rg))
        env.add_vm(VM1, RG1)
        env.add_vm(VM2, RG2)
        return env

    def close(self):
        self.sim.stop()
        self.console.close()
        for s in self.held:
            s.close()

    def sql(self, text):
        return self.db.sql(text, "jorv2")

    def add_vm(self, vm, rg):
        self.sql("INSERT INTO instances (id, created_at, updated_at, name, cluster_id, quenlor_id, "
                 "resource_group_id, uuid) VALUES (%d, NOW(), NOW(), 'vm%d', 1, %d, %d, 'uuid-%d');"
                 % (vm, vm, 40 + vm, rg, vm))

    def add_record(self, vm, rg, port):
        self.sql("INSERT INTO instance_vncs (created_at, updated_at, resource_group_id, instance_id, port) "
                 "VALUES (NOW(), NOW(), %d, %d, %d);" % (rg, vm, port))

    def records(self, vm):
        rows = self.sql("SELECT id, port, resource_group_id FROM instance_vncs "
                        "WHERE instance_id=%d AND deleted_at IS NULL ORDER BY id;" % vm)
        return [tuple(int(x) for x in r) for r in rows]

    def start(self, vm, rg=None, body=None, session=None):
        s = session or self.admin
        path = "/api/instances/%d/vnc" % vm if rg is None else \
            "/api/resource_groups/%d/instances/%d/vnc" % (rg, vm)
        return s.post(path, json=body) if body is not None else s.post(path)

    def stop(self, vm, rg=None, session=None):
        s = session or self.admin
        path = "/api/instances/%d/vnc" % vm if rg is None else \
            "/api/resource_groups/%d/instances/%d/vnc" % (rg, vm)
        return s.delete(path)

    def cookie(self, session=None):
        s = session or self.admin
        return "jorv2_session=" + s.cookies.get("jorv2_session")

    def ws_url(self, vm, rg=None):
        path = "/ws/instances/%d/vnc" % vm if rg is None else \
            "/ws/resource_groups/%d/instances/%d/vnc" % (rg, vm)
        return "ws://127.0.0.1:%d%s" % (self.srv.port, path)

    def expose_calls(self, method):
        return self.sim.get_calls(method=method, path="api/instances/{id}/vnc/expose")
