"""Node disk routes against the simulated controller: the stored disks of a cluster and of a
node, and the initialisation of a disk."""

import json

from storage_env import env, error, plain  # noqa: F401 (env is the fixture)

KEYS = ["id", "used_mb", "total_mb", "vendor", "device", "hardware_id", "datastore_id", "ip", "serial_number",
        "zkgroup_id", "state", "performance", "reserved", "is_initialised"]


def disk(env, cid, device, group="g1", init=False, datastore=None):
    return env.insert("disks", cluster_id=cid, quenlor_id="d-" + device, device=device, ip="10.0.0.1",
                      zk_group_id=group, is_initialised=init, datastore_id=datastore, total_mb=100)


def test_disk_lists(env):
    cid = env.cluster()
    node = env.insert("nodes", cluster_id=cid, quenlor_id="g1", dk_group_id="g1")
    other_node = env.insert("nodes", cluster_id=cid, quenlor_id="g2", dk_group_id="g2")
    ready = disk(env, cid, "sda", init=True, datastore=5)
    free = disk(env, cid, "sdb")
    base = "/api/clusters/%d" % cid
    r = env.admin.get(base + "/disks")
    assert r.status_code == 200
    assert list(r.json()[0]) == KEYS
    assert (r.json()[0]["id"], r.json()[0]["datastore_id"]) == (ready, 5)
    cases = [
        (base + "/disks?include_uninitialized_disks=true", [ready, free]),
        (base + "/disks?include_uninitialized_disks=True", [ready]),
        (base + "/unconfigured_disks", [free]),
        (base + "/nodes/%d/unconfigured_disks" % node, [free]),
        # None at all is served as null, not [].
        (base + "/nodes/%d/unconfigured_disks" % other_node, None),
        (base + "/nodes/999/unconfigured_disks", None),
        ("/api/clusters/999/unconfigured_disks", None),
        ("/api/clusters/999/disks", []),
    ]
    for path, want in cases:
        r = env.admin.get(path)
        got = r.json() if r.json() is None else [d["id"] for d in r.json()]
        assert (r.status_code, got) == (200, want), path
    served = env.admin.get(base + "/unconfigured_disks").json()[0]
    assert served["datastore_id"] is None and served["is_initialised"] is False


def test_one_initialised_disk_and_bad_ids(env):
    cid = env.cluster()
    ready = disk(env, cid, "sda", init=True)
    free = disk(env, cid, "sdb")
    assert env.admin.get("/api/clusters/%d/disks/%d/initialized" % (cid, ready)).json()["id"] == ready
    cases = [
        ("/api/clusters/%d/disks/%d/initialized" % (cid, free), 404, (10122114, "Disk is not initialized.", [])),
        ("/api/clusters/%d/disks/999/initialized" % cid, 404, (10122113, "disk not found.", [])),
        ("/api/clusters/x/disks/1/initialized", 400, (10122111, "Provided Cluster ID is invalid.", [])),
        ("/api/clusters/%d/disks/x/initialized" % cid, 400, (10122112, "Invalid disk ID provided.", [])),
        ("/api/clusters/x/disks", 400, (10122101, "Provided Cluster ID is invalid.", [])),
        ("/api/clusters/x/unconfigured_disks", 400, (10122102, "Provided Cluster ID is invalid.", [])),
        ("/api/clusters/x/nodes/1/unconfigured_disks", 400, (10122103, "Provided Cluster ID is invalid.", [])),
        ("/api/clusters/1/nodes/x/unconfigured_disks", 400, (10122104, "Provided Node ID is invalid.", [])),
    ]
    for path, status, want in cases:
        r = env.admin.get(path)
        assert (r.status_code, error(r)) == (status, want), path


def test_initialise(env):
    cid = env.cluster()
    env.insert("nodes", cluster_id=cid, quenlor_id="g1", dk_group_id="g1")
    env.sim.update_state({"disks": [{"id": "d-sdb", "zkgroup_id": "g1", "ip": "10.0.0.1", "device": "sdb",
                                     "is_initialised": False, "vendor": "acme"}]})
    free = disk(env, cid, "sdb")
    path = "/api/clusters/%d/nodes/g1/unconfigured_disks/%d/initialise" % (cid, free)
    r = env.admin.put(path)
    assert r.status_code == 200, r.text
    assert (r.json()["id"], r.json()["vendor"], r.json()["is_initialised"]) == ("d-sdb", "acme", True)
    sent = env.sim.get_calls(path="api/disks/initialise")[0]["body"]
    assert json.loads(sent) == {"dk_node": "g1", "ip": "10.0.0.1", "device": "sdb"}
    # Served as initialised at once, before any pull.
    assert env.admin.get("/api/clusters/%d/disks/%d/initialized" % (cid, free)).status_code == 200
    # Once initialised it is no unconfigured disk of the node: the controller is not asked.
    r = env.admin.put(path)
    assert (r.status_code, error(r)) == (500, (10122109, "disk not found.", []))
    assert len(env.sim.get_calls(path="api/disks/initialise")) == 1


def test_initialise_failures_leave_the_disk_unconfigured(env):
    cid = env.cluster()
    env.insert("nodes", cluster_id=cid, quenlor_id="g1", dk_group_id="g1")
    free = disk(env, cid, "sdb")
    dead = env.cluster("c-dead", port=9)
    env.insert("nodes", cluster_id=dead, quenlor_id="g1", dk_group_id="g1")
    dead_disk = disk(env, dead, "sdb")

    def init(c, group, d):
        return env.admin.put("/api/clusters/%s/nodes/%s/unconfigured_disks/%s/initialise" % (c, group, d))

    cases = [
        ("x", "g1", free, 400, (10122105, "Provided Cluster ID is invalid.", [])),
        (cid, "g1", "x", 400, (10122107, "Invalid disk ID provided.", [])),
        (999, "g1", free, 500, (10122108, "cluster not found.", [])),
        (cid, "g9", free, 404, (10122111, "node not found.", [])),
        # The controller knows no such disk: its refusal goes on with its code.
        (cid, "g1", free, 422, (11004044, "disk not found", [])),
        (dead, "g1", dead_disk, 500,
         (10122110, "Failed to get initialised disk's information from the Quenlor API.", [])),
    ]
    for c, group, d, status, want in cases:
        r = init(c, group, d)
        assert (r.status_code, error(r)) == (status, want), (c, group, d, r.text)
    env.sim.update_state({"disks": [{"id": "d-sdb", "zkgroup_id": "g1", "ip": "10.0.0.1", "device": "sdb"}]})
    env.sim.add_fault("not_json", path="api/disks/initialise", status=500)
    r = init(cid, "g1", free)
    assert (r.status_code, plain(r)) == (500, ["Failed to retrieve the data from API"])
    # A success answer that is no disk record does not count as done.
    env.sim.add_fault("not_json", path="api/disks/initialise", status=200, apply=False)
    assert init(cid, "g1", free).status_code == 500
    assert env.rows("SELECT is_initialised FROM disks WHERE id = %d" % free) == [["0"]]
