"""A template's resource group made on a cluster through the HTTP server against the simulated
controller: the datastores and networks that fit are reused and the missing ones made, free
cores are taken node by node, the group's options reach the controller, the refusals come
before anything is made, and two creations at once never take the same cores."""

import json
import threading

from accounts import wait_admin
from recipe_infra_env import env, resources, template_network  # noqa: F401  (env is the fixture)
from storage_env import error


def url(tid, cid):
    return "/api/recipes/templates/%s/clusters/%s/resource_groups" % (tid, cid)


def posted(env, path):
    return [json.loads(c["body"]) for c in env.sim.get_calls(method="POST", path=path)]


def test_the_group_with_what_it_lacks_made(env):
    tid = env.template(resources(
        networks=[template_network("app"),
                  template_network("priv", start="192.168.5.10", end="192.168.5.20", gateway="192.168.5.1",
                                   has_dhcp_server=True)],
        datastores=[{"name": "bulk", "number_disks_per_node": [2], "number_replicas": 1, "db_metadata": True},
                    {"name": "fast", "number_disks_per_node": [1], "number_replicas": 1}],
        instances=[{"instance_name": "vm", "cores": 2, "memory": 1024, "root_disk_size": 10,
                    "root_disk_datastore": "fast", "extra_disk_1_size": 20, "extra_disk_1_datastore": "bulk"}],
        number_cores_per_node=[2, 2], cpu_overcommit=True, cpu_overcommit_cores=3,
        fault_tolerance={"is_enabled": True, "automated_failover": True}))
    cid = env.cluster()
    big = env.node(cid, "node-1", total_cores=8)
    small = env.node(cid, "node-2", total_cores=4)
    env.cores(cid, big, "node-1", 4)
    env.cores(cid, small, "node-2", 2)
    env.network(cid, 11, "lan")
    env.datastore(cid, "ds-1", "fast", 50 * 1024, disks_on=["node-1"])
    # Free disks: each smaller than the 20 GB the VM puts on "bulk", two together big enough.
    for n, qid in enumerate(("d-1", "d-2", "d-3")):
        env.insert("disks", cluster_id=cid, quenlor_id=qid, zk_group_id="node-1", total_mb=[15000, 12000, 900][n],
                   is_initialised=True)
    env.sim.update_state({"disks": [{"id": q, "total_mb": 15000, "zkgroup_id": "node-1", "is_initialised": True}
                                    for q in ("d-1", "d-2", "d-3")]})

    r = env.admin.post(url(tid, cid))
    assert r.status_code == 200 and r.text == "", r.text

    [ds] = posted(env, "api/datastores")
    assert ds["name"] == "bulk" and sorted(ds["disks"]) == ["d-1", "d-2"] and ds["replicas"] == 1
    assert ds["has_db_metadata"] is True and ds["is_thin"] is None
    [net] = posted(env, "api/networks")
    assert net["name"].startswith("priv_") and len(net["name"]) == len("priv_") + 3
    assert (net["dhcp_type"], net["dhcp_server_ip"], net["ip_start"]) == ("internal", "", "192.168.5.10")

    [group] = posted(env, "api/resource_groups")
    assert group["name"].startswith("rg_") and len(group["name"]) == len("rg_") + 3
    assert group["description"] == "Recipe Resource group"
    # The node of fewest cores serves the first entry.
    assert group["cores"] == ["node-2_node-2_0", "node-2_node-2_1", "node-1_node-1_0", "node-1_node-1_1"]
    assert group["datastores"][0] == "ds-1" and len(group["datastores"]) == 2
    assert group["network_ids"][0] == 11 and len(group["network_ids"]) == 2
    assert group["cpu_overcommit"] == 3 and group["is_cpu_pinning_enabled"] is False
    ft = group["fault_tolerance"]
    assert (ft["is_enabled"], ft["unit"], ft["max_failures"], ft["automated_failover"]) == (True, "blade", 1, True)
    # No recipe: nothing is linked to one.
    assert env.rows("SELECT COUNT(*) FROM recipe_datastores")[0][0] == "0"


def test_refusals_before_anything_is_made(env):
    cid = env.cluster()
    nid = env.node(cid, "node-1", total_cores=8)
    env.cores(cid, nid, "node-1", 2)
    net = template_network("app")
    ok_rg = dict(number_cores_per_node=[2])
    unreadable = env.template(resources(), prefix="unreadable", rights={"admin": (False, True)})
    no_exec = env.template(resources(**ok_rg), prefix="noexec", rights={"admin": (True, False)})
    too_many = env.template(resources(networks=[net], number_cores_per_node=[3]), prefix="cores")
    zero = env.template(resources(networks=[net], number_cores_per_node=[0]), prefix="zero")
    no_dhcp_ip = env.template(resources(networks=[template_network("a", nat_forwarding=True, has_dhcp_server=True)],
                                        **ok_rg), prefix="dhcp")
    physical = env.template(resources(networks=[template_network("Physical NIC 4", is_physical=True)], **ok_rg),
                            prefix="phys")
    cases = [
        ("x", cid, 400, 10108108, "Invalid Template ID provided."),
        (no_exec, "x", 400, 10108109, "Provided Cluster ID is invalid."),
        (unreadable, cid, 403, 10113170, "You are not allowed to access Recipe Template for view."),
        (no_exec, cid, 403, 10113173, "You are not allowed to access Recipe Template for execute."),
        (no_exec, 999, 500, 10113117, "Cluster not found."),
        (too_many, cid, 500, 10113124, "Failed to reserve Cores."),
        (zero, cid, 500, 10113124, "Failed to reserve Cores."),
        (no_dhcp_ip, cid, 500, 10113119, "Failed to create network. DHCP IP is empty."),
        (physical, cid, 500, 10113121, "Failed to create all Networks. "),
    ]
    for tid, cl, status, code, message in cases:
        r = env.admin.post(url(tid, cl))
        assert r.status_code == status and error(r) == (code, message, []), (tid, cl, r.text)
    # The core refusals came before the template's network was made on the cluster.
    assert posted(env, "api/networks") == [] and posted(env, "api/resource_groups") == []


def test_two_creations_at_once_never_take_the_same_cores(env):
    tid = env.template(resources(number_cores_per_node=[2]))
    cid = env.cluster()
    nid = env.node(cid, "node-1", total_cores=2)
    env.cores(cid, nid, "node-1", 2)
    # The controller answers slowly: the second creation reads the cores while the first waits.
    env.sim.add_fault("delay", method="POST", path="api/resource_groups", delay=0.5, times=0)
    answers = []
    sessions = [wait_admin(env.srv), wait_admin(env.srv)]

    def create(session):
        r = session.post(url(tid, cid))
        answers.append((r.status_code, r.json()["code"] if r.text else None))

    threads = [threading.Thread(target=create, args=(s,)) for s in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(answers, key=str) == sorted([(200, None), (500, 10113124)], key=str), answers
    assert len(posted(env, "api/resource_groups")) == 1
