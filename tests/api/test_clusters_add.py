"""Adding clusters: by an administrator (field rules, key line, key pair, exposure), announced by a
controller (pending approval, drawn tunnel port) and approved in a batch; the host information."""

import http.server
import os
import stat
import sys
import threading
import time

import pytest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
if SIM not in sys.path:
    sys.path.insert(0, SIM)

from quenlor import QuenlorSim  # noqa: E402
from quenlor.routes.announce import announce, key_line  # noqa: E402
from accounts import ACCOUNTS_CONFIG, QUENLOR, QUENLOR_PASSWORD, login, wait_admin


class Metadata:
    """The cloud's instance-metadata service on a loopback port: the public address only."""

    def __init__(self, ip="203.0.113.7"):
        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/latest/meta-data/public-ipv4":
                    body = ip.encode()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                else:
                    self.send_error(404)

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


@pytest.fixture
def metadata():
    m = Metadata()
    yield m
    m.close()


def write_scripts(home, status=0):
    """Exposure scripts that log their name and arguments to scripts/calls.log."""
    d = os.path.join(home, "scripts")
    os.makedirs(d, exist_ok=True)
    for name in ("expose_cluster.sh", "secure_expose_cluster.sh", "revoke_expose_cluster.sh"):
        p = os.path.join(d, name)
        with open(p, "w") as f:
            f.write('#!/bin/sh\necho "$(basename "$0") $*" >> "$(dirname "$0")/calls.log"\nexit %d\n' % status)
        os.chmod(p, 0o755)
    return os.path.join(d, "calls.log")


def wait_file_lines(path, n, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) >= n:
                return lines
        time.sleep(0.05)
    raise AssertionError("%s has fewer than %d lines" % (path, n))


@pytest.fixture
def server(jorv_factory, metadata, request):
    marker = request.node.get_closest_marker("jorv_config")
    cfg = dict(ACCOUNTS_CONFIG, aws_meta_url=metadata.url, cluster_web_conf_template_file="tmpl.conf")
    cfg.update(marker.args[0] if marker else {})
    srv = jorv_factory(config=cfg, start=False)
    srv.calls = write_scripts(srv.home)
    srv.start()
    srv.admin = wait_admin(srv)
    return srv


def authorized_keys(srv):
    p = os.path.join(srv.home, ".ssh", "authorized_keys")
    with open(p) as f:
        return f.read()


def db(mariadb, statement):
    return mariadb.sql(statement, "jorv2")


def alerts(mariadb):
    return db(mariadb, "SELECT title, level, cluster_id FROM alerts ORDER BY id")


def test_admin_add_registers_the_cluster(server, mariadb):
    key = key_line(1, "ctl@site")
    body = {"name": "alpha", "port": 7123, "public_key": key, "ip": "10.0.0.9", "host": "aws",
            "location": {"city": "Graz", "address": "", "zipcode": "", "lat": 47.07, "lng": None}}
    r = server.admin.post("/api/clusters", json=body)
    assert r.status_code == 200, r.text
    c = r.json()
    assert list(c) == ["id", "name", "status", "version", "host", "execution_provider_id", "region",
                       "public_key", "ip", "port", "vm_node_types", "nodes", "allocated_public_ips",
                       "available_public_ips", "quenlor_ip", "primary_mac_address",
                       "general_storage_provider_id", "location", "request_id", "pending_approval"]
    assert (c["name"], c["status"], c["host"], c["port"], c["public_key"]) == \
        ("alpha", "disabled", "orvella", 7123, key)
    assert c["vm_node_types"] is None and c["nodes"] == [] and c["pending_approval"] is False
    assert c["allocated_public_ips"] == [] and c["available_public_ips"] == []
    assert c["location"]["city"] == "Graz" and c["location"]["lat"] == 47.07 and c["location"]["lng"] is None
    assert c["request_id"].startswith("req-")

    assert authorized_keys(server) == key + "\n"
    ssh = os.path.join(server.home, ".ssh")
    name = "id_rsa_recipes_cluster_id_%d" % c["id"]
    for f in (name, name + ".pub"):
        assert stat.S_IMODE(os.stat(os.path.join(ssh, f)).st_mode) == 0o600, f
    rows = db(mariadb, "SELECT ssh_key_pair_name, host, status FROM clusters WHERE id = %d" % c["id"])
    assert rows == [[name, "orvella", "disabled"]]
    # No domain is stored: only the plain exposure runs, and no "Cluster is added" alert follows.
    assert wait_file_lines(server.calls, 1) == ["expose_cluster.sh 7123 8123 tmpl.conf"]
    assert alerts(mariadb) == []

    r = server.admin.get("/api/clusters/%d" % c["id"])
    assert r.status_code == 200 and r.json() == c


