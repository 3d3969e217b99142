"""Reads, power actions, credentials and deletion of VMs against the simulated controller's VM
state machine, and the access rule on a table of roles and of groups the VM is not in."""

import time

import pytest

from accounts import login, make_user
from storage_env import env, error  # noqa: F401  (env is the fixture)

NOT_ALLOWED = "You are not allowed to access the Resource Group and its resources."


@pytest.fixture
def world(env):
    w = {"cid": env.cluster("c1")}
    w["rg"] = env.insert("resource_groups", name="g", cluster_id=w["cid"], quenlor_id=7)
    w["rg2"] = env.insert("resource_groups", name="g2", cluster_id=w["cid"], quenlor_id=8)
    env.sim.update_state({"instance_transition_delay": 0.2, "instances": [
        {"name": "vm1", "id": 1, "uuid": "u-1", "resource_group_id": 7, "state": "SHUTOFF", "networks": []},
    ]})
    w["vm"] = env.insert("instances", name="vm1", cluster_id=w["cid"], quenlor_id=1, uuid="u-1",
                         resource_group_id=w["rg"], state="SHUTOFF", flavor_id=0, node_id=0)
    return w


def state(env, inst):
    return env.rows("SELECT state FROM instances WHERE id = %d" % inst)[0][0]


def wait_state(env, w, want, timeout=20):
    deadline = time.time() + timeout
    while state(env, w["vm"]) != want:
        assert time.time() < deadline, state(env, w["vm"])
        time.sleep(0.1)


def test_power_actions_follow_the_controller(env, world):
    w = world
    r = env.admin.put("/api/resource_groups/%d/instances/%d/start" % (w["rg"], w["vm"]))
    assert r.status_code == 200, r.text
    # The answer is the row as stored when the action was accepted.
    assert r.json()["id"] == w["vm"] and r.json()["state"] == "SHUTOFF"
    assert [c["path"] for c in env.sim.get_calls(method="PUT")] == ["api/instances/1/start"]
    # The background pull brings the controller's state in.
    wait_state(env, w, "ACTIVE")

    time.sleep(0.3)
    r = env.admin.put("/api/instances/%d/stop" % w["vm"])
    assert r.status_code == 200 and r.json()["state"] == "ACTIVE"
    # Stopping takes a while on the controller: the pull right after the stop sees it running;
    # once stopped, the next action's pull mirrors it.
    time.sleep(0.5)
    r = env.admin.put("/api/instances/%d/stop" % w["vm"])
    assert r.status_code == 422 and error(r) == (11150505, "Instance is not in active state.", [])


def test_destroy_answers_no_body_and_the_pull_removes_the_row(env, world):
    w = world
    env.sim.update_state({"instance_transition_delay": 0})
    r = env.admin.put("/api/instances/%d/destroy" % w["vm"])
    assert r.status_code == 204 and r.text == ""
    deadline = time.time() + 20
    while env.rows("SELECT COUNT(*) FROM instances WHERE deleted_at IS NULL")[0][0] != "0":
        assert time.time() < deadline
        time.sleep(0.1)


def test_action_refusals(env, world):
    w = world
    cases = [
        ("PUT", "/api/instances/%d/suspend" % w["vm"], 400, 10109220),
        ("PUT", "/api/instances/4294967296/start", 400, 10109219),
        # A bad group on the group route is refused, not taken for the global form.
        ("PUT", "/api/resource_groups/abc/instances/%d/start" % w["vm"], 400, 10109221),
        ("PUT", "/api/resource_groups/%d/instances/%d/start" % (w["rg2"], w["vm"]), 404, 10109221),
        ("PUT", "/api/instances/99999/start", 404, 10109212),
    ]
    for method, path, status, code in cases:
        r = env.admin.request(method, path)
        assert (r.status_code, error(r)[0]) == (status, code), (path, r.text)
    assert env.sim.get_calls(method="PUT") == []

    # The controller's code is raised into the controller range, without field errors.
    env.sim.update_state({"instance_refusals": {"1": {"code": 77, "message": "busy", "errors": [
        {"code": 1, "message": "x", "field": "f", "detail": ""}]}}})
    r = env.admin.put("/api/instances/%d/start" % w["vm"])
    assert r.status_code == 422 and error(r) == (11000077, "busy", [])
    env.sim.update_state({"instance_refusals": {}})

    env.sim.add_fault("error", method="PUT", path="api/instances/1/start", status=500, body="oops")
    r = env.admin.put("/api/instances/%d/start" % w["vm"])
    assert r.status_code == 500 and r.json()["errors"] == ["Failed to run command on Quenlor Cluster "]

    env.sim.add_fault("drop", method="PUT", path="api/instances/1/start", apply=False)
    r = env.admin.put("/api/instances/%d/start" % w["vm"])
    assert r.status_code == 500 and error(r)[0] == 10109217

    # Accepted with an answer that names no VM: still the VM.
    env.sim.add_fault("not_json", method="PUT", path="api/instances/1/start")
    r = env.admin.put("/api/instances/%d/start" % w["vm"])
    assert r.status_code == 200 and r.json()["id"] == w["vm"]

    env.sql("UPDATE clusters SET status='disabled' WHERE id=%d" % w["cid"])
    r = env.admin.put("/api/instances/%d/start" % w["vm"])
    assert r.status_code == 500 and error(r)[0] == 10109216


