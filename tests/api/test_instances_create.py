"""Creation of a VM in a resource group against the simulated controller: the body sent on a table
of options (every local ID mapped to the cluster's own, the null and omission rules), the
refusals for objects of another cluster, the controller's errors, and the stored and served VM."""

import json
import threading
import time

import pytest

from accounts import login, make_user
from cluster_ops import node
from storage_env import env, error  # noqa: F401  (env is the fixture)


@pytest.fixture
def world(env):
    w = {"cid": env.cluster("c1"), "other": env.cluster("c2")}
    c, o = w["cid"], w["other"]
    w["rg"] = env.insert("resource_groups", name="g", cluster_id=c, quenlor_id=7)
    w["flavor"] = env.insert("flavors", cluster_id=c, quenlor_id=31, name="small")
    w["image"] = env.insert("images", cluster_id=c, quenlor_id=41, name="deb")
    w["cdrom"] = env.insert("images", cluster_id=c, quenlor_id=42, name="iso")
    w["node"] = node(env, c, "n-5")
    w["net"] = env.insert("networks", cluster_id=c, quenlor_id=51, name="lan")
    w["pci"] = env.insert("pci_devs", cluster_id=c, quenlor_id=61, resource_group_id=w["rg"])
    w["plt"] = env.insert("plt_devs", cluster_id=c, quenlor_id=71, resource_group_id=w["rg"], model_name="m")
    # The same kinds of object on another cluster.
    w["o_flavor"] = env.insert("flavors", cluster_id=o, quenlor_id=131, name="other")
    w["o_image"] = env.insert("images", cluster_id=o, quenlor_id=141, name="other")
    w["o_node"] = node(env, o, "n-9")
    w["o_net"] = env.insert("networks", cluster_id=o, quenlor_id=151, name="other")
    w["o_pci"] = env.insert("pci_devs", cluster_id=o, quenlor_id=161)
    w["o_plt"] = env.insert("plt_devs", cluster_id=o, quenlor_id=171, model_name="m")
    return w


BASE = {"name": "vm1", "hostname": "h1", "datastores": {"root_disk": "ds-a", "snapshot_datastore": "ds-b"}}


def create(env, w, **extra):
    body = dict(BASE, **extra)
    return env.admin.post("/api/resource_groups/%d/instances" % w["rg"], json=body)


def sent(env):
    calls = env.sim.get_calls(method="POST", path="api/instances")
    assert len(calls) == 1, calls
    return json.loads(calls[0]["body"])


def test_body_sent_on_a_table_of_options(env, world):
    w = world
    sized = {"root_disk_gb": 10, "memory_mb": 512, "vcpus": 2}
    cases = [
        ("a flavor wins over sizes",
         dict(flavor_id=w["flavor"], extra_disk_1_gb=5, **sized),
         {"flavor_id": 31, "root_disk_gb": 0, "memory_mb": 0, "vcpus": 0, "extra_disk_1_gb": None,
          "extra_disk_2_gb": None, "image_id": None, "networks": [], "pcidev_ids": None, "pltdev_ids": None,
          "node_id": "", "resource_group_id": 7},
         ["cd_rom_image_id", "boot_from_cd_rom", "enable_factory_reset"]),
        ("sizes, every object, flags set",
         dict(extra_disk_1_gb=5, image_id=w["image"], node_id=w["node"], cd_rom_image_id=w["cdrom"],
              boot_from_cd_rom=True, enable_factory_reset=True, pcidev_ids=[w["pci"]], pltdev_ids=[w["plt"]],
              datastores={"root_disk": "ds-a", "snapshot_datastore": "ds-b", "extra_disk_1": "ds-c"}, **sized),
         {"flavor_id": None, "root_disk_gb": 10, "memory_mb": 512, "vcpus": 2, "extra_disk_1_gb": 5,
          "extra_disk_2_gb": None, "image_id": 41, "node_id": "n-5", "cd_rom_image_id": 42,
          "boot_from_cd_rom": True, "enable_factory_reset": True, "pcidev_ids": [61], "pltdev_ids": [71],
          "datastores": {"root_disk": "ds-a", "snapshot_datastore": "ds-b", "extra_disk_1": "ds-c"}},
         []),
        ("flags false are left out",
         dict(boot_from_cd_rom=False, enable_factory_reset=False, **sized),
         {"datastores": {"root_disk": "ds-a", "snapshot_datastore": "ds-b"}},
         ["cd_rom_image_id", "boot_from_cd_rom", "enable_factory_reset"]),
    ]
    keys = ["name", "image_id", "flavor_id", "datastores", "networks", "pcidev_ids", "pltdev_ids", "root_disk_gb",
            "extra_disk_1_gb", "extra_disk_2_gb", "memory_mb", "vcpus", "resource_group_id", "node_id", "hostname"]
    for name, extra, want, absent in cases:
        env.sim.clear_calls()
        r = create(env, w, **extra)
        assert r.status_code == 200, (name, r.text)
        body = sent(env)
        assert list(body)[:len(keys)] == keys, name
        assert list(body)[-1] == "cloudinit", name
        for k, v in want.items():
            assert body[k] == v, (name, k, body[k])
        for k in absent:
            assert k not in body, (name, k)


