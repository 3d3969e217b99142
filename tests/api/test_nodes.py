"""The node routes: the stored mirror served, and the node operations relayed to the cluster's
controller (action, removal check, removal, isolation) as the simulator's request log shows them."""

import pytest

from cluster_ops import env, node  # noqa: F401  (env is a fixture)
from storage_env import error, plain


def test_served_nodes(env):
    cid = env.cluster()
    other = env.cluster("c2")
    n1 = node(env, cid, "n-1")
    n2 = node(env, cid, "n-2")
    env.insert("storages", node_id=n1, storage_id="s-1", total_mb=100, used_mb=10, cluster_id=cid, state="ok")

    r = env.admin.get("/api/clusters/%d/nodes" % cid)
    assert r.status_code == 200
    served = {n["id"]: n for n in r.json()}
    assert list(served[n1]) == [
        "id", "blade_id", "chassis_id", "total_cores", "cluster_id", "used_cores", "total_memory",
        "avail_memory", "committed_memory", "zkgroup_id", "storages", "IsReserved", "vms", "type", "state",
        "virtual_memory", "committed_vcpus", "virtual_cores", "reserved_cores", "zelkova_version",
        "contains_controller"]
    assert served[n1]["storages"] == [{"id": "s-1", "total_mb": 100, "used_mb": 10, "state": "ok"}]
    assert served[n2]["storages"] is None
    assert served[n1]["avail_memory"] == 48

    assert env.admin.get("/api/clusters/%d/nodes" % other).json() == []
    assert env.admin.get("/api/clusters/%d/nodes/%d" % (cid, n2)).json()["id"] == n2
    r = env.admin.get("/api/clusters/%d/nodes/%d" % (other, n2))
    assert r.status_code == 404 and error(r) == (10119119, "Node not found.", [])


@pytest.mark.parametrize("path,method,cl_code,node_code", [
    ("/api/clusters/%s/nodes", "get", 10119101, None),
    ("/api/clusters/%s/nodes/%s", "get", 10119117, 10119118),
    ("/api/clusters/%s/nodes/%s/resource_groups", "get", 10119120, 10119121),
    ("/api/clusters/%s/nodes/%s/instances", "get", 10119124, 10119125),
    ("/api/clusters/%s/nodes/%s/validate_deletion", "get", 10119102, 10119103),
    ("/api/clusters/%s/nodes/%s/action", "put", 10119112, 10119113),
    ("/api/clusters/%s/nodes/%s/isolate_to_cluster", "post", 10119130, 10119131),
    ("/api/clusters/%s/nodes/%s", "delete", 10119107, 10119108),
])
def test_bad_path_variables(env, path, method, cl_code, node_code):
    call = getattr(env.admin, method)
    args = ("x",) if node_code is None else ("x", "1")
    r = call(path % args, json={})
    assert r.status_code == 400 and error(r)[0] == cl_code
    if node_code is not None:
        r = call(path % ("1", "x"), json={})
        assert r.status_code == 400 and error(r)[0] == node_code
    assert [c for c in env.sim.get_calls() if c["path"] != "api/login"] == []


def test_node_operations_reach_the_controller(env):
    # A "disabled" cluster still gets the action, the check and the isolation.
    cid = env.cluster(status="disabled")
    nid = node(env, cid, "node-1")

    r = env.admin.put("/api/clusters/%d/nodes/%d/action" % (cid, nid), json={})
    assert r.status_code == 202 and r.text == ""
    r = env.admin.put("/api/clusters/%d/nodes/%d/action" % (cid, nid), json={"action": "reboot", "x": 1})
    assert r.status_code == 202
    assert env.sim.state["node_actions"] == [{"node": "node-1", "body": {"action": ""}},
                                             {"node": "node-1", "body": {"action": "reboot"}}]
    r = env.admin.put("/api/clusters/%d/nodes/%d/action" % (cid, nid), data="not json")
    assert r.status_code == 400 and error(r) == (10119114, "Invalid Request data provided.", [])

    r = env.admin.get("/api/clusters/%d/nodes/%d/validate_deletion" % (cid, nid))
    assert r.status_code == 200 and r.text == ""
    assert env.sim.get_calls(path="api/nodes/node-1/validate_removal")

    conf = {"vlan": True, "vlan_id": "12", "configuration_type": "static", "ip": "", "gateway": "10.0.0.1",
            "dns": "8.8.8.8", "subnet": "10.0.0.0/24", "extra": "dropped"}
    r = env.admin.post("/api/clusters/%d/nodes/%d/isolate_to_cluster" % (cid, nid), json=conf)
    assert r.status_code == 202
    sent = env.sim.state["isolations"][-1]["body"]
    assert list(sent) == ["vlan", "vlan_id", "configuration_type", "gateway", "dns", "subnet"]
    assert env.admin.get("/api/clusters/%d/nodes/%d" % (cid, nid)).json()["state"] == "Isolating"

    # Every call carries the request's ID.
    assert all(c["request_id"].startswith("req-") for c in env.sim.get_calls() if c["path"] != "api/login")


def test_removal(env):
    cid = env.cluster()
    nid = node(env, cid, "node-1")
    cases = [("", "false"), ("?force=", "false"), ("?force=1", "true"), ("?force=False", "false")]
    for query, sent in cases:
        env.sim.update_state({"nodes": [{"id": "node-1"}]})
        r = env.admin.delete("/api/clusters/%d/nodes/%d%s" % (cid, nid, query))
        assert r.status_code == 204, (query, r.text)
        assert env.sim.state["node_removals"][-1] == {"node": "node-1", "force": sent}
    r = env.admin.delete("/api/clusters/%d/nodes/%d?force=yes" % (cid, nid))
    assert r.status_code == 400 and error(r) == (10119111, "Invalid force field provided.", [])
    # The row stays until the next pull.
    assert env.rows("SELECT COUNT(*) FROM nodes WHERE id = %d AND deleted_at IS NULL" % nid) == [["1"]]

    off = env.cluster("c-off", status="disabled")
    r = env.admin.delete("/api/clusters/%d/nodes/999" % off)
    assert r.status_code == 500 and error(r) == (10119109, "Cluster is not connected.", [])