def test_credentials(env, world):
    w = world
    r = env.admin.get("/api/resource_groups/%d/instances/%d/credentials" % (w["rg"], w["vm"]))
    assert r.status_code == 200 and r.json() == {"username": "orvella", "password": "pw-1"}
    assert "pw-1" not in env.srv.log()
    r = env.admin.get("/api/resource_groups/%d/instances/%d/credentials" % (w["rg2"], w["vm"]))
    assert r.status_code == 404 and error(r)[0] == 10109205
    env.sim.update_state({"instance_refusals": {"1": {"code": 5, "message": "no", "errors": []}}})
    r = env.admin.get("/api/instances/%d/credentials" % w["vm"])
    assert r.status_code == 422 and error(r)[0] == 11000005
    env.sql("UPDATE clusters SET status='disabled' WHERE id=%d" % w["cid"])
    r = env.admin.get("/api/instances/%d/credentials" % w["vm"])
    assert r.status_code == 500 and error(r)[0] == 10109112


def test_deletion(env, world):
    w = world
    env.insert("instance_interfaces", instance_id=w["vm"], cluster_id=w["cid"], quenlor_id=3, name="eth0",
               network_id=0, ip="10.0.0.1", mac="aa", associated_ip="", can_be_associated=False)
    env.sim.update_state({"instance_refusals": {"1": {"code": 5, "message": "no", "errors": []}}})
    r = env.admin.delete("/api/instances/%d" % w["vm"])
    assert r.status_code == 500 and error(r)[0] == 10109122
    env.sim.update_state({"instance_refusals": {}})
    r = env.admin.delete("/api/resource_groups/%d/instances/%d" % (w["rg2"], w["vm"]))
    assert r.status_code == 404 and error(r)[0] == 10109206

    r = env.admin.delete("/api/resource_groups/%d/instances/%d" % (w["rg"], w["vm"]))
    assert r.status_code == 204 and r.text == ""
    assert env.sim.get_calls(method="DELETE", path="api/instances/1")
    # The VM row and its interface rows go together.
    assert env.rows("SELECT COUNT(*) FROM instances WHERE deleted_at IS NULL")[0][0] == "0"
    assert env.rows("SELECT COUNT(*) FROM instance_interfaces WHERE deleted_at IS NULL")[0][0] == "0"
    r = env.admin.delete("/api/instances/%d" % w["vm"])
    assert r.status_code == 404 and error(r)[0] == 10109197


def test_reads_and_the_cluster_filter(env, world):
    w = world
    off = env.cluster("off", status="disabled")
    rg_off = env.insert("resource_groups", name="g3", cluster_id=off, quenlor_id=9)
    vm_off = env.insert("instances", name="vm9", cluster_id=off, quenlor_id=9, uuid="u-9",
                        resource_group_id=rg_off, state="ACTIVE", flavor_id=0, node_id=0)
    cases = [
        ("", {w["vm"]}),
        ("?cluster_id=%d" % w["cid"], {w["vm"]}),
        ("?cluster_id=%d&cluster_id=%d" % (off, w["cid"]), {w["vm"]}),
        ("?cluster_id=%d" % off, set()),
        ("?cluster_id=abc", set()),  # only bad values select nothing
        ("?cluster_id=abc&cluster_id=%d" % w["cid"], {w["vm"]}),
    ]
    for query, want in cases:
        r = env.admin.get("/api/instances" + query)
        assert r.status_code == 200 and {v["id"] for v in r.json()} == want, (query, r.text)
    # A VM of a disabled cluster is still served, with an empty group.
    r = env.admin.get("/api/instances/%d" % vm_off)
    assert r.status_code == 200 and r.json()["resource_group"]["id"] == 0
    assert r.json()["networks"] is None and "vdisks" not in r.json() and "image" not in r.json()
    assert env.admin.get("/api/resource_groups/%d/instances" % w["rg2"]).json() == []
    r = env.admin.get("/api/resource_groups/%d/instances/%d" % (w["rg2"], w["vm"]))
    assert r.status_code == 404 and error(r)[0] == 10109204


