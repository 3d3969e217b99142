"""The probe as the server's periodic asset sync runs it: a cluster whose controller answers turns
"enabled" with its nodes and storages mirrored and its primary node's addresses taken, and one
whose controller stops answering turns "disabled"."""

import time

import pytest

from cluster_ops import wait_status
from storage_env import StorageEnv


@pytest.fixture
def env(jorv_factory, mariadb):
    e = StorageEnv(jorv_factory, mariadb, config={"clusters_sync_period_seconds": 1,
                                                   "clusters_health_status_period_seconds": 3600})
    yield e
    e.close()


def test_probe_follows_the_controller(env):
    cid = env.cluster(status="disabled")
    wait_status(env, cid, "enabled")
    deadline = time.time() + 20
    while not env.rows("SELECT id FROM storages WHERE cluster_id = %d AND deleted_at IS NULL" % cid):
        assert time.time() < deadline
        time.sleep(0.1)
    [[qid, mem]] = env.rows("SELECT quenlor_id, available_memory FROM nodes WHERE cluster_id = %d "
                            "AND deleted_at IS NULL" % cid)
    node = env.sim.state["nodes"][0]
    assert qid == node["id"] and int(mem) == node["total_memory"] - node["virtual_memory"]
    assert env.rows("SELECT quenlor_ip, primary_mac_address FROM clusters WHERE id = %d" % cid) == \
        [[node["quenlor_ip"], node["mac_address"]]]
    probes = env.sim.get_calls(path="api/nodes")
    assert probes and all(c["request_id"] for c in probes)

    env.sim.add_fault("drop", path="api/nodes", times=0, apply=False)
    wait_status(env, cid, "disabled")
    # Nothing of the mirror goes with the controller's silence.
    assert env.rows("SELECT COUNT(*) FROM nodes WHERE cluster_id = %d AND deleted_at IS NULL" % cid) == [["1"]]

    env.sim.clear_faults()
    wait_status(env, cid, "enabled")
