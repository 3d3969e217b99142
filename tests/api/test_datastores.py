"""Datastore routes against the simulated controller: create, read, edit (with the disk pull it
runs) and delete."""

import json
import threading
import time

from storage_env import env, error, plain  # noqa: F401 (env is the fixture)

KEYS = ["id", "name", "replicas", "overcommit_disk", "reserved", "total_mb", "used_mb", "available_mb", "disks",
        "resource_group_ids", "has_db_metadata", "state", "is_thin", "orphan_vdisks"]


def sim_disk(device):
    return {"id": "d-" + device, "zkgroup_id": "g1", "ip": "10.0.0.1", "device": device, "datastore": "",
            "is_initialised": True, "total_mb": 100}


def stored_disk(env, cid, device):
    return env.insert("disks", cluster_id=cid, quenlor_id="d-" + device, device=device, ip="10.0.0.1",
                      zk_group_id="g1", is_initialised=True)


def setup_disks(env, cid, devices=("sda", "sdb", "sdc")):
    env.sim.update_state({"disks": [sim_disk(d) for d in devices]})
    return [stored_disk(env, cid, d) for d in devices]


def create(env, cid, **body):
    return env.admin.post("/api/clusters/%s/datastores" % cid, json=dict({"name": "ds", "replicas": 2}, **body))


def test_create_and_read(env):
    cid = env.cluster()
    sda, sdb, _ = setup_disks(env, cid)
    r = create(env, cid, disks=[sda, sdb], overcommit_disk="1.5", has_db_metadata=True)
    assert r.status_code == 200, r.text
    made = r.json()
    assert list(made) == KEYS
    assert json.loads(env.sim.get_calls(method="POST", path="api/datastores")[0]["body"]) == {
        "name": "ds", "disks": ["d-sda", "d-sdb"], "overcommit_disk": "1.5", "replicas": 2,
        "has_db_metadata": True, "is_thin": None}
    assert sorted(d["id"] for d in made["disks"]) == [sda, sdb]
    assert made["resource_group_ids"] is None
    rg = env.insert("resource_groups", cluster_id=cid, name="rg")
    env.insert("resource_group_datastores", datastore_id=made["id"], resource_group_id=rg)
    base = "/api/clusters/%d/datastores" % cid
    one = env.admin.get(base + "/%d" % made["id"]).json()
    assert (one["resource_group_ids"], one["total_mb"]) == ([rg], 200)
    assert sorted(d["id"] for d in env.admin.get(base + "/%d/disks" % made["id"]).json()) == [sda, sdb]
    assert [d["id"] for d in env.admin.get(base).json()] == [made["id"]]

    # No disks: "disks": [] goes out and is served.
    r = create(env, cid, name="empty")
    assert r.status_code == 200, r.text
    assert json.loads(env.sim.get_calls(method="POST", path="api/datastores")[-1]["body"])["disks"] == []
    assert r.json()["disks"] == []
    assert env.admin.get("/api/clusters/999/datastores").json() == []


def test_create_links_only_the_disks_it_knows(env):
    cid = env.cluster()
    sda, _, _ = setup_disks(env, cid)
    env.sql("UPDATE disks SET deleted_at = NOW() WHERE quenlor_id = 'd-sdb'")
    r = create(env, cid, disks=[sda])
    assert r.status_code == 200
    env.sim.add_fault("error", method="POST", path="api/datastores", status=200, body={
        "id": "ds-x", "name": "x", "disks": [sim_disk("sda"), sim_disk("sdb")]})
    r = create(env, cid, name="x")
    assert r.status_code == 200, r.text
    assert [d["id"] for d in r.json()["disks"]] == [sda]