def test_admin_add_with_domain_runs_the_secure_exposure(server, mariadb):
    db(mariadb, "INSERT INTO infos (created_at, updated_at, name, value) VALUES (NOW(), NOW(), 'domain', 'jorv.example')")
    r = server.admin.post("/api/clusters", json={"name": "b", "port": 7200, "public_key": key_line(2),
                                                 "ip": "10.0.0.2"})
    assert r.status_code == 200, r.text
    assert wait_file_lines(server.calls, 2) == ["expose_cluster.sh 7200 8200 tmpl.conf",
                                                "secure_expose_cluster.sh 7200 9200 jorv.example tmpl.conf"]
    deadline = time.time() + 30
    while not alerts(mariadb) and time.time() < deadline:
        time.sleep(0.05)
    assert alerts(mariadb) == [["Cluster is added", "Success", str(r.json()["id"])]]


def test_admin_add_refused_with_every_failing_field(server, mariadb):
    db(mariadb, "INSERT INTO clusters (created_at, name, port, status, host) VALUES (NOW(), 'x', 7300, 'disabled', 'orvella')")
    r = server.admin.post("/api/clusters", json={"name": "9lives", "port": 7300, "public_key": "", "ip": "nope",
                                                 "general_storage_provider_id": 77})
    assert r.status_code == 422, r.text
    e = r.json()
    assert (e["code"], e["message"]) == (10100105, "Failed to create cluster due to validation errors.")
    assert [(f["code"], f["field"]) for f in e["errors"]] == [
        (10100101, "name"), (10100158, "Public Key"), (10101111, "general_storage_provider"),
        (10100103, "ip"), (10100108, "port")]
    assert alerts(mariadb) == [["Failed to add cluster", "Failure", "0"]]
    assert not os.path.exists(os.path.join(server.home, ".ssh", "authorized_keys"))
    assert db(mariadb, "SELECT COUNT(*) FROM clusters") == [["1"]]


def test_bad_bodies(server):
    r = server.admin.post("/api/clusters", data="{not json")
    assert r.status_code == 400 and r.json()["code"] == 10100111
    r = server.admin.patch("/api/clusters", json={"cluster_ids": "1"})
    assert r.status_code == 400 and r.json()["code"] == 10100185


def test_announced_cluster_waits_for_approval(server, mariadb):
    q = login(server, QUENLOR, QUENLOR_PASSWORD)
    key = key_line(3, "quenlor@c3")
    r = q.post("/api/clusters", json={"pending_approval": True, "public_key": key + "\n", "name": "ignored",
                                      "port": 1, "host": "aws"})
    assert r.status_code == 200, r.text
    c = r.json()
    assert 7000 <= c["port"] < 8000
    assert (c["name"], c["pending_approval"], c["host"], c["status"]) == \
        ("cluster_%d" % c["port"], True, "orvella", "disabled")
    assert authorized_keys(server) == key + "\n"
    assert wait_file_lines(server.calls, 1) == ["expose_cluster.sh %d %d tmpl.conf" % (c["port"], c["port"] + 1000)]

    ids = lambda q_: [x["id"] for x in server.admin.get("/api/clusters" + q_).json()]
    assert ids("") == [] and ids("?accepted=no") == [] and ids("?accepted=false") == [c["id"]]

    r = server.admin.patch("/api/clusters", json={"cluster_ids": [999, c["id"]], "accepted": True})
    assert r.status_code == 207, r.text
    assert r.json() == [{"id": 999, "status": 404, "error": "Cluster not found"}]
    assert ids("") == [c["id"]] and ids("?accepted=false") == []

    r = server.admin.patch("/api/clusters", json={"cluster_ids": [c["id"], c["id"]], "accepted": False})
    assert r.status_code == 204 and r.content == b""
    assert ids("?accepted=f") == [c["id"]]


