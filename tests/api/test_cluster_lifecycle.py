"""Factory reset, initialisation, the clusters a single-node cluster can join, the join, and the
status fix-up after a restart: the status a cluster passes through, what reaches the controller,
and the alerts of failures."""

import threading
import time

import pytest

from cluster_ops import alerts, env, node, status, wait_status  # noqa: F401  (env is a fixture)
from storage_env import error, plain


def while_call_runs(env, sim_path, fn):
    """Runs fn while the controller holds the call to sim_path, returning what fn returned and the
    route's answer."""
    env.sim.add_fault("delay", path=sim_path, delay=1.5)
    got = {}
    t = threading.Thread(target=lambda: got.update(answer=fn()))
    t.start()
    deadline = time.time() + 10
    while not env.sim.get_calls(path=sim_path):
        assert time.time() < deadline
        time.sleep(0.02)
    return got, t


@pytest.mark.parametrize("fault,alert", [
    ({"kind": "delay", "delay": 1.0}, None),
    ({"kind": "drop", "apply": False, "times": 0}, "Failed to connect with Quenlor"),
    ({"kind": "error", "status": 409, "body": {"code": 5, "message": "busy", "errors": []}},
     '{"code": 5, "message": "busy", "errors": []}'),
])
def test_factory_reset_ends_enabled(env, fault, alert):
    cid = env.cluster()
    fault = dict(fault)
    env.sim.add_fault(fault.pop("kind"), path="api/factory_reset", **fault)
    r = env.admin.post("/api/clusters/%d/factory_reset" % cid)
    assert r.status_code == 202 and r.text == "null"
    if alert is None:  # the controller is still at it
        assert status(env, cid) == "Deleting Assets"
    wait_status(env, cid, "enabled")
    env.sim.clear_faults()
    want = [] if alert is None else [["Failure", "Failed to factory reset cluster", alert]]
    assert alerts(env, cid) == want
    assert len(env.sim.get_calls(path="api/factory_reset")) >= 1


def test_factory_reset_refusals(env):
    off = env.cluster("off", status="disabled")
    unnamed = env.cluster("")
    for cid, code, want in [(999, 404, (10100165, "Cluster not found.", [])),
                            (unnamed, 404, (10100165, "Cluster not found.", [])),
                            (off, 500, (10100166, "Cluster is not connected.", []))]:
        r = env.admin.post("/api/clusters/%d/factory_reset" % cid)
        assert r.status_code == code and error(r) == want
    r = env.admin.post("/api/clusters/abc/factory_reset")
    assert r.status_code == 400 and error(r)[0] == 10100168
    assert env.sim.get_calls(path="api/factory_reset") == []
    assert status(env, off) == "disabled"


def test_initialize(env):
    cid = env.cluster()
    got, t = while_call_runs(env, "api/initialize_cluster", lambda: env.admin.post(
        "/api/clusters/%d/initialize" % cid, json={"initialization_type": "full", "other": 1}))
    assert status(env, cid) == "Initializing Cluster"
    t.join()
    assert got["answer"].status_code == 204 and got["answer"].text == ""
    assert status(env, cid) == "enabled"
    assert env.sim.state["initializations"] == [{
        "initialization_type": "full", "network_start_ip": "192.168.10.3", "network_end_ip": "192.168.10.253",
        "network_gateway": "192.168.10.1", "network_prefix": "192.168.10.0/24"}]

    # A refusal by the controller is passed on with its field errors, and the cluster is
    # "enabled" again; so after no answer at all.
    refusal = {"code": 3, "message": "bad type", "errors": [{"code": 9, "message": "m", "field": "f", "detail": ""}]}
    env.sim.add_fault("error", path="api/initialize_cluster", status=400, body=refusal)
    r = env.admin.post("/api/clusters/%d/initialize" % cid, json={})
    assert r.status_code == 422 and error(r) == (11000003, "bad type", [9])
    assert status(env, cid) == "enabled"
    env.sim.add_fault("not_json", path="api/initialize_cluster", status=500)
    r = env.admin.post("/api/clusters/%d/initialize" % cid, json={})
    assert r.status_code == 500 and plain(r) == ["Failed to update cluster on the Quenlor API"]
    env.sim.add_fault("drop", path="api/initialize_cluster", times=0, apply=False)
    r = env.admin.post("/api/clusters/%d/initialize" % cid, json={})
    assert r.status_code == 500
    assert status(env, cid) == "enabled"
    env.sim.clear_faults()

    off = env.cluster("off", status="disabled")
    r = env.admin.post("/api/clusters/%d/initialize" % off, json={})
    assert r.status_code == 422 and error(r) == (10100181, "Cluster is not connected.", [])
    r = env.admin.post("/api/clusters/999/initialize", json={})
    assert r.status_code == 404 and error(r) == (10100113, "Cluster not found.", [])
    # The body is read before the ID.
    r = env.admin.post("/api/clusters/x/initialize", data="{")
    assert r.status_code == 400 and error(r)[0] == 10100179
    r = env.admin.post("/api/clusters/x/initialize", json={})
    assert r.status_code == 400 and error(r)[0] == 10100180