def test_access_on_a_table_of_roles(env, world):
    w = world
    ops = env.insert("roles", name="ops", status="enabled", number_users=0, permissions="")
    env.insert("permissions", role_id=ops, resource_group_id=w["rg"])
    env.insert("roles", name="dev", status="enabled", number_users=0, permissions="")
    other = env.insert("roles", name="other", status="enabled", number_users=0, permissions="")
    env.insert("permissions", role_id=other, resource_group_id=w["rg2"])
    for i, (role, allowed) in enumerate([("ops", True), ("dev", False), ("other", False)]):
        uid, pw = make_user(env.srv, env.admin, "user%d" % i)
        env.sql("UPDATE users SET role='%s' WHERE id=%d" % (role, uid))
        s = login(env.srv, "user%d" % i, pw)
        checks = [
            (s.get("/api/instances/%d" % w["vm"]), 10100002),
            (s.get("/api/resource_groups/%d/instances" % w["rg"]), 10109102),
            (s.get("/api/instances/%d/credentials" % w["vm"]), 10109110),
            (s.put("/api/instances/%d/start" % w["vm"]), 10109214),
        ]
        for r, code in checks:
            if allowed:
                assert r.status_code == 200, (role, r.url, r.text)
            else:
                assert r.status_code == 403 and error(r) == (code, NOT_ALLOWED, []), (role, r.url, r.text)
        listed = {v["id"] for v in s.get("/api/instances").json()}
        assert listed == ({w["vm"]} if allowed else set()), role
        if not allowed:
            r = s.delete("/api/instances/%d" % w["vm"])
            assert r.status_code == 403 and error(r)[0] == 10109118, role
    assert env.rows("SELECT COUNT(*) FROM instances WHERE deleted_at IS NULL")[0][0] == "1"


def test_served_interfaces_on_a_table_of_addresses(env, world):
    w = world
    shown = env.insert("networks", cluster_id=w["cid"], quenlor_id=51, name="lan", is_hidden=False)
    hidden = env.insert("networks", cluster_id=w["cid"], quenlor_id=52, name="secret", is_hidden=True)
    cases = [
        # address, network, served name, hidden
        ("11.1.0.5", 0, "VNC Network", True),
        ("11.1.0.6", shown, "VNC Network", False),
        ("12.1.0.5", 0, "Cloud-Init Network", True),
        ("", shown, "Cloud-Init Network", False),
        ("11.1", shown, "lan", False),  # no second point: an address like any other
        ("10.0.0.5", hidden, "secret", True),
        ("10.0.0.6", 0, "eth%d", True),  # no network: the interface's own name
    ]
    for i, (ip, net, _, _) in enumerate(cases):
        env.insert("instance_interfaces", instance_id=w["vm"], cluster_id=w["cid"], quenlor_id=i + 1,
                   name="eth%d" % i, network_id=net, ip=ip, mac="m", associated_ip="", can_be_associated=False)
    served = env.admin.get("/api/instances/%d" % w["vm"]).json()["networks"]
    got = [(n["ip"], n["network_name"], n["is_hidden"]) for n in served]
    want = [(ip, name.replace("%d", str(i)), hid) for i, (ip, _, name, hid) in enumerate(cases)]
    assert got == want


def test_all_instances_list_the_newest_cluster_first(env, world):
    w = world
    newer = env.cluster("c2")
    env.sql("UPDATE clusters SET created_at = NOW() + INTERVAL 1 HOUR WHERE id = %d" % newer)
    rg = env.insert("resource_groups", name="g9", cluster_id=newer, quenlor_id=9)
    vm = env.insert("instances", name="vm9", cluster_id=newer, quenlor_id=9, uuid="u-9", resource_group_id=rg,
                    state="ACTIVE", flavor_id=0, node_id=0)
    assert [v["id"] for v in env.admin.get("/api/instances").json()] == [vm, w["vm"]]


