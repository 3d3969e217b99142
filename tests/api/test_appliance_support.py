"""Support sessions through the server against the simulated controller: opened, renewed,
closed, the opt-out set and cleared, the mirror refreshed by the asset sync (and kept when the
controller's answers cannot be read), and the refusals."""

import time

from storage_env import StorageEnv, env, error, plain  # noqa: F401 (env is the fixture)


def test_open_renew_close_and_opt_out(env):
    cid = env.cluster()
    r = env.admin.get("/api/clusters/%d/support_session" % cid)
    assert (r.status_code, error(r)) == (404, (10123107, "Support Session not found.", []))
    r = env.admin.delete("/api/clusters/%d/support_session" % cid)
    assert (r.status_code, error(r)) == (404, (10123118, "Support Session not found.", []))
    assert env.sim.get_calls(path="api/support_session") == []

    r = env.admin.post("/api/clusters/%d/support_session" % cid)
    assert r.status_code == 200, r.text
    opened = r.json()
    assert list(opened) == ["id", "port", "created_at", "state", "is_opt_out"]
    assert (opened["port"], opened["state"], opened["is_opt_out"]) == (41000, "active", False)
    assert opened["created_at"].endswith("Z") or "+" in opened["created_at"]
    assert env.admin.get("/api/clusters/%d/support_session" % cid).json() == opened
    r = env.admin.put("/api/clusters/%d/support_session" % cid)
    assert r.status_code == 200 and r.json()["id"] == opened["id"], r.text

    r = env.admin.post("/api/clusters/%d/support_session/opt_out" % cid)
    assert r.status_code == 200 and r.json()["is_opt_out"] is True, r.text
    # The controller refuses a session while opted out: its code raised, its field errors dropped.
    r = env.admin.post("/api/clusters/%d/support_session" % cid)
    assert (r.status_code, error(r)) == (422, (11007302, "cluster opted out of support", []))
    r = env.admin.delete("/api/clusters/%d/support_session/opt_out" % cid)
    assert r.status_code == 200 and r.json()["is_opt_out"] is False, r.text
    assert env.admin.get("/api/clusters/%d/support_session" % cid).json()["is_opt_out"] is False

    r = env.admin.delete("/api/clusters/%d/support_session" % cid)
    assert r.status_code == 204 and r.content == b""
    assert env.admin.get("/api/clusters/%d/support_session" % cid).json()["state"] == "inactive"
    assert env.rows("SELECT COUNT(*) FROM support_sessions WHERE cluster_id = %d" % cid) == [["1"]]


def test_refusals(env):
    off = env.cluster("off", status="disabled")
    nameless = env.cluster("")
    cases = [
        ("GET", "/api/clusters/x/support_session", 400, 10123101),
        ("POST", "/api/clusters/x/support_session", 400, 10123102),
        ("PUT", "/api/clusters/x/support_session", 400, 10123103),
        ("DELETE", "/api/clusters/x/support_session", 400, 10123104),
        ("POST", "/api/clusters/x/support_session/opt_out", 400, 10123105),
        ("DELETE", "/api/clusters/x/support_session/opt_out", 400, 10123106),
        ("POST", "/api/clusters/999/support_session", 404, 10123108),
        ("POST", "/api/clusters/%d/support_session" % nameless, 404, 10123108),
        ("PUT", "/api/clusters/999/support_session", 404, 10123110),
        ("POST", "/api/clusters/%d/support_session" % off, 500, 10123109),
        ("PUT", "/api/clusters/%d/support_session" % off, 500, 10123111),
        ("DELETE", "/api/clusters/%d/support_session" % off, 500, 10123113),
        ("POST", "/api/clusters/%d/support_session/opt_out" % off, 500, 10123115),
        ("DELETE", "/api/clusters/%d/support_session/opt_out" % off, 500, 10123117),
    ]
    for method, path, status, code in cases:
        r = env.admin.request(method, path)
        assert (r.status_code, r.json()["code"]) == (status, code), (method, path, r.text)
    assert env.sim.get_calls(path="api/support_session") == []
    cid = env.cluster()
    env.sim.add_fault("not_json", method="POST", path="api/support_session")
    r = env.admin.post("/api/clusters/%d/support_session" % cid)
    assert r.status_code == 500, r.text
    env.sim.add_fault("error", method="PUT", path="api/support_session", status=500, body="<html>")
    r = env.admin.put("/api/clusters/%d/support_session" % cid)
    assert (r.status_code, plain(r)) == (500, ["Failed to update support session on the Quenlor API"])


def test_the_sync_mirrors_and_keeps_the_row_when_an_answer_is_unreadable(jorv_factory, mariadb):
    e = StorageEnv(jorv_factory, mariadb, config={"clusters_sync_period_seconds": 1})
    try:
        e.sim.update_state({"support_session": {"id": 9, "port": 45000, "created_at": "2031-02-03T04:05:06Z",
                                                "state": "active", "is_opt_out": False}, "support_opt_out": True})
        cid = e.cluster()

        def row():
            return e.rows("SELECT port, state, is_opt_out FROM support_sessions WHERE cluster_id = %d" % cid)

        for _ in range(400):
            if row() == [["45000", "active", "1"]]:
                break
            time.sleep(0.05)
        assert row() == [["45000", "active", "1"]]
        # Answers that are no session change nothing, cycle after cycle.
        e.sim.add_fault("not_json", method="GET", path="api/support_session", times=0)
        e.sim.update_state({"support_opt_out": False})
        e.srv.wait_log("Running the update assets scheduler for the Cluster ID: %d" % cid)
        n = len(e.sim.get_calls(method="GET", path="api/support_session"))
        for _ in range(400):
            if len(e.sim.get_calls(method="GET", path="api/support_session")) >= n + 2:
                break
            time.sleep(0.05)
        assert row() == [["45000", "active", "1"]]
        e.sim.clear_faults()
        for _ in range(400):
            if row() == [["45000", "active", "0"]]:
                break
            time.sleep(0.05)
        assert row() == [["45000", "active", "0"]]
    finally:
        e.close()
