"""Where a template can go, through the HTTP server against the simulated controller: the
refusals before any cluster is looked at, and for each enabled cluster the node and new-group
tests and every group of it judged (its own checks, then the placement of the template's VMs)."""

import os

from accounts import login, make_role, make_user, assign
from recipe_infra_env import env, resources, template_network  # noqa: F401  (env is the fixture)
from storage_env import error

DATASTORE = {"name": "fast", "number_disks_per_node": [1], "number_replicas": 1}
VM = {"instance_name": "vm", "cores": 2, "memory": 1024, "root_disk_size": 10, "root_disk_datastore": "fast",
      "networks": ["app"]}


def url(tid):
    return "/api/recipes/templates/%s/compatible_assets" % tid


def test_refusals(env):
    mine = env.template(resources(), prefix="mine")
    other = env.template(resources(), prefix="other", rights={"viewer": (True, False)})
    unreadable = env.template(resources(), prefix="unreadable", rights={"admin": (False, True)})
    cases = [
        ("abc", 400, 10113115, "Invalid Recipe Template ID provided."),
        ("999", 404, 10113116, "Recipe not found."),
        (other, 403, 10113172, "You are not allowed to access Recipe Template for view."),
        (unreadable, 403, 10113172, "You are not allowed to access Recipe Template for view."),
    ]
    for tid, status, code, message in cases:
        r = env.admin.get(url(tid))
        assert r.status_code == status and error(r) == (code, message, []), (tid, r.text)
    # A template without a resources file.
    broken = env.template(resources(), prefix="broken")
    os.unlink(os.path.join(env.srv.home, "recipes", "user", "broken", "metadata", "broken.json"))
    r = env.admin.get(url(broken))
    assert r.status_code == 500 and error(r) == (10113244, "Failed to open resources file.", [])
    # With no cluster at all the answer still stands.
    r = env.admin.get(url(mine))
    assert r.status_code == 200 and r.json() == {"clusters": None, "can_create_cluster": False}


def test_clusters_and_groups_judged(env):
    tid = env.template(resources(nodes=[{"min_cores": 4, "min_memory": 8000}], networks=[template_network()],
                                 datastores=[DATASTORE], instances=[VM], number_cores_per_node=[2]))
    cid = env.cluster("big")
    nid = env.node(cid, "node-1", total_cores=8, used_cores=2, committed_memory=8000)
    net = env.network(cid, 11, "lan")
    ds = env.datastore(cid, "ds-1", "fast", 50 * 1024, disks_on=["node-1"])
    good = env.group(cid, 5, "good", networks=[net], datastores=[ds], real_cores=4, overcommit_core=2)
    bad = env.group(cid, 6, "bad", real_cores=1, is_cpu_pinning_enabled=True)
    empty = env.group(cid, 7, "empty", networks=[net], datastores=[ds], real_cores=4, overcommit_core=2)
    env.cores(cid, nid, "node-1", 4, rg=good)
    env.sim.update_state({"cores": [{"id": "node-1_node-1_%d" % n, "number": n, "node_id": "node-1",
                                     "zkgroup_id": "node-1", "resource_group_id": 5} for n in range(4)]})
    small = env.cluster("small")
    env.node(small, "node-9", total_cores=2)
    env.cluster("off", status="disabled")

    r = env.admin.get(url(tid))
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["can_create_cluster"] is False
    by_name = {c["name"]: c for c in body["clusters"]}
    assert set(by_name) == {"big", "small"}

    big = by_name["big"]
    assert (big["can_create_rg"], big["has_enough_resources"], big["status"]) == (True, True, "enabled")
    groups = {g["id"]: g for g in big["resource_groups"]}
    assert (groups[good]["is_compatible"], groups[good]["reason_not_compatible"]) == (True, "")
    # Every failed check, in order, each ending with a blank; the group is not placed.
    assert groups[bad]["is_compatible"] is False
    assert groups[bad]["reason_not_compatible"] == ("Cores are not compatible. CPU pinning is different. "
                                                    "Datastores are not compatible. Networks are not compatible. ")
    # Passes its checks, but the controller lists none of its cores: placement's reason.
    assert groups[empty]["is_compatible"] is False
    assert groups[empty]["reason_not_compatible"] == "failed to find Nodes for the VM creation"

    small_entry = by_name["small"]
    assert (small_entry["can_create_rg"], small_entry["has_enough_resources"]) == (False, False)
    assert small_entry["status"] == "enabled" and small_entry["resource_groups"] is None


def test_a_role_sees_only_its_groups(env):
    tid = env.template(resources(instances=[]), rights={"admin": (True, True), "ops": (True, False)})
    cid = env.cluster("c1")
    env.node(cid, "node-1")
    env.group(cid, 5, "theirs")
    mine = env.group(cid, 6, "mine")
    rid = make_role(env.admin, "ops")
    uid, pw = make_user(env.srv, env.admin, "ops1")
    assign(env.admin, rid, uid)
    env.insert("permissions", role_id=rid, resource_group_id=mine)
    ops = login(env.srv, "ops1", pw)
    r = ops.get(url(tid))
    assert r.status_code == 200, r.text
    [entry] = r.json()["clusters"]
    assert [g["id"] for g in entry["resource_groups"]] == [mine]
