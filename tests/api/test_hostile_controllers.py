"""Fifty hostile controllers at once, half sending an endless chunked list and half lists nested a
million deep, while the periodic sync pulls from all of them: the server's memory stays under a
fixed bound, the mirrored rows stay as they were, and other requests keep answering."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from quenlor import QuenlorSim  # noqa: E402

USER, PASSWORD = "admin", "sim-password-1"
CONTROLLERS = 50
RUN_SECONDS = 20
# Far above what fifty refused answers of at most 8 MiB each need (sanitizer overhead included),
# far below what the server took before answers were limited (gigabytes within seconds).
RSS_BOUND_KB = 2 * 1024 * 1024


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def test_hostile_controllers_leave_memory_and_rows_alone(jorv_factory, mariadb):
    sims = [QuenlorSim(username=USER, password=PASSWORD).start() for _ in range(CONTROLLERS)]
    try:
        srv = jorv_factory(config=dict(ACCOUNTS_CONFIG, controller_username=USER, controller_password=PASSWORD,
                                       clusters_sync_period_seconds=1, clusters_health_status_period_seconds=3600,
                                       max_quenlor_answer_mb=8))
        admin = wait_admin(srv)
        for i, sim in enumerate(sims):
            kind = {"kind": "endless_list"} if i % 2 == 0 else {"kind": "deep_nesting", "depth": 1000000}
            sim.add_fault(kind.pop("kind"), path="api/nodes", times=0, **kind)
            mariadb.sql("INSERT INTO clusters (created_at, updated_at, name, status, port) VALUES "
                        "(NOW(), NOW(), 'h%d', 'enabled', %d); SET @c = LAST_INSERT_ID(); "
                        "INSERT INTO nodes (created_at, updated_at, cluster_id, quenlor_id, state, total_memory) "
                        "VALUES (NOW(), NOW(), @c, 'n-%d', 'ACTIVE', 64)" % (i, sim.port, i), database="jorv2")
        nodes = "SELECT cluster_id, quenlor_id, state, total_memory, deleted_at FROM nodes ORDER BY id"
        before = mariadb.sql(nodes, database="jorv2")

        pid = srv.proc.pid
        peak = rss_kb(pid)
        deadline = time.time() + RUN_SECONDS
        answered = 0
        while time.time() < deadline:
            peak = max(peak, rss_kb(pid))
            assert peak < RSS_BOUND_KB, "the server holds %d KiB" % peak
            r = admin.get("/api/clusters", timeout=30)
            assert r.status_code == 200, r.text
            answered += 1
            time.sleep(0.2)
        assert srv.alive()
        assert answered > 0
        # The pulls met both kinds of answer and failed them.
        assert all(sim.get_calls() for sim in sims)
        assert srv.log().count("is larger than 8388608 bytes") > 0
        assert srv.log().count("nests deeper than 64 levels") > 0
        assert mariadb.sql(nodes, database="jorv2") == before
    finally:
        for sim in sims:
            sim.stop()
