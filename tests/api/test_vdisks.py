"""Virtual disk routes against the simulated controller, and the empty values of the served
records of images, flavors and storage."""

import json
import urllib.parse

from storage_env import env, error, plain  # noqa: F401 (env is the fixture)

KEYS = ["id", "type", "name", "uuid", "status", "members", "actions", "vm_attached", "is_reserved", "datastore",
        "size_mb", "percentage", "replicas", "primary_nodes", "primary_flags"]


def vdisk(env, cid, qid, **fields):
    row = dict(cluster_id=cid, quenlor_id=qid, name="v%d" % qid, type="disk", members="n1,n2",
               actions='[{"action":"snap","label":"Snapshot"}]', status="ok")
    row.update(fields)
    return env.insert("vdisks", **row)


def sim_vdisk(qid, name, vm=""):
    return {"id": qid, "name": name, "type": "disk", "members": ["n1"], "vm_attached": vm, "status": "ok",
            "actions": [{"action": "snap", "label": "Snapshot"}]}


def test_empty_values_of_the_served_records(env):
    cid = env.cluster()
    vm = env.insert("instances", cluster_id=cid, quenlor_id=42, name="vm")
    full = vdisk(env, cid, 1, instance_id=vm, vm_attached=str(vm))
    bare = vdisk(env, cid, 2, name="", type="", members="", actions="null")
    broken = vdisk(env, cid, 3, actions="not json")
    ds = env.insert("datastores", cluster_id=cid, quenlor_id="ds-1", name="lonely")
    flavorless = env.cluster("c2")
    served = {v["id"]: v for v in env.admin.get("/api/clusters/%d/vdisks" % cid).json()}
    assert list(served[full]) == KEYS
    one = lambda path: env.admin.get(path).json()  # noqa: E731
    cases = [
        ("vdisk with an instance", served[full]["vm_attached"], str(vm)),
        ("vdisk members", served[full]["members"], ["n1", "n2"]),
        ("vdisk actions", served[full]["actions"], [{"action": "snap", "label": "Snapshot"}]),
        ("vdisk without instance, type or name: keys left out", sorted(set(KEYS) - set(served[bare])),
         ["name", "type", "vm_attached"]),
        ("empty members: one empty text", served[bare]["members"], [""]),
        ("actions \"null\"", served[bare]["actions"], None),
        ("actions that are no JSON", served[broken]["actions"], None),
        ("vdisks of an unknown cluster", one("/api/clusters/999/vdisks"), []),
        ("datastore without groups", one("/api/clusters/%d/datastores/%d" % (cid, ds))["resource_group_ids"], None),
        ("datastore without disks", one("/api/clusters/%d/datastores/%d" % (cid, ds))["disks"], []),
        ("datastore disks, none", one("/api/clusters/%d/datastores/%d/disks" % (cid, ds)), []),
        ("unconfigured disks, none", one("/api/clusters/%d/unconfigured_disks" % cid), None),
        ("disks, none", one("/api/clusters/%d/disks" % cid), []),
        ("flavors, none", one("/api/clusters/%d/flavors" % flavorless), []),
        ("datastores, none", one("/api/clusters/%d/datastores" % flavorless), []),
    ]
    for name, got, want in cases:
        assert got == want, name


