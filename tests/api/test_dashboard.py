"""Dashboard statistics and alerts: the tables after several ticks, with trims in between."""

import datetime

import pytest

from accounts import wait_admin
from test_scheduler import stopped_env, wait_for


@pytest.fixture
def env(jorv_factory, mariadb, tmp_path):
    e = stopped_env(jorv_factory, mariadb, tmp_path, update_stats_sync_seconds=1, number_of_stats=3, number_of_alerts=4)
    yield e
    e.close()


def start(env):
    """Starts the server; returns the administrator's session."""
    env.srv.start()
    return wait_admin(env.srv)


def count(env, table):
    return int(env.rows("SELECT COUNT(*) FROM %s" % table)[0][0])


def test_stats_sum_enabled_clusters_and_keep_the_table_bounded(env):
    env.cluster()
    env.cluster("gone", port=9)                       # enabled, but nothing answers there
    env.cluster("off", status="disabled", port=9)     # never asked
    env.sim.update_state({"stats_instances": [
        {"disks": [{"reads": 5, "writes": 7}, {"reads": 1, "writes": 1}],
         "network_interface": [{"data_send": 1.5, "data_receive": 2.25}]},
        {"disks": [], "network_interface": [{"data_send": 0.5, "data_receive": 0}], "other": "ignored"},
    ]})
    env.srv.start()
    assert wait_for(lambda: len(env.sim.get_calls(path="api/stats/instances")) >= 6)
    env.srv.stop()  # lets the run under way end
    # number_of_stats samples, plus the one the last run added.
    assert count(env, "stats") == 4
    r = start(env).get("/api/get_stats")
    assert r.status_code == 200
    samples = r.json()
    assert list(samples[0]) == ["id", "timestamp", "storage_reads", "storage_writes", "network_send",
                                "network_receive"]
    assert [s["id"] for s in samples] == sorted(s["id"] for s in samples)
    last = samples[-1]
    assert (last["storage_reads"], last["storage_writes"], last["network_send"], last["network_receive"]) \
        == (6, 8, 2.0, 2.25)
    datetime.datetime.fromisoformat(last["timestamp"])


def test_stats_without_an_answering_cluster_add_zeros(env):
    env.cluster("gone", port=9)
    env.srv.start()
    assert wait_for(lambda: count(env, "stats") >= 1)
    assert env.rows("SELECT storage_reads, storage_writes, data_send, data_receive FROM stats")[0] == \
        ["0", "0", "0", "0"]


def alert(n, minutes_ago, **kw):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=minutes_ago)
    a = {"id": n, "object_id": "x%d" % n, "object_type": "Node", "level": "Warning", "sub_type": "s",
         "title": "t%d" % n, "description": "d%d" % n, "created_at": t.isoformat().replace("+00:00", "Z"),
         "viewed_by": "someone", "hide_to": "", "cluster_id": 999}
    a.update(kw)
    return a


def test_alerts_import_above_the_highest_stored_id_and_trim(env):
    cid = env.cluster()
    vm = env.insert("instances", cluster_id=cid, quenlor_id=26, name="vm")
    # The server's own alert, a day old, and an imported one with controller ID 57, two days old.
    own = env.insert("alerts", quenlor_id=0, cluster_id=cid, title="own", level="Success")
    env.sql("UPDATE alerts SET created_at = NOW() - INTERVAL 1 DAY WHERE id = %d" % own)
    old = env.insert("alerts", quenlor_id=57, cluster_id=cid, title="old", level="Warning")
    env.sql("UPDATE alerts SET created_at = NOW() - INTERVAL 2 DAY WHERE id = %d" % old)
    env.sim.update_state({"alerts": [alert(55, 60), alert(56, 50), alert(57, 40),
                                     alert(58, 30, object_type="Instance", object_id="1a"),
                                     alert(59, 20, object_type="instance", object_id="12"),
                                     alert(60, 10)]})
    admin = start(env)

    def quenlor_ids():
        return [int(r[0]) for r in env.rows("SELECT quenlor_id FROM alerts ORDER BY created_at, id")]

    # 58 to 60 are imported; the trim to 4 rows drops the oldest, the row of 57.
    assert wait_for(lambda: quenlor_ids() == [0, 58, 59, 60]), quenlor_ids()
    calls = len(env.sim.get_calls(path="api/alerts"))
    assert wait_for(lambda: len(env.sim.get_calls(path="api/alerts")) >= calls + 2)
    assert quenlor_ids() == [0, 58, 59, 60]  # nothing twice
    # A new alert comes in and pushes the server's own out.
    env.sim.update_state({"alerts": [alert(60, 10), alert(61, 1)]})
    assert wait_for(lambda: quenlor_ids() == [58, 59, 60, 61]), quenlor_ids()

    r = admin.get("/api/get_alerts")
    assert r.status_code == 200
    served = r.json()
    assert list(served[0]) == ["id", "object_id", "object_type", "level", "sub_type", "title", "description",
                               "created_at", "viewed_by", "hide_to", "cluster_id"]
    by_title = {a["title"]: a for a in served}
    # Hexadecimal 1a is the instance with controller ID 26; 12 names no stored instance (18).
    assert by_title["t58"]["object_id"] == str(vm)
    assert by_title["t59"]["object_id"] == "12"
    assert all(a["viewed_by"] == "" and a["cluster_id"] == cid for a in served)
    # The controller's creation time is kept.
    sent = datetime.datetime.fromisoformat(alert(61, 1)["created_at"].replace("Z", "+00:00"))
    got = datetime.datetime.fromisoformat(by_title["t61"]["created_at"])
    assert abs((got - sent).total_seconds()) < 90


def test_empty_tables_are_served_as_empty_lists(env):
    env.srv.config["update_stats_sync_seconds"] = 3600
    admin = start(env)
    env.sql("DELETE FROM stats")
    for path in ("/api/get_stats", "/api/get_alerts"):
        r = admin.get(path)
        assert (r.status_code, r.text) == (200, "[]"), path