def test_migratable_clusters(env):
    joining = env.cluster("single")
    node(env, joining, "own")
    a = env.cluster("a")
    node(env, a, "n-a")
    b = env.cluster("b")
    node(env, b, "n-b", type="secondary")
    c = env.cluster("c", status="disabled")
    node(env, c, "n-c")
    env.sim.update_state({"migratable_clusters": ["n-a", "n-b", "n-c", "n-unknown"]})
    r = env.admin.get("/api/clusters/%d/migratable_clusters" % joining)
    assert r.status_code == 200
    assert [cl["id"] for cl in r.json()] == [a]
    assert r.json()[0]["nodes"][0]["id"] > 0

    env.sim.update_state({"migratable_clusters": []})
    assert env.admin.get("/api/clusters/%d/migratable_clusters" % joining).json() == []

    env.sim.add_fault("drop", path="api/migratable_clusters", times=0, apply=False)
    r = env.admin.get("/api/clusters/%d/migratable_clusters" % joining)
    assert r.status_code == 500
    assert alerts(env, joining) == [["Failure", "Failed to get migratable clusters of cluster: ",
                                     "Failed to get migratable clustersform cluster %d" % joining]]
    env.sim.clear_faults()
    env.sim.update_state({"migratable_clusters": {"not": "a list"}})
    assert env.admin.get("/api/clusters/%d/migratable_clusters" % joining).status_code == 500

    # Two stored nodes: refused before the controller is asked.
    env.sim.clear_calls()
    node(env, joining, "own-2")
    r = env.admin.get("/api/clusters/%d/migratable_clusters" % joining)
    assert r.status_code == 422 and error(r) == (10100190, "Only clusters with single node can be migrated.", [])
    assert env.sim.get_calls(path="api/migratable_clusters") == []


def migrate(env, joining, dest):
    return env.admin.post("/api/clusters/%d/migrate/destination_cluster/%d" % (joining, dest))


def test_migrate(env):
    dest = env.cluster("dest")
    for blade in (1, 2, 4):
        node(env, dest, "d-%d" % blade, blade_id=blade)
    env.insert("networks", cluster_id=dest, is_mgt=True, mac="aa:bb:cc:dd:ee:ff")
    joining = env.cluster("single")
    r = migrate(env, joining, dest)
    assert r.status_code == 204 and r.text == ""
    assert status(env, joining) == "Migrating"
    deadline = time.time() + 10
    while not env.sim.state["migrations"]:
        assert time.time() < deadline
        time.sleep(0.05)
    assert env.sim.state["migrations"] == [{"channel_id": "chan-1", "encryption_key": "sim-key",
                                            "mac": "aa:bb:cc:dd:ee:ff", "blade_id": 3}]
    assert "sim-key" not in env.srv.log()  # the destination's secret is never logged
    assert status(env, dest) == "enabled"

    # A join request the controller refuses leaves "Migration failed" and an alert.
    again = env.cluster("single-2")
    env.sim.add_fault("error", path="api/migrate_cluster", status=400,
                      body={"code": 8, "message": "no", "errors": []})
    assert migrate(env, again, dest).status_code == 204
    wait_status(env, again, "Migration failed")
    [[level, title, desc]] = alerts(env, again)
    assert (level, title) == ("Failure", "Failed to migrate cluster")
    assert desc.startswith(" Quenlor reported error.") and "11000008" in desc


def test_migrate_refusals(env):
    dest = env.cluster("dest")
    env.insert("networks", cluster_id=dest, is_mgt=True, mac="aa:bb:cc:dd:ee:ff")
    no_mgt = env.cluster("no-mgt")
    off = env.cluster("off", status="disabled")
    joining = env.cluster("single")
    other_version = env.cluster("v2")
    env.sql("UPDATE clusters SET version = '2.0' WHERE id = %d" % other_version)
    cases = [
        (joining, 999, 404, 10100172, "Cluster not found."),
        (joining, off, 500, 10100176, "Destination Cluster is not connected."),
        (joining, no_mgt, 404, 10100175, "Destination cluster MAC address not found."),
        (999, dest, 404, 10100172, "Cluster not found."),
        (off, dest, 500, 10100177, "Migrate Cluster is not connected."),
        (other_version, dest, 500, 10100178, "Migrate and destination clusters are not in the same version."),
    ]
    for j, d, code, ecode, message in cases:
        r = migrate(env, j, d)
        assert r.status_code == code and error(r) == (ecode, message, []), (j, d)
    env.sim.add_fault("error", path="api/network_keys", status=500)
    r = migrate(env, joining, dest)
    assert r.status_code == 422 and error(r) == (10100173, "Failed to retrieve network keys information from the API.", [])
    # None of the refusals touched either cluster or sent a join request.
    assert env.rows("SELECT DISTINCT status FROM clusters WHERE id IN (%d, %d, %d)" % (dest, joining, other_version)) \
        == [["enabled"]]
    assert env.sim.state["migrations"] == []
    r = env.admin.post("/api/clusters/x/migrate/destination_cluster/y")
    assert r.status_code == 400 and error(r)[0] == 10100169
    r = env.admin.post("/api/clusters/1/migrate/destination_cluster/y")
    assert r.status_code == 400 and error(r)[0] == 10100170


def test_restart_fixup(env):
    statuses = ["Initializing Cluster", "Cleaning up cluster", "Deleting Assets", "Migrating", "Migration failed"]
    ids = [env.cluster("c%d" % i, status=s) for i, s in enumerate(statuses)]
    env.srv.restart()
    want = ["enabled", "enabled", "Deleting Assets", "Migrating", "Migration failed"]
    deadline = time.time() + 20
    while [status(env, i) for i in ids] != want:
        assert time.time() < deadline, [status(env, i) for i in ids]
        time.sleep(0.1)