def test_reads_and_bad_inputs(env):
    cid = env.cluster()
    v = vdisk(env, cid, 1)
    assert env.admin.get("/api/clusters/%d/vdisks/%d" % (cid, v)).json()["id"] == v
    base = "/api/clusters/%d/vdisks" % cid
    cases = [
        ("GET", "/api/clusters/x/vdisks", None, 400, (10118101, "Provided Cluster ID is invalid.", [])),
        ("GET", "/api/clusters/x/vdisks/1", None, 400, (10118103, "Provided Cluster ID is invalid.", [])),
        ("GET", base + "/x", None, 400, (10118104, "Invalid vDisk ID provided.", [])),
        ("GET", base + "/999", None, 404, (10118102, "vDisk not found.", [])),
        ("DELETE", "/api/clusters/x/vdisks/1", None, 400, (10118105, "Provided Cluster ID is invalid.", [])),
        ("DELETE", base + "/x", None, 400, (10118105, "Invalid vDisk ID provided.", [])),
        ("POST", "/api/clusters/x/vdisks/1/snapcreate/datastore/1", None, 400,
         (10118109, "Provided Cluster ID is invalid.", [])),
        ("POST", base + "/x/snapcreate/datastore/1", None, 400, (10118110, "Invalid vDisk ID provided.", [])),
        ("POST", base + "/1/snapcreate/datastore/x", None, 400, (10118111, "Invalid Datastore ID provided.", [])),
        ("POST", "/api/clusters/x/vdisks/x/templatenew", "{", 400, (10118118, "Invalid Request data provided.", [])),
        ("POST", "/api/clusters/x/vdisks/1/templatenew", {}, 400, (10118116, "Provided Cluster ID is invalid.", [])),
        ("POST", base + "/x/templatenew", {}, 400, (10118117, "Invalid vDisk ID provided.", [])),
        ("PUT", "/api/clusters/x/vdisks/1/rename/n", None, 400, (10118122, "Provided Cluster ID is invalid.", [])),
        ("PUT", base + "/x/rename/n", None, 400, (10118123, "Invalid vDisk ID provided.", [])),
    ]
    for method, path, body, status, want in cases:
        kw = {"data": body} if isinstance(body, str) else {"json": body}
        r = env.admin.request(method, path, **kw)
        assert (r.status_code, error(r)) == (status, want), (method, path, r.text)
    assert [c for c in env.sim.get_calls() if "vdisks" in c["path"]] == []


def test_common_refusals(env):
    off = env.cluster("c-off", status="disabled")
    nameless = env.cluster("")
    cid = env.cluster()
    ops = [
        ("DELETE", "/%d", None, (10118106, 10118107, 10118108)),
        ("POST", "/%d/snapcreate/datastore/1", None, (10118112, 10118113, 10118114)),
        ("POST", "/%d/templatenew", {"location": "l", "image_name": "i"}, (10118119, 10118120, 10118121)),
        ("PUT", "/%d/rename/new", None, (10118125, 10118126, 10118127)),
    ]
    for method, tail, body, (missing, unconnected, novdisk) in ops:
        for c, status, want in [(nameless, 404, (missing, "Cluster not found.", [])),
                                (off, 500, (unconnected, "Cluster is not connected.", [])),
                                (cid, 404, (novdisk, "vDisk not found.", []))]:
            r = env.admin.request(method, ("/api/clusters/%d/vdisks" % c) + tail % 999, json=body)
            assert (r.status_code, error(r)) == (status, want), (method, tail, c)
    v = vdisk(env, cid, 1)
    r = env.admin.post("/api/clusters/%d/vdisks/%d/snapcreate/datastore/999" % (cid, v))
    assert (r.status_code, error(r)) == (404, (10118115, "Datastore not found.", []))
    assert [c for c in env.sim.get_calls() if "vdisks" in c["path"]] == []


