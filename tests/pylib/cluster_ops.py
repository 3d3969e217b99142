"""The set-up of the cluster-operation suites (nodes, lifecycle, deletion): a simulated
controller and a server that logs in to it (storage_env.StorageEnv), with no periodic probe or
pull running during a test so that the rows are the test's own, and small readers of the rows.

    from cluster_ops import env, status, wait_status   # env: a pytest fixture
"""

import time

import pytest

from storage_env import StorageEnv

QUIET = {"clusters_sync_period_seconds": 3600, "clusters_health_status_period_seconds": 3600}


@pytest.fixture
def env(jorv_factory, mariadb):
    e = StorageEnv(jorv_factory, mariadb, config=QUIET)
    yield e
    e.close()


def status(env, cid):
    return env.rows("SELECT status FROM clusters WHERE id = %d" % cid)[0][0]


def wait_status(env, cid, want, timeout=20):
    deadline = time.time() + timeout
    while status(env, cid) != want:
        assert time.time() < deadline, "status %r, not %r" % (status(env, cid), want)
        time.sleep(0.05)


def alerts(env, cid):
    return env.rows("SELECT level, title, description FROM alerts WHERE cluster_id = %d ORDER BY id" % cid)


def node(env, cid, qid, **kw):
    """Writes a node row of the cluster and returns its ID."""
    values = dict(cluster_id=cid, quenlor_id=qid, total_memory=64, available_memory=48, state="ACTIVE",
                  type="primary", dk_group_id="g-" + qid, blade_id=1)
    values.update(kw)
    return env.insert("nodes", **values)