def test_long_lists_are_whole_and_agree_with_each_vm(env, world):
    """A group of more VMs than the list reads at once, each with the parts a VM shows: every VM
    is listed once, in ID order, and as the single-VM route serves it."""
    w = world
    own = env.insert("images", cluster_id=w["cid"], quenlor_id=3, name="deb")
    other = env.insert("images", cluster_id=env.cluster("c2"), quenlor_id=4, name="elsewhere")
    lan = env.insert("networks", cluster_id=w["cid"], quenlor_id=51, name="lan", is_hidden=False)
    values = ",".join("(NOW(), NOW(), 'vm%d', %d, %d, 'u-%d', %d, 'ACTIVE', 0, 0, %s)"
                      % (q, w["cid"], q, q, w["rg"], (own, other, "NULL")[q % 3]) for q in range(2, 4102))
    env.sql("INSERT INTO instances (created_at, updated_at, name, cluster_id, quenlor_id, uuid, resource_group_id, "
            "state, flavor_id, node_id, image_id) VALUES " + values)
    ids = [int(r[0]) for r in env.rows("SELECT id FROM instances WHERE resource_group_id = %d ORDER BY id" % w["rg"])]
    assert len(ids) == 4101
    # Parts on VMs of the first, the second and the last page.
    dressed = [ids[1], ids[2100], ids[-1]]
    for i, vm in enumerate(dressed):
        for n in range(2):
            env.insert("instance_interfaces", instance_id=vm, cluster_id=w["cid"], quenlor_id=10 * i + n,
                       name="eth%d" % n, network_id=lan, ip="10.0.%d.%d" % (i, n), mac="m", associated_ip="",
                       can_be_associated=False)
        env.insert("vdisks", instance_id=vm, cluster_id=w["cid"], quenlor_id=i + 1, name="d%d" % i)
        env.insert("pci_devs", vm=vm, cluster_id=w["cid"], quenlor_id=i + 1, resource_group_id=w["rg"])
        env.insert("plt_devs", vm=vm, cluster_id=w["cid"], quenlor_id=i + 1, resource_group_id=w["rg"],
                   model_name="tpm")
    # What the served group lists, for both groups: the list reads it for many groups at once.
    ds = env.insert("datastores", cluster_id=w["cid"], quenlor_id="ds-1", name="a")
    for rg in (w["rg"], w["rg2"]):
        env.insert("resource_group_datastores", datastore_id=ds, resource_group_id=rg)
        env.insert("cores", cluster_id=w["cid"], quenlor_id="n1_0_%d" % rg, resource_group_id=rg)
    env.insert("resource_group_networks", network_id=lan, resource_group_id=w["rg2"])
    env.insert("instances", name="other", cluster_id=w["cid"], quenlor_id=9999, uuid="u-o", resource_group_id=w["rg2"],
               state="ACTIVE", flavor_id=0, node_id=0)
    for path in ("/api/instances", "/api/resource_groups/%d/instances" % w["rg"]):
        listed = env.admin.get(path)
        assert listed.status_code == 200, listed.text
        assert [v["id"] for v in listed.json() if v["resource_group_id"] == w["rg"]] == ids, path
    everything = env.admin.get("/api/instances").json()
    assert everything[-1]["name"] == "other"
    assert everything[-1] == env.admin.get("/api/instances/%d" % everything[-1]["id"]).json()
    assert [n["name"] for n in everything[-1]["resource_group"]["networks"]] == ["lan"]
    by_id = {v["id"]: v for v in listed.json()}
    assert len(by_id[ids[0]]["resource_group"]["cores"]) == 1 and len(by_id[ids[0]]["resource_group"]["datastores"]) == 1
    for vm in dressed + [ids[0], ids[2], ids[3]]:
        assert by_id[vm] == env.admin.get("/api/instances/%d" % vm).json(), vm
    shown = by_id[dressed[1]]
    assert [n["network_name"] for n in shown["networks"]] == ["lan", "lan"]
    assert len(shown["vdisks"]) == 1 and len(shown["pci_devs"]) == 1 and len(shown["plt_devs"]) == 1
    # An image is shown only when it is of the VM's own cluster (VM q has image (own, other, none)[q % 3]).
    assert by_id[ids[2]]["image"]["name"] == "deb"
    assert "image" not in by_id[ids[3]] and "image" not in by_id[ids[1]]
