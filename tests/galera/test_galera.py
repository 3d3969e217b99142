"""The server on a three-node MariaDB Galera cluster, reached through a TCP proxy in front of
the nodes: writes through several routes, the node in use killed with kill -9, the proxy
pointed at another node; every acknowledged write is there, new writes succeed, the periodic
asset sync goes on, and the killed node rejoins with the same rows."""

import os
import sys
import time

import pytest
import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "api"))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

from accounts import ACCOUNTS_CONFIG, QUENLOR, QUENLOR_PASSWORD, make_user, wait_admin  # noqa: E402
from galera import DATABASE, GaleraCluster, TcpProxy  # noqa: E402
from jorv import JorvServer  # noqa: E402
from quenlor import QuenlorSim  # noqa: E402
from quenlor.routes.announce import announce  # noqa: E402
from templates_helpers import ARCHIVE_BASE, template_archive, tus_upload  # noqa: E402

JORV_API_BIN = os.environ.get("JORV_API_BIN", os.path.join(HERE, "..", "..", "build", "asan", "jorv_api", "jorv_api"))
ADDRESSES = ["127.0.0.11", "127.0.0.12", "127.0.0.13"]
SIM_USER, SIM_PASSWORD = "admin", "sim-password-1"

# The rows every node must hold alike at the end: what the routes and the sync wrote.
CHECKED = {
    "users": "username",
    "clusters": "name, port, pending_approval",
    "nodes": "cluster_id, quenlor_id",
    "recipe_templates": "name, prefix",
    "recipe_template_files": "template_id, path",
    "recipe_template_permissions": "template_id, role, `read`",
}


def rows(node, table):
    # A causal read: the node first applies every write the cluster has committed.
    return node.sql("SET SESSION wsrep_sync_wait = 1; SELECT id, %s FROM `%s` WHERE deleted_at IS NULL ORDER BY id"
                    % (CHECKED[table], table), DATABASE)


def eventually(fn, what, timeout=60):
    deadline = time.time() + timeout
    while True:
        got = fn()
        if got:
            return got
        assert time.time() < deadline, what
        time.sleep(0.2)


def write_scripts(home):
    d = os.path.join(home, "scripts")
    os.makedirs(d, exist_ok=True)
    for name in ("expose_cluster.sh", "secure_expose_cluster.sh", "revoke_expose_cluster.sh"):
        p = os.path.join(d, name)
        with open(p, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(p, 0o755)


@pytest.fixture
def cluster():
    c = GaleraCluster.start(ADDRESSES)
    yield c
    c.stop()


@pytest.fixture
def sim():
    s = QuenlorSim(username=SIM_USER, password=SIM_PASSWORD).start()
    yield s
    s.stop()


def upload(admin, name):
    data = template_archive(name, {"ansible/site.yml": b"- hosts: all\n", "files/a.txt": b"a\n"})
    _, r = tus_upload(admin, ARCHIVE_BASE, data, {"name": name + ".tar.gz", "recipe_name": name})
    assert r.status_code == 204, r.text
    t = next(t for t in admin.get("/api/recipes/templates").json() if t["name"] == name)
    return t["id"]


def test_the_server_survives_the_loss_of_its_database_node(cluster, sim, tmp_path):
    first, second, third = cluster.nodes
    proxy = TcpProxy(first.address, first.port).start()
    # The controller's port is the whole cluster range, so that the announced cluster is the
    # simulator, and the asset sync that runs every second mirrors its nodes.
    srv = JorvServer(JORV_API_BIN, str(tmp_path), db=cluster.client(proxy), config=dict(
        ACCOUNTS_CONFIG, controller_username=SIM_USER, controller_password=SIM_PASSWORD,
        min_cluster_port=sim.port, max_cluster_port=sim.port + 1, cluster_web_conf_template_file="tmpl.conf",
        clusters_sync_period_seconds=1, recipe_url="http://127.0.0.1:9/LATEST"))
    write_scripts(srv.home)
    try:
        srv.start()
        admin = wait_admin(srv, timeout=60)

        # Writes through the routes, each acknowledged.
        users = [make_user(srv, admin, "user%d" % i)[0] for i in range(3)]
        status, announced = announce(sim, srv.url(""), QUENLOR, QUENLOR_PASSWORD)
        assert status == 200, announced
        cid = announced["id"]
        r = admin.patch("/api/clusters", json={"cluster_ids": [cid], "accepted": True})
        assert r.status_code == 204, r.text
        templates = [upload(admin, "app%d" % i) for i in range(2)]
        eventually(lambda: rows(first, "nodes"), "the sync mirrored no node")
        # Galera hands each node its own auto-increment offset and step: IDs are not consecutive.
        assert [users[1] - users[0], users[2] - users[1]] == [3, 3], users
        before = {t: rows(first, t) for t in CHECKED}
        acknowledged = {"users": users, "clusters": [cid], "recipe_templates": templates}

        first.kill()
        proxy.point(second.address, second.port)
        # The two others notice the loss within seconds, and go on as the primary component.
        eventually(lambda: cluster.size(second) == 2, "node 1 stays a member")

        # Every acknowledged write is there, on the node now in use and through the server.
        for table, ids in acknowledged.items():
            held = [int(r[0]) for r in rows(second, table)]
            assert set(ids) <= set(held), (table, ids, held)
        for table in CHECKED:
            assert rows(second, table)[:len(before[table])] == before[table], table
        listed = eventually(lambda: _ok(admin.get("/api/users")), "the users are not listed again")
        assert {u["id"] for u in listed.json()} >= set(users)
        got = admin.get("/api/recipes/templates/%d" % templates[0])
        assert got.status_code == 200 and got.json()["name"] == "app0", got.text

        # New writes succeed.
        later = make_user(srv, admin, "later")[0]
        templates.append(upload(admin, "after"))

        # The scheduler goes on: a node the controller gains is mirrored on the second node.
        with sim.lock:
            extra = dict(sim.state["nodes"][0], id="node-2", mac_address="02:00:00:00:00:02", type="secondary")
            sim.state["nodes"].append(extra)
        eventually(lambda: [r for r in rows(second, "nodes") if r[2] == "node-2"], "node-2 was not mirrored")

        # The killed node comes back, catches up and holds what the others hold.
        first.launch()
        first.wait_synced()
        assert cluster.size(first) == 3
        for table in CHECKED:
            assert rows(first, table) == rows(second, table) == rows(third, table), table
        assert later in [int(r[0]) for r in rows(first, "users")]
        assert set(templates) <= {int(r[0]) for r in rows(first, "recipe_templates")}
        assert srv.alive()
    finally:
        srv.stop()
        proxy.stop()


def _ok(r):
    return r if r.status_code == 200 else None
