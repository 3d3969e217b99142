"""The core mirror of the asset sync and a cluster's cores route."""

import time

import pytest

from accounts import wait_admin
from storage_env import error
from test_scheduler import stopped_env, wait_for

KEYS = ["id", "number", "socket_id", "node_id", "zkgroup_id", "resource_group_id"]


def core(n, node="node-1", rg=0):
    return {"id": "zkg-1_%s_%d" % (node, n), "number": n, "socket_id": "s%d" % (n % 2), "node_id": node,
            "zkgroup_id": "zkg-1", "resource_group_id": rg}


@pytest.fixture
def env(jorv_factory, mariadb, tmp_path):
    e = stopped_env(jorv_factory, mariadb, tmp_path, clusters_sync_period_seconds=1)
    yield e
    e.close()


def test_mirror_follows_the_controller(env):
    cid = env.cluster()
    rg = env.insert("resource_groups", cluster_id=cid, quenlor_id=3, name="rg3")
    # The resource-group pull is kept from rewriting the group this test stores itself.
    env.sim.add_fault("error", method="GET", path="api/resource_groups", times=0, status=500)
    env.sim.update_state({"cores": [core(0), core(1, rg=3), core(2, node="node-x"), core(3, rg=99)]})
    env.srv.start()
    admin = wait_admin(env.srv)

    def served():
        return admin.get("/api/clusters/%d/cores" % cid).json()

    assert wait_for(lambda: len(served()) == 4), served()
    node = int(env.rows("SELECT id FROM nodes WHERE quenlor_id = 'node-1' AND deleted_at IS NULL")[0][0])
    got = served()
    assert list(got[0]) == KEYS
    assert [(c["number"], c["socket_id"], c["node_id"], c["zkgroup_id"], c["resource_group_id"]) for c in got] == [
        (0, "s0", node, "zkg-1", None),
        (1, "s1", node, "zkg-1", rg),
        (2, "s0", None, "zkg-1", None),     # node not stored
        (3, "s1", node, "zkg-1", None),     # resource group not stored
    ]
    ids = {c["number"]: c["id"] for c in got}

    # Syncs that find the cores as they are write no row.
    stamps = env.rows("SELECT id, updated_at FROM cores ORDER BY id")
    before = len(env.sim.get_calls(path="api/cores"))
    time.sleep(1.1)
    assert wait_for(lambda: len(env.sim.get_calls(path="api/cores")) >= before + 2)
    assert env.rows("SELECT id, updated_at FROM cores ORDER BY id") == stamps

    # A core the controller no longer lists is soft-deleted at the next sync.
    env.sim.update_state({"cores": [core(0), core(1, rg=3), core(3, rg=99)]})
    assert wait_for(lambda: len(served()) == 3)
    assert env.rows("SELECT deleted_at IS NOT NULL FROM cores WHERE id = %d" % ids[2]) == [["1"]]

    # A 2xx answer that is not a list changes nothing.
    for fault in ({"kind": "not_json"}, {"kind": "error", "status": 200, "body": {"cores": []}}):
        before = len(env.sim.get_calls(path="api/cores"))
        env.sim.add_fault(fault.pop("kind"), method="GET", path="api/cores", times=0, **fault)
        assert wait_for(lambda: len(env.sim.get_calls(path="api/cores")) >= before + 2)
        env.sim.clear_faults()
        env.sim.add_fault("error", method="GET", path="api/resource_groups", times=0, status=500)
        assert [c["id"] for c in served()] == [ids[0], ids[1], ids[3]]
    assert int(env.rows("SELECT COUNT(*) FROM cores WHERE deleted_at IS NULL")[0][0]) == 3


def test_route_refuses_a_bad_id_and_lists_nothing_for_an_unknown_cluster(env):
    env.srv.config["clusters_sync_period_seconds"] = 3600
    env.srv.start()
    admin = wait_admin(env.srv)
    r = admin.get("/api/clusters/x/cores")
    assert (r.status_code, error(r)) == (400, (10120101, "Provided Cluster ID is invalid.", []))
    r = admin.get("/api/clusters/999/cores")
    assert (r.status_code, r.text) == (200, "[]")