def test_networks_are_renamed_in_order_and_mapped(env, world):
    w = world
    nets = [{"network_id": w["net"], "name": "x", "ip": "10.0.0.9"}, {"network_id": w["net"], "name": "eth7"}]
    r = create(env, w, flavor_id=w["flavor"], networks=nets)
    assert r.status_code == 200, r.text
    sent_nets = sent(env)["networks"]
    assert [(n["name"], n["network_id"]) for n in sent_nets] == [("eth0", 51), ("eth1", 51)]
    assert sent_nets[0]["ip"] == "10.0.0.9"

    vm = r.json()
    # Served from the stored rows: local IDs, the interfaces, the memory key of the record.
    assert vm["flavor_id"] == w["flavor"] and vm["resource_group_id"] == w["rg"]
    assert [(n["name"], n["network_id"], n["network_name"]) for n in vm["networks"]] == \
        [("eth0", w["net"], "lan"), ("eth1", w["net"], "lan")]
    assert "memor=memory_mb" in vm and "memory_mb" not in vm
    assert env.admin.get("/api/instances/%d" % vm["id"]).json()["uuid"] == vm["uuid"]
    assert env.rows("SELECT COUNT(*) FROM instances WHERE deleted_at IS NULL")[0][0] == "1"


def test_refusals_before_any_controller_call(env, world):
    w = world
    sized = {"root_disk_gb": 10, "memory_mb": 512, "vcpus": 2}
    cases = [
        ("no flavor and no vcpus", {"root_disk_gb": 10, "memory_mb": 512, "image_id": w["o_image"]}, 400, 10109323),
        ("flavor of another cluster", {"flavor_id": w["o_flavor"]}, 404, 10109229),
        ("network of another cluster", dict(networks=[{"network_id": w["o_net"]}], **sized), 404, 10109296),
        ("unknown network", dict(networks=[{"network_id": 99999}], **sized), 404, 10109296),
        ("PCI device of another cluster", dict(pcidev_ids=[w["o_pci"]], **sized), 404, 10109317),
        ("platform device of another cluster", dict(pltdev_ids=[w["o_plt"]], **sized), 404, 10109407),
        ("image of another cluster", dict(image_id=w["o_image"], **sized), 404, 10109318),
        ("node of another cluster", dict(node_id=w["o_node"], **sized), 404, 10109319),
        ("CD-ROM image of another cluster", dict(cd_rom_image_id=w["o_image"], **sized), 404, 10109320),
    ]
    for name, extra, status, code in cases:
        r = create(env, w, **extra)
        assert (r.status_code, error(r)[0]) == (status, code), (name, r.text)
    assert env.sim.get_calls(method="POST", path="api/instances") == []

    r = env.admin.post("/api/resource_groups/x/instances", json=BASE)
    assert r.status_code == 400 and error(r)[0] == 10109123
    r = env.admin.post("/api/resource_groups/%d/instances" % w["rg"], data="{")
    assert r.status_code == 400 and error(r) == (10109124, "Invalid Request data provided.", [])
    r = env.admin.post("/api/resource_groups/99999/instances", json=BASE)
    assert r.status_code == 404 and error(r)[0] == 10109125

    env.sql("UPDATE clusters SET status='disabled' WHERE id=%d" % w["cid"])
    r = create(env, w, flavor_id=w["flavor"])
    assert r.status_code == 500 and error(r) == (10109128, "Cluster is not connected.", [])


