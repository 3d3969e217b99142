"""The scheduler's ticks as the simulated controllers see them, with periods of a second."""

import os
import re
import stat
import time

import pytest

from storage_env import StorageEnv

from quenlor import QuenlorSim  # noqa: E402  (storage_env puts tests/sim on the path)
from storage_env import SIM_PASSWORD, SIM_USER  # noqa: E402

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
# The map service is asked for a token at start-up: here it is a closed loopback port.
CLOSED_MAP_SERVICE = "http://127.0.0.1:9/tokens/v2/"
FAST = {"clusters_sync_period_seconds": 1, "clusters_health_status_period_seconds": 1,
        "update_stats_sync_seconds": 1}


def quiet_path(tmp_path):
    """A PATH whose systemctl, ufw and curl are silent fakes, so no check reaches the host."""
    d = tmp_path / "fakebin"
    d.mkdir(exist_ok=True)
    for name in ("systemctl", "ufw", "curl"):
        p = d / name
        p.write_text("#!/bin/sh\nexit 0\n")
        p.chmod(p.stat().st_mode | stat.S_IXUSR)
    return "%s:%s" % (d, os.environ["PATH"])


def wait_for(cond, timeout=15, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(step)
    return cond()


def stopped_env(jorv_factory, mariadb, tmp_path, **config):
    """A StorageEnv whose server is stopped (to be started by the test, after its rows are
    written) with silent host commands and a closed map service."""
    env = StorageEnv(jorv_factory, mariadb, config=dict({"cluster_map_api_url": CLOSED_MAP_SERVICE}, **config))
    env.srv.stop()
    env.srv.extra_env["PATH"] = quiet_path(tmp_path)
    return env


@pytest.fixture
def fast(jorv_factory, mariadb, tmp_path):
    env = stopped_env(jorv_factory, mariadb, tmp_path, **FAST)
    yield env
    env.close()


def ids(calls):
    return [c["request_id"] for c in calls]


def test_jobs_tick_under_their_prefixes(fast):
    fast.cluster()
    fast.srv.start()
    got = wait_for(lambda: len([i for i in ids(fast.sim.get_calls(path="api/cores")) if i.startswith("sched-")]) >= 2
                   and len(ids(fast.sim.get_calls(path="api/alerts"))) >= 3 and fast.sim.get_calls(path="api/health_status"))
    assert got, fast.srv.log()[-3000:]
    # The start-up sync, then the ticks, each under a request ID of its own.
    cores = ids(fast.sim.get_calls(path="api/cores"))
    assert cores[0] == "orvella-scheduler"
    ticks = [i for i in cores if i != "orvella-scheduler"]
    assert all(re.fullmatch("sched-sync-" + UUID, i) for i in ticks), ticks
    assert len(set(ticks)) == len(ticks)
    for path, prefix in (("api/alerts", "sched-stats-"), ("api/stats/instances", "sched-stats-"),
                         ("api/health_status", "sched-sync-")):
        later = [i for i in ids(fast.sim.get_calls(path=path)) if i != "orvella-scheduler"]
        assert later and all(re.fullmatch(prefix + UUID, i) for i in later), (path, later)
    # Each job says which it is.
    log = fast.srv.log()
    assert "Cron job Clusters Sync (every 1s)" in log
    assert "Cron job Clusters Health Status Sync (every 1s)" in log
    assert "Cron job Stats Sync (every 1s)" in log
    # Stats rows: one sample per run.
    assert int(fast.rows("SELECT COUNT(*) FROM stats")[0][0]) >= 2


def test_slow_controller_holds_one_sync_and_delays_no_other(fast):
    slow = fast.cluster("slow")
    other = QuenlorSim(username=SIM_USER, password=SIM_PASSWORD).start()
    try:
        fast.cluster("quick", port=other.port)
        fast.sim.add_fault("delay", path="api/cores", times=0, delay=4)
        fast.srv.start()
        # The quick cluster is synced at start and on several ticks meanwhile.
        assert wait_for(lambda: len(other.get_calls(path="api/cores")) >= 3, timeout=8)
        # The slow one has one sync under way; the ticks skip it.
        assert len(fast.sim.get_calls(path="api/cores")) <= 1
        fast.srv.wait_log("Already updating cluster assets for cluster ID: %d" % slow)
        # Once it ends, the cluster is synced again.
        fast.sim.clear_faults()
        assert wait_for(lambda: len(fast.sim.get_calls(path="api/cores")) >= 2, timeout=10)
    finally:
        other.stop()


def test_only_enabled_and_disabled_clusters_are_synced(fast):
    # ("Initializing Cluster" is set back to "enabled" at start, so it is not among them.)
    for status in ("Deleting Cluster", "Deleting Assets", "Migrating"):
        fast.cluster(status.replace(" ", "-"), status=status)
    fast.srv.start()
    fast.srv.wait_log("Cron job Clusters Sync (every 1s)")
    fast.srv.wait_log("Cron job Clusters Health Status Sync (every 1s)")
    time.sleep(1.5)
    assert [c["path"] for c in fast.sim.get_calls() if c["path"] != "api/login"] == []


def test_backup_folder_is_made_searchable(fast, tmp_path):
    folder = tmp_path / "backups" / "db"
    fast.srv.config["db_backup_folder"] = str(folder)
    fast.srv.start()
    assert wait_for(lambda: folder.is_dir())
    mode = stat.S_IMODE(os.stat(folder).st_mode)
    assert mode & 0o700 == 0o700, oct(mode)
    # A file can be written into it.
    (folder / "probe").write_text("x")


def test_a_job_still_running_is_not_started_again(fast):
    fast.cluster()
    fast.sim.add_fault("delay", path="api/stats/instances", times=0, delay=3)
    fast.srv.start()
    fast.srv.wait_log("Cron job Stats Sync (every 1s): the previous run has not ended; this tick starts nothing")
    time.sleep(3.5)
    # One run at a time: the slow answers are asked for one after another, never side by side.
    calls = fast.sim.get_calls(path="api/stats/instances")
    assert 1 <= len(calls) <= 3, len(calls)
    ticks = len(fast.srv.log_lines("Cron job Stats Sync (every 1s)"))
    assert ticks >= 4 and int(fast.rows("SELECT COUNT(*) FROM stats")[0][0]) <= len(calls)


def test_a_cluster_pending_approval_gets_its_probe_and_nodes_only(fast):
    cid = fast.cluster()
    fast.sql("UPDATE clusters SET pending_approval = 1 WHERE id = %d" % cid)
    fast.srv.start()
    assert wait_for(lambda: len([c for c in fast.sim.get_calls(path="api/nodes")
                                 if c["request_id"].startswith("sched-sync-")]) >= 2)
    paths = {c["path"] for c in fast.sim.get_calls()}
    assert "api/nodes" in paths
    for pulled in ("api/flavors", "api/repositories", "api/cores", "api/networks", "api/dhcp_subnets"):
        assert pulled not in paths, pulled


def test_a_stop_during_a_sync_lets_its_run_end_first(fast):
    # A run uses what the process set up while runs went on (the answer decoders among it): the
    # stop joins the runs before any of that is torn down, not after.
    fast.cluster()
    fast.srv.start()
    assert wait_for(lambda: len(fast.sim.get_calls(path="api/nodes")) >= 3), fast.srv.log()[-3000:]
    fast.sim.add_fault("delay", path="api/nodes", times=0, delay=2)
    seen = len(fast.sim.get_calls(path="api/nodes"))
    assert wait_for(lambda: len(fast.sim.get_calls(path="api/nodes")) > seen)  # a run waits on the answer
    proc = fast.srv.proc
    fast.srv.stop()
    log = fast.srv.log()
    assert proc.returncode == 0 and "AddressSanitizer" not in log, log[-4000:]