def test_controller_announces_itself(server, mariadb):
    with QuenlorSim() as sim:
        status, c = announce(sim, server.url(""), QUENLOR, QUENLOR_PASSWORD)
        assert status == 200, c
        key = sim.state["public_key"]
    assert (c["public_key"], c["ip"], c["pending_approval"]) == (key, "10.0.0.10", True)
    assert authorized_keys(server) == key + "\n"
    rows = db(mariadb, "SELECT name, port, pending_approval FROM clusters")
    assert rows == [["cluster_%d" % c["port"], str(c["port"]), "1"]]


@pytest.mark.parametrize("key", [
    'command="/bin/sh" ' + key_line(4),
    key_line(4) + "\nssh-ed25519 AAAA",
    "ssh-ed25519 bm90IGEga2V5",
    "",
])
def test_announced_key_must_be_one_key_line(server, mariadb, key):
    q = login(server, QUENLOR, QUENLOR_PASSWORD)
    r = q.post("/api/clusters", json={"pending_approval": True, "public_key": key})
    assert r.status_code == 422, r.text
    assert [f["code"] for f in r.json()["errors"]] == [10100194]
    assert not os.path.exists(os.path.join(server.home, ".ssh", "authorized_keys"))
    assert db(mariadb, "SELECT COUNT(*) FROM clusters") == [["0"]]


# Announcements at the same moment never share a port, and a full range ends with an error.
@pytest.mark.jorv_config({"min_cluster_port": 7000, "max_cluster_port": 7002})
def test_concurrent_announcements_in_a_small_range(server, mariadb):
    q = login(server, QUENLOR, QUENLOR_PASSWORD)
    results = [None] * 3

    def announce(i):
        results[i] = q.post("/api/clusters", json={"pending_approval": True, "public_key": key_line(10 + i)})

    threads = [threading.Thread(target=announce, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok = [r.json()["port"] for r in results if r.status_code == 200]
    failed = [r for r in results if r.status_code != 200]
    assert sorted(ok) == [7000, 7001]
    assert len(failed) == 1 and failed[0].status_code == 500 and failed[0].json()["code"] == 10100192
    # The refused announcement leaves no line behind.
    lines = [l for l in authorized_keys(server).splitlines() if l]
    assert len(lines) == 2
    assert db(mariadb, "SELECT COUNT(*) FROM clusters") == [["2"]]


@pytest.mark.jorv_config({"port": 8500})
def test_host_info_draws_a_free_port(server, mariadb):
    values = ",".join("(NOW(), 'c%d', %d)" % (p, p) for p in range(7000, 8000) if p not in (7100, 7500))
    db(mariadb, "INSERT INTO clusters (created_at, name, port) VALUES " + values)
    # 7500 would expose on the server's own port 8500: only 7100 is left.
    for _ in range(5):
        r = server.admin.get("/api/clusters/host_info")
        assert r.status_code == 200, r.text
        assert r.json() == {"ip": "203.0.113.7", "port": 7100}


@pytest.mark.jorv_config({"aws_meta_url": "http://127.0.0.1:9", "eth_id": "no-such-if0"})
def test_host_info_without_a_public_address(server):
    r = server.admin.get("/api/clusters/host_info")
    assert r.status_code == 500
    assert r.json()["code"] == 10100110 and r.json()["message"] == "Could not retrieve public IP."


def test_added_cluster_is_probed_through_its_tunnel_port(jorv_factory, metadata, mariadb):
    with QuenlorSim(username="admin", password="ctl-secret") as sim:
        cfg = dict(ACCOUNTS_CONFIG, aws_meta_url=metadata.url, min_cluster_port=sim.port,
                   max_cluster_port=sim.port + 1, controller_password="ctl-secret",
                   clusters_sync_period_seconds=1)
        srv = jorv_factory(config=cfg, start=False)
        write_scripts(srv.home)
        srv.start()
        admin = wait_admin(srv)
        r = admin.post("/api/clusters", json={"name": "probed", "port": sim.port, "public_key": key_line(20),
                                              "ip": "10.0.0.20"})
        assert r.status_code == 200, r.text
        cid = r.json()["id"]
        deadline = time.time() + 60
        while time.time() < deadline:
            c = admin.get("/api/clusters/%d" % cid).json()
            if c["status"] == "enabled" and c["nodes"]:
                break
            time.sleep(0.2)
        # The simulated controller has one node; the served record carries it once mirrored.
        assert c["status"] == "enabled" and len(c["nodes"]) == 1, c
        assert sim.get_calls(path="api/nodes")