def test_lookups_before_the_call(env):
    cid = env.cluster()
    other = env.cluster("c2")
    foreign = node(env, other, "node-1")
    unnamed = env.cluster("")
    cases = [
        ("get", "validate_deletion", 10119104, 10119105),
        ("put", "action", 10119115, 10119116),
        ("post", "isolate_to_cluster", 10119128, 10119129),
        ("delete", "", 10119106, 10119110),
    ]
    for method, tail, cl_code, node_code in cases:
        call = getattr(env.admin, method)
        suffix = "/" + tail if tail else ""
        for c in (999, unnamed):
            r = call("/api/clusters/%d/nodes/%d%s" % (c, foreign, suffix), json={})
            assert r.status_code == 404 and error(r) == (cl_code, "Cluster not found.", []), (tail, c)
        r = call("/api/clusters/%d/nodes/%d%s" % (cid, foreign, suffix), json={})
        assert r.status_code == 404 and error(r) == (node_code, "Node not found.", []), tail
    assert [c for c in env.sim.get_calls() if c["path"] != "api/login"] == []


def test_controller_failures(env):
    cid = env.cluster()
    nid = node(env, cid, "node-1")
    base = "/api/clusters/%d/nodes/%d" % (cid, nid)

    # A refused removal check keeps the controller's status; the others answer 422; field
    # errors are not passed on.
    refusal = {"code": 77, "message": "node holds VMs", "errors": [{"code": 1, "message": "m", "field": "f",
                                                                    "detail": ""}]}
    env.sim.update_state({"removal_refusal": {"status": 409, "body": refusal}})
    r = env.admin.get(base + "/validate_deletion")
    assert r.status_code == 409 and error(r) == (11000077, "node holds VMs", [])

    cases = [
        ("put", "/action", "api/nodes/{id}/action", "Failed to initiallize node action on the Quenlor API"),
        ("post", "/isolate_to_cluster", "api/nodes/{id}/isolate_to_cluster", "Failed to isolate node on the Quenlor API"),
        ("delete", "", "api/nodes/{id}", "Failed to delete node on the Quenlor API"),
    ]
    for method, tail, sim_path, fixed in cases:
        call = getattr(env.admin, method)
        env.sim.add_fault("error", path=sim_path, status=400, body=refusal)
        r = call(base + tail, json={})
        assert r.status_code == 422 and error(r) == (11000077, "node holds VMs", []), tail
        env.sim.add_fault("not_json", path=sim_path, status=500)
        r = call(base + tail, json={})
        assert r.status_code == 500 and plain(r) == [fixed], tail
        env.sim.add_fault("drop", path=sim_path, times=0, apply=False)
        r = call(base + tail, json={})
        assert r.status_code == 500 and r.json()["result"] == "FAILURE", tail
        env.sim.clear_faults()
    # A failed isolation does not mark the node.
    assert env.rows("SELECT state FROM nodes WHERE id = %d" % nid) == [["ACTIVE"]]


def test_resource_groups_and_instances_of_a_node(env):
    cid = env.cluster()
    nid = node(env, cid, "node-1")
    empty = node(env, cid, "node-2")
    rg1 = env.insert("resource_groups", cluster_id=cid, name="rg-a")
    rg2 = env.insert("resource_groups", cluster_id=cid, name="rg-b")
    for rg in (rg2, rg1, rg2, None):
        env.insert("cores", cluster_id=cid, node_id=nid, resource_group_id=rg)
    r = env.admin.get("/api/clusters/%d/nodes/%d/resource_groups" % (cid, nid))
    assert r.status_code == 200 and [g["id"] for g in r.json()] == [rg2, rg1]
    assert env.admin.get("/api/clusters/%d/nodes/%d/resource_groups" % (cid, empty)).json() == []

    inst = env.insert("instances", cluster_id=cid, node_id=nid, name="vm-1", resource_group_id=rg1)
    r = env.admin.get("/api/clusters/%d/nodes/%d/instances" % (cid, nid))
    assert r.status_code == 200 and [i["id"] for i in r.json()] == [inst]
    assert env.admin.get("/api/clusters/%d/nodes/%d/instances" % (cid, empty)).json() == []


def test_controller_ids_stay_one_path_segment(env):
    cid = env.cluster()
    cases = [
        ("../../api/factory_reset", "api/nodes/..%2F..%2Fapi%2Ffactory_reset"),
        ("n1?force=true#", "api/nodes/n1%3Fforce%3Dtrue%23"),
        ("a/b", "api/nodes/a%2Fb"),
        ("..", None),  # a dot segment is never sent
        (".", None),
    ]
    for qid, path in cases:
        nid = node(env, cid, qid)
        env.sim.clear_calls()
        r = env.admin.delete("/api/clusters/%d/nodes/%d" % (cid, nid))
        calls = [c for c in env.sim.get_calls() if c["path"] != "api/login"]
        if path is None:
            assert r.status_code == 500 and calls == [], (qid, r.text, calls)
        else:
            assert [(c["method"], c["path"], c["query"]) for c in calls] == [("DELETE", path, "force=false")], qid
        env.sql("DELETE FROM nodes WHERE id = %d" % nid)
    assert env.sim.state["factory_resets"] == 0