def test_delete_and_snapshot(env):
    cid = env.cluster()
    vm = env.insert("instances", cluster_id=cid, quenlor_id=42, name="vm")
    env.sim.update_state({"vdisks": [sim_vdisk(5, "root", vm="42")],
                          "datastores": [{"id": "ds-9", "name": "fast"}]})
    src = vdisk(env, cid, 5, name="root")
    ds = env.insert("datastores", cluster_id=cid, quenlor_id="ds-9", name="fast")
    r = env.admin.post("/api/clusters/%d/vdisks/%d/snapcreate/datastore/%d" % (cid, src, ds))
    assert r.status_code == 202, r.text
    assert [c["path"] for c in env.sim.get_calls(path="api/vdisks/snapcreate/{v}/datastore/{d}")] == [
        "api/vdisks/snapcreate/5/datastore/ds-9"]
    snap = r.json()
    assert (snap["name"], snap["datastore"], "vm_attached" in snap) == ("root-snap", "fast", False)
    assert snap["id"] != src
    assert env.admin.get("/api/clusters/%d/vdisks/%d" % (cid, src)).json()["name"] == "root"

    r = env.admin.delete("/api/clusters/%d/vdisks/%d" % (cid, src))
    assert (r.status_code, r.content) == (204, b"")
    assert [v["id"] for v in env.admin.get("/api/clusters/%d/vdisks" % cid).json()] == [snap["id"]]
    # The controller's refusal goes on without its field errors.
    gone = vdisk(env, cid, 77)
    env.sim.add_fault("error", method="DELETE", path="api/vdisks/{id}", status=409,
                      body={"code": 12, "message": "attached", "errors": [{"code": 1, "message": "m",
                                                                           "field": "f", "detail": ""}]})
    r = env.admin.delete("/api/clusters/%d/vdisks/%d" % (cid, gone))
    assert (r.status_code, error(r)) == (422, (11000012, "attached", []))
    env.sim.add_fault("not_json", method="DELETE", path="api/vdisks/{id}", status=500)
    r = env.admin.delete("/api/clusters/%d/vdisks/%d" % (cid, gone))
    assert (r.status_code, plain(r)) == (500, ["Failed to delete vDisk on the Quenlor API"])


def test_image_from_disk(env):
    cid = env.cluster()
    env.sim.update_state({"vdisks": [sim_vdisk(5, "root")]})
    v = vdisk(env, cid, 5)
    path = "/api/clusters/%d/vdisks/%d/templatenew" % (cid, v)
    r = env.admin.post(path, json={"vdisk_id": 12345, "location": "local", "image_name": "golden"})
    assert r.status_code == 202, r.text
    assert list(r.json().items()) == [("name", "golden.qcow2"), ("location", "local"),
                                      ("created_at", "2026-12-19T10:00:00Z")]
    # The controller is told the vdisk's own ID, whatever the request said.
    assert json.loads(env.sim.get_calls(path="api/vdisks/templatenew")[0]["body"]) == {
        "vdisk_id": 5, "location": "local", "image_name": "golden"}
    assert env.rows("SELECT COUNT(*) FROM images") == [["0"]]
    # A success answer that is no template record is a failure, not an image with empty fields.
    env.sim.add_fault("not_json", path="api/vdisks/templatenew", status=200)
    assert env.admin.post(path, json={"location": "local", "image_name": "g"}).status_code == 500


def test_rename(env):
    cid = env.cluster()
    vm = env.insert("instances", cluster_id=cid, quenlor_id=42, name="vm")
    env.sim.update_state({"vdisks": [sim_vdisk(5, "root", vm="42")]})
    v = vdisk(env, cid, 5)
    name = "my disk?#%"
    r = env.admin.put("/api/clusters/%d/vdisks/%d/rename/%s" % (cid, v, urllib.parse.quote(name, safe="")))
    assert r.status_code == 200, r.text
    assert (r.json()["name"], r.json()["vm_attached"]) == (name, str(vm))
    # One path segment, its special characters escaped.
    assert env.sim.get_calls(method="PUT")[0]["path"] == "api/vdisks/rename/5/name/my%20disk%3F%23%25"
    assert env.sim.state["vdisks"][0]["name"] == name
    assert env.rows("SELECT name, instance_id FROM vdisks WHERE id = %d" % v) == [[name, str(vm)]]
    env.sim.add_fault("not_json", method="PUT", path="api/vdisks/rename/{id}/name/{name}", status=200, apply=False)
    r = env.admin.put("/api/clusters/%d/vdisks/%d/rename/other" % (cid, v))
    assert r.status_code == 500
    assert env.rows("SELECT name FROM vdisks WHERE id = %d" % v) == [[name]]