def test_a_role_without_the_group_is_refused(env, world):
    env.insert("roles", name="dev", status="enabled", number_users=0, permissions="")
    uid, pw = make_user(env.srv, env.admin, "user1")
    env.sql("UPDATE users SET role='dev' WHERE id=%d" % uid)
    s = login(env.srv, "user1", pw)
    r = s.post("/api/resource_groups/%d/instances" % world["rg"], json=dict(BASE, flavor_id=world["flavor"]))
    assert r.status_code == 403 and error(r)[0] == 10109126


def test_controller_failures(env, world):
    w = world
    two_lines = {"code": 1234, "message": "first\nsecond", "errors": [
        {"code": 5, "message": "bad", "field": "name", "detail": ""}]}
    env.sim.add_fault("error", method="POST", path="api/instances", status=422, body=two_lines)
    r = create(env, w, flavor_id=w["flavor"])
    assert r.status_code == 422 and error(r) == (11001234, "first second", [5])

    env.sim.add_fault("error", method="POST", path="api/instances", status=500, body="not an error body")
    r = create(env, w, flavor_id=w["flavor"])
    assert r.status_code == 500 and error(r)[0] == 10109130

    env.sim.add_fault("drop", method="POST", path="api/instances", apply=False)
    r = create(env, w, flavor_id=w["flavor"])
    assert r.status_code == 500 and error(r)[0] == 10109129

    env.sim.add_fault("not_json", method="POST", path="api/instances", apply=False)
    r = create(env, w, flavor_id=w["flavor"])
    assert r.status_code == 500 and error(r)[0] == 10109321
    assert env.rows("SELECT COUNT(*) FROM instances")[0][0] == "0"


def test_the_user_data_stays_out_of_the_log(env, world):
    secret = "#cloud-config\npassword: hunter2-secret"
    r = create(env, world, flavor_id=world["flavor"], cloudinit={"userdata": secret, "metadata": "m-secret"})
    assert r.status_code == 200, r.text
    assert sent(env)["cloudinit"]["userdata"] == secret
    log = env.srv.log()
    assert "Creating instance on cluster" in log
    assert "hunter2-secret" not in log and "m-secret" not in log


def test_a_pull_waits_for_a_running_creation(env, world):
    w = world
    env.sim.update_state({"instance_transition_delay": 0, "instances": [
        {"name": "old", "id": 99, "uuid": "u-99", "resource_group_id": 7, "state": "ACTIVE", "networks": []}]})
    old = env.insert("instances", name="old", cluster_id=w["cid"], quenlor_id=99, uuid="u-99",
                     resource_group_id=w["rg"], state="ACTIVE", flavor_id=0, node_id=0)
    env.sim.add_fault("delay", method="POST", path="api/instances", delay=1.0)
    done = []
    t = threading.Thread(target=lambda: done.append(create(env, w, flavor_id=w["flavor"])))
    t.start()
    deadline = time.time() + 10
    while not env.sim.get_calls(method="POST", path="api/instances"):
        assert time.time() < deadline
        time.sleep(0.02)
    # An action starts the cluster's pull at once; it must wait until the creation has stored
    # its VM, or it would insert the new VM a second time.
    assert env.admin.put("/api/instances/%d/restart" % old).status_code == 200
    t.join(20)
    assert done and done[0].status_code == 200, done
    deadline = time.time() + 10
    while not env.sim.get_calls(method="GET", path="api/resource_groups/7/instances"):
        assert time.time() < deadline
        time.sleep(0.05)
    posted = env.sim.get_calls(method="POST", path="api/instances")[0]["time"]
    listed = env.sim.get_calls(method="GET", path="api/resource_groups/7/instances")[0]["time"]
    assert listed >= posted + 0.9
    time.sleep(0.5)
    assert env.rows("SELECT COUNT(*) FROM instances WHERE deleted_at IS NULL AND quenlor_id <> 99")[0][0] == "1"