def test_refusals(env):
    cid = env.cluster()
    other = env.cluster("c2")
    off = env.cluster("c-off", status="disabled")
    nameless = env.cluster("")
    theirs = stored_disk(env, other, "sdz")
    base = "/api/clusters/%d/datastores" % cid
    cases = [
        ("GET", "/api/clusters/x/datastores", None, 400, (10117101, "Provided Cluster ID is invalid.", [])),
        ("GET", "/api/clusters/x/datastores/1", None, 400, (10117102, "Provided Cluster ID is invalid.", [])),
        ("GET", base + "/x", None, 400, (10117103, "Invalid Datastore ID provided.", [])),
        ("GET", base + "/x/disks", None, 400, (10117103, "Invalid Datastore ID provided.", [])),
        ("GET", base + "/999", None, 404, (10117104, "Datastore not found.", [])),
        ("GET", base + "/999/disks", None, 404, (10117105, "Datastore not found.", [])),
        ("DELETE", "/api/clusters/x/datastores/1", None, 400, (10117106, "Provided Cluster ID is invalid.", [])),
        ("DELETE", base + "/x", None, 400, (10117107, "Invalid Datastore ID provided.", [])),
        ("DELETE", "/api/clusters/%d/datastores/1" % nameless, None, 404, (10117108, "Cluster not found.", [])),
        ("DELETE", "/api/clusters/%d/datastores/1" % off, None, 500, (10117109, "Cluster is not connected.", [])),
        ("DELETE", base + "/999", None, 404, (10117110, "Datastore not found.", [])),
        # The body is read before the path.
        ("PATCH", "/api/clusters/x/datastores/x", "{", 400, (10117111, "Invalid Request data provided.", [])),
        ("PATCH", "/api/clusters/x/datastores/1", {}, 400, (10117112, "Provided Cluster ID is invalid.", [])),
        ("PATCH", base + "/x", {}, 400, (10117113, "Invalid Datastore ID provided.", [])),
        ("PATCH", "/api/clusters/999/datastores/1", {}, 404, (10117114, "Cluster not found.", [])),
        ("PATCH", "/api/clusters/%d/datastores/1" % off, {}, 500, (10117115, "Cluster is not connected.", [])),
        ("PATCH", base + "/999", {}, 404, (10117116, "Datastore not found.", [])),
        ("POST", "/api/clusters/x/datastores", {"name": 5}, 400, (10117117, "Invalid Request data provided.", [])),
        ("POST", "/api/clusters/x/datastores", {"name": "a"}, 400, (10117118, "Provided Cluster ID is invalid.", [])),
        ("POST", "/api/clusters/999/datastores", {"name": "a"}, 404, (10117119, "Cluster not found.", [])),
        ("POST", "/api/clusters/%d/datastores" % off, {"name": "a"}, 500, (10117120, "Cluster is not connected.", [])),
        ("POST", base, {"name": "a", "disks": [theirs]}, 404, (10117121, "Disk not found.", [])),
    ]
    for method, path, body, status, want in cases:
        kw = {"data": body} if isinstance(body, str) else {"json": body}
        r = env.admin.request(method, path, **kw)
        assert (r.status_code, error(r)) == (status, want), (method, path, r.text)
    assert [c for c in env.sim.get_calls() if "datastores" in c["path"]] == []
    ds = env.insert("datastores", cluster_id=cid, quenlor_id="ds-1", name="a")
    r = env.admin.patch(base + "/%d" % ds, json={"disks": [theirs]})
    assert (r.status_code, error(r)) == (404, (10117122, "Disk not found.", []))


def test_controller_failures(env):
    cid = env.cluster()
    base = "/api/clusters/%d/datastores" % cid
    r = create(env, cid, name="")
    assert (r.status_code, error(r)) == (422, (11004222, "invalid datastore", [1]))
    env.sim.add_fault("not_json", method="POST", path="api/datastores", status=500)
    r = create(env, cid)
    assert (r.status_code, plain(r)) == (500, ["Failed to create datastore on the Quenlor API"])
    env.sim.add_fault("not_json", method="POST", path="api/datastores", status=200, apply=False)
    r = create(env, cid)
    assert (r.status_code, plain(r)) == (500, ["Failed to unmarshal Quenlor Datastore response."])
    ds = env.insert("datastores", cluster_id=cid, quenlor_id="ds-gone", name="a")
    r = env.admin.patch(base + "/%d" % ds, json={"name": "b"})
    assert (r.status_code, error(r)) == (422, (11004044, "datastore not found", []))
    r = env.admin.delete(base + "/%d" % ds)
    assert (r.status_code, error(r)) == (422, (11004044, "datastore not found", []))
    env.sim.add_fault("not_json", method="DELETE", path="api/datastores/{id}", status=500)
    r = env.admin.delete(base + "/%d" % ds)
    assert (r.status_code, plain(r)) == (500, ["Failed to delete datastore on the Quenlor API"])
    assert env.rows("SELECT name FROM datastores WHERE deleted_at IS NULL") == [["a"]]
    # The controller's ID is one path segment, however it reads.
    odd = env.insert("datastores", cluster_id=cid, quenlor_id="x/../y?z", name="odd")
    env.admin.delete(base + "/%d" % odd)
    assert env.sim.get_calls(method="DELETE")[-1]["path"] == "api/datastores/x%2F..%2Fy%3Fz"


def test_failed_store_after_creation_links_nothing(env):
    cid = env.cluster()
    sda, _, _ = setup_disks(env, cid)
    env.sql("RENAME TABLE datastores TO datastores_away")
    try:
        r = create(env, cid, disks=[sda])
    finally:
        env.sql("RENAME TABLE datastores_away TO datastores")
    assert r.status_code == 500, r.text
    assert env.rows("SELECT datastore_id FROM disks WHERE id = %d" % sda) == [["NULL"]]


