"""Flavor routes of a cluster against the simulated controller."""

import json

from storage_env import env, error, plain  # noqa: F401 (env is the fixture)


def test_create_list_and_delete(env):
    cid = env.cluster()
    r = env.admin.post("/api/clusters/%d/flavors" % cid, json={"name": "small"})
    assert r.status_code == 200, r.text
    sent = env.sim.get_calls(method="POST", path="api/flavors")[0]["body"]
    # Every key goes out, in order, the missing ones as zero values.
    assert list(json.loads(sent).items()) == [("name", "small"), ("memory_mb", 0), ("vcpus", 0),
                                              ("root_disk_gb", 0), ("extra_disk_1_gb", 0),
                                              ("extra_disk_2_gb", 0), ("in_use", False)]
    made = r.json()
    assert made["name"] == "small" and made["id"] > 0 and "quenlor_id" not in made

    # The answer carries the controller's values, not the request's.
    env.sim.update_state({"next_flavor_id": 50})
    env.sim.add_fault("error", method="POST", path="api/flavors", times=0, status=200,
                      body={"id": 50, "name": "renamed-by-controller", "vcpus": 3, "memory_mb": 1024,
                            "root_disk_gb": 5, "extra_disk_1_gb": 1, "extra_disk_2_gb": 2, "in_use": True})
    r = env.admin.post("/api/clusters/%d/flavors" % cid, json={"name": "mine", "vcpus": 1})
    env.sim.clear_faults()
    assert r.status_code == 200, r.text
    assert list(r.json().items()) == [("id", made["id"] + 1), ("name", "renamed-by-controller"),
                                      ("root_disk_gb", 5), ("extra_disk_1_gb", 1), ("extra_disk_2_gb", 2),
                                      ("memory_mb", 1024), ("vcpus", 3), ("in_use", True)]

    r = env.admin.get("/api/clusters/%d/flavors" % cid)
    assert r.status_code == 200
    assert [f["name"] for f in r.json()] == ["small", "renamed-by-controller"]

    r = env.admin.delete("/api/clusters/%d/flavors/%d" % (cid, made["id"]))
    assert r.status_code == 204 and r.content == b""
    assert env.sim.get_calls(method="DELETE")[0]["path"] == "api/flavors/1"
    # Gone from the list at once, not only at the next pull.
    assert [f["name"] for f in env.admin.get("/api/clusters/%d/flavors" % cid).json()] == ["renamed-by-controller"]


def test_refusals(env):
    cid = env.cluster()
    other = env.cluster("c2")
    nameless = env.cluster("")
    off = env.cluster("c-off", status="disabled")
    theirs = env.insert("flavors", cluster_id=other, quenlor_id=9, name="theirs")
    env.insert("flavors", cluster_id=nameless, quenlor_id=3, name="kept")
    cases = [
        ("GET", "/api/clusters/x/flavors", None, 400, (10121103, "Provided Cluster ID is invalid.", [])),
        ("POST", "/api/clusters/x/flavors", {"name": "a"}, 400, (10121104, "Provided Cluster ID is invalid.", [])),
        ("POST", "/api/clusters/%d/flavors" % cid, {"name": "a", "vcpus": "two"}, 400,
         (10121105, "Invalid Request data provided.", [])),
        ("POST", "/api/clusters/%d/flavors" % cid, "not json", 400, (10121105, "Invalid Request data provided.", [])),
        ("DELETE", "/api/clusters/x/flavors/1", None, 400, (10121106, "Provided Cluster ID is invalid.", [])),
        ("DELETE", "/api/clusters/%d/flavors/x" % cid, None, 400, (10121107, "Invalid Flavor ID provided.", [])),
        ("POST", "/api/clusters/999/flavors", {"name": "a"}, 404, (10121101, "Cluster not found.", [])),
        ("POST", "/api/clusters/%d/flavors" % nameless, {"name": "a"}, 404, (10121101, "Cluster not found.", [])),
        ("POST", "/api/clusters/%d/flavors" % off, {"name": "a"}, 500, (10121102, "Cluster is not connected.", [])),
        ("DELETE", "/api/clusters/%d/flavors/1" % nameless, None, 404, (10121108, "Cluster not found.", [])),
        ("DELETE", "/api/clusters/%d/flavors/1" % off, None, 500, (10121109, "Cluster is not connected.", [])),
        ("DELETE", "/api/clusters/%d/flavors/%d" % (cid, theirs), None, 404, (10121110, "Flavor not found.", [])),
        # The controller's refusal, with its field errors.
        ("POST", "/api/clusters/%d/flavors" % cid, {"name": ""}, 422, (11004201, "invalid flavor", [1])),
    ]
    for method, path, body, status, want in cases:
        kw = {"data": body} if isinstance(body, str) else {"json": body}
        r = env.admin.request(method, path, **kw)
        assert (r.status_code, error(r)) == (status, want), (method, path, r.text)
    # Only the last case reached the controller.
    assert [c["method"] for c in env.sim.get_calls() if c["path"].startswith("api/flavors")] == ["POST"]
    # A nameless cluster still serves its stored flavors; an unknown one serves [].
    assert [f["name"] for f in env.admin.get("/api/clusters/%d/flavors" % nameless).json()] == ["kept"]
    assert env.admin.get("/api/clusters/999/flavors").json() == []


def test_controller_failures(env):
    cid = env.cluster()
    env.sim.update_state({"flavors": [{"id": 4, "name": "busy", "in_use": True}]})
    fid = env.insert("flavors", cluster_id=cid, quenlor_id=4, name="busy")
    path = "/api/clusters/%d/flavors" % cid
    env.sim.add_fault("not_json", method="POST", path="api/flavors", status=500)
    r = env.admin.post(path, json={"name": "a"})
    assert (r.status_code, plain(r)) == (500, ["Failed to create flavor on the Quenlor API"])
    r = env.admin.delete(path + "/%d" % fid)
    assert (r.status_code, error(r)) == (422, (11004204, "flavor is in use", []))
    env.sim.add_fault("not_json", method="DELETE", path="api/flavors/{id}", status=500)
    r = env.admin.delete(path + "/%d" % fid)
    assert (r.status_code, plain(r)) == (500, ["Failed to delete flavor on the Quenlor API"])
    # A success answer that is no flavor record stores nothing.
    env.sim.add_fault("not_json", method="POST", path="api/flavors", status=200, apply=False)
    r = env.admin.post(path, json={"name": "b"})
    assert r.status_code == 500
    assert env.rows("SELECT COUNT(*) FROM flavors WHERE deleted_at IS NULL") == [["1"]]


def test_a_failed_store_after_the_controller_accepted_is_a_failure(env):
    cid = env.cluster()
    env.sql("RENAME TABLE flavors TO flavors_away")
    try:
        r = env.admin.post("/api/clusters/%d/flavors" % cid, json={"name": "small"})
    finally:
        env.sql("RENAME TABLE flavors_away TO flavors")
    # Not a success with flavor 0: the callers would build VMs of a flavor that has no row.
    assert r.status_code == 500, r.text
    assert len(env.sim.state["flavors"]) == 1