def test_edit_serves_what_the_disk_pull_linked(env):
    cid = env.cluster()
    sda, sdb, sdc = setup_disks(env, cid)
    made = create(env, cid, disks=[sda]).json()
    base = "/api/clusters/%d/datastores/%d" % (cid, made["id"])
    r = env.admin.patch(base, json={"name": "renamed"})
    assert r.status_code == 200, r.text
    # A name-only edit sends "disks": [] and nulls, as the controller's edit call takes them.
    assert json.loads(env.sim.get_calls(method="PATCH")[0]["body"]) == {
        "name": "renamed", "disks": [], "replicas": None, "has_db_metadata": None}
    assert (r.json()["name"], [d["id"] for d in r.json()["disks"]]) == ("renamed", [sda])
    r = env.admin.patch(base, json={"disks": [sdb], "replicas": 3})
    assert r.status_code == 200, r.text
    assert (r.json()["replicas"], sorted(d["id"] for d in r.json()["disks"])) == (3, [sda, sdb])
    # The pull ran with the unconfigured disks and kept the stored rows.
    assert env.sim.get_calls(path="api/disks")[-1]["query"] == "unconfigured_disks=true"
    assert env.rows("SELECT COUNT(*) FROM disks WHERE deleted_at IS NULL") == [["3"]]


def edit_while_the_disk_list_is_held(env, path, body, meanwhile):
    """Sends the edit and runs `meanwhile` while its disk pull waits for the disk list."""
    env.sim.update_state({"disks_hold": True})
    out = {}
    t = threading.Thread(target=lambda: out.update(r=env.admin.patch(path, json=body)))
    t.start()
    deadline = time.time() + 20
    while not env.sim.get_calls(path="api/disks"):
        assert time.time() < deadline, "the edit never asked for the disks"
        time.sleep(0.02)
    meanwhile()
    env.sim.update_state({"disks_hold": False})
    t.join(30)
    return out["r"]


def test_edit_keeps_what_changed_while_it_let_the_lock_go(env):
    cid = env.cluster()
    setup_disks(env, cid)
    made = create(env, cid).json()
    path = "/api/clusters/%d/datastores/%d" % (cid, made["id"])

    # A value stored meanwhile that the edit does not touch stays.
    r = edit_while_the_disk_list_is_held(
        env, path, {"name": "renamed"},
        lambda: env.sql("UPDATE datastores SET used_mb = 77, replicas = 5 WHERE id = %d" % made["id"]))
    assert r.status_code == 200, r.text
    assert (r.json()["name"], r.json()["used_mb"], r.json()["replicas"]) == ("renamed", 77, 5)

    # A datastore deleted meanwhile is not brought back.
    r = edit_while_the_disk_list_is_held(
        env, path, {"name": "again"},
        lambda: env.sql("UPDATE datastores SET deleted_at = NOW() WHERE id = %d" % made["id"]))
    assert (r.status_code, error(r)) == (404, (10117116, "Datastore not found.", []))
    assert env.rows("SELECT name, deleted_at IS NOT NULL FROM datastores WHERE id = %d" % made["id"]) == [
        ["renamed", "1"]]


def test_delete(env):
    cid = env.cluster()
    sda, _, _ = setup_disks(env, cid)
    made = create(env, cid, disks=[sda]).json()
    rg = env.insert("resource_groups", cluster_id=cid, name="rg")
    env.insert("resource_group_datastores", datastore_id=made["id"], resource_group_id=rg)
    r = env.admin.delete("/api/clusters/%d/datastores/%d" % (cid, made["id"]))
    assert (r.status_code, r.content) == (204, b"")
    assert env.sim.get_calls(method="DELETE")[0]["path"] == "api/datastores/ds-1"
    assert env.admin.get("/api/clusters/%d/disks" % cid).json()[0]["datastore_id"] is None
    assert env.admin.get("/api/clusters/%d/datastores" % cid).json() == []
    # The resource group's link stays.
    assert env.rows("SELECT COUNT(*) FROM resource_group_datastores WHERE deleted_at IS NULL") == [["1"]]


def test_asset_sync_mirrors_the_cluster(jorv_factory, mariadb):
    from storage_env import StorageEnv
    e = StorageEnv(jorv_factory, mariadb, config={"clusters_sync_period_seconds": 1})
    try:
        e.sim.update_state({
            "flavors": [{"id": 3, "name": "small", "vcpus": 1}],
            "images": [{"id": 4, "name": "deb", "status": "enabled", "location": "local"}],
            "datastores": [{"id": "ds-1", "name": "fast"}],
            "disks": [dict(sim_disk("sda"), datastore="ds-1")],
            "vdisks": [{"id": 5, "name": "root", "members": ["n1"]}],
        })
        cid = e.cluster()
        want = [
            ("SELECT quenlor_id, name FROM flavors", [["3", "small"]]),
            ("SELECT quenlor_id, name FROM images", [["4", "deb"]]),
            ("SELECT quenlor_id, name FROM vdisks", [["5", "root"]]),
            # The disk pull runs after the datastore pull and finds its datastore.
            ("SELECT d.quenlor_id, s.quenlor_id FROM disks d JOIN datastores s ON d.datastore_id = s.id",
             [["d-sda", "ds-1"]]),
        ]
        deadline = time.time() + 30
        for query, rows in want:
            while e.rows(query) != rows:
                assert time.time() < deadline, (query, e.rows(query), e.srv.log()[-3000:])
                time.sleep(0.2)
        assert e.admin.get("/api/clusters/%d/images" % cid).json()[0]["name"] == "deb"
    finally:
        e.close()
