"""The instance pull against the simulated controller, started in the background by a power action:
a table of row changes (new, changed, moved to another group, gone) with interfaces and user data,
the fields the controller does not send, and the controller answers that must change no row."""

import time

import pytest

from cluster_ops import node
from storage_env import env  # noqa: F401  (env is the fixture)


def vm(qid, rg_q, **kw):
    rec = {"name": "vm%d" % qid, "id": qid, "uuid": "u-%d" % qid, "resource_group_id": rg_q, "node": "n-5",
           "state": "ACTIVE", "networks": [], "pci_devs": [], "plt_devs": [], "has_cloudinit": False}
    rec.update(kw)
    return rec


def iface(qid, ip, mac, net_q=51, name="eth0"):
    return {"id": qid, "name": name, "network_id": net_q, "ip": ip, "mac": mac, "associated_ip": "",
            "can_be_associated": False}


@pytest.fixture
def world(env):
    w = {"cid": env.cluster()}
    c = w["cid"]
    w["rg1"] = env.insert("resource_groups", name="g1", cluster_id=c, quenlor_id=7)
    w["rg2"] = env.insert("resource_groups", name="g2", cluster_id=c, quenlor_id=8)
    w["flavor"] = env.insert("flavors", cluster_id=c, quenlor_id=31, name="small")
    w["image"] = env.insert("images", cluster_id=c, quenlor_id=41, name="deb")
    w["node"] = node(env, c, "n-5")
    w["net"] = env.insert("networks", cluster_id=c, quenlor_id=51, name="lan")
    w["net2"] = env.insert("networks", cluster_id=c, quenlor_id=52, name="wan")
    env.sim.update_state({"instance_transition_delay": 0})
    return w


def row(env, w, qid, rg, **kw):
    values = dict(name="vm%d" % qid, cluster_id=w["cid"], quenlor_id=qid, uuid="u-%d" % qid, resource_group_id=rg,
                  state="ACTIVE", flavor_id=0, node_id=w["node"])
    values.update(kw)
    return env.insert("instances", **values)


def iface_row(env, w, inst, qid, ip, mac):
    return env.insert("instance_interfaces", instance_id=inst, cluster_id=w["cid"], quenlor_id=qid, name="eth0",
                      network_id=w["net"], ip=ip, mac=mac, associated_ip="", can_be_associated=False)


def pull(env, inst_id, check, timeout=20):
    """Starts the background pull with a power action and waits until `check()` holds."""
    r = env.admin.put("/api/instances/%d/restart" % inst_id)
    assert r.status_code == 200, r.text
    deadline = time.time() + timeout
    while not check():
        assert time.time() < deadline, "the pull did not bring the expected rows"
        time.sleep(0.1)


def live(env, where):
    return env.rows("SELECT id, name, resource_group_id, state, flavor_id, image_id, boot_from_cdrom, "
                    "active_before_update, user_data FROM instances WHERE deleted_at IS NULL AND " + where)


def test_a_table_of_row_changes(env, world):
    w = world
    a = row(env, w, 1, w["rg1"], flavor_id=w["flavor"], image_id=w["image"], boot_from_cdrom=True,
            active_before_update=True)
    kept = iface_row(env, w, a, 11, "10.0.0.1", "aa:aa")
    dropped = iface_row(env, w, a, 12, "10.0.0.5", "cc:cc")
    gone = row(env, w, 3, w["rg1"])
    gone_iface = iface_row(env, w, gone, 31, "10.0.0.3", "dd:dd")
    moved = row(env, w, 4, w["rg1"])
    env.sim.update_state({"instances": [
        # changed: a flavor that is not mirrored, no image, an interface with a new address,
        # MAC and network, its second interface dropped
        vm(1, 7, name="renamed", flavor_id=999, networks=[iface(11, "10.0.0.2", "bb:bb", net_q=52)]),
        # new, with cloud-init
        vm(2, 8, has_cloudinit=True, flavor_id=31, image_id=41, boot_from_cd_rom=True,
           networks=[iface(21, "10.0.1.1", "ee:ee")]),
        # moved to the other group
        vm(4, 8),
    ], "user_data": {"2": {"userdata": "#cloud-config", "metadata": "m", "reboot_instance": True}}})

    pull(env, a, lambda: len(live(env, "quenlor_id = 2")) == 1 and not live(env, "quenlor_id = 3"))

    # name, group, state, flavor, image, boot flag, update mark, user data
    assert live(env, "quenlor_id = 1") == [[str(a), "renamed", str(w["rg1"]), "ACTIVE", str(w["flavor"]), "NULL",
                                            "1", "1", "NULL"]]
    new = live(env, "quenlor_id = 2")[0]
    assert new[1:] == ["vm2", str(w["rg2"]), "ACTIVE", str(w["flavor"]), str(w["image"]), "1", "0",
                       "#cloud-config"]
    assert live(env, "quenlor_id = 4") == [[str(moved), "vm4", str(w["rg2"]), "ACTIVE", "0", "NULL", "NULL", "NULL",
                                                "NULL"]]

    ifaces = env.rows("SELECT id, quenlor_id, ip, mac, network_id FROM instance_interfaces "
                      "WHERE deleted_at IS NULL ORDER BY id")
    assert [str(kept), "11", "10.0.0.2", "bb:bb", str(w["net2"])] in ifaces
    assert not [f for f in ifaces if f[0] in (str(dropped), str(gone_iface))]
    assert [f[1:] for f in ifaces if f[1] == "21"] == [["21", "10.0.1.1", "ee:ee", str(w["net"])]]

    served = env.admin.get("/api/instances/%d" % a).json()
    assert served["networks"][0]["network_name"] == "wan" and served["boot_from_cd_rom"] is True
    assert "image" not in served


def test_an_unchanged_pull_writes_no_row(env, world):
    w = world
    a = row(env, w, 1, w["rg1"])
    env.sim.update_state({"instances": [vm(1, 7, networks=[iface(11, "10.0.0.2", "bb:bb")])]})
    pull(env, a, lambda: env.rows("SELECT COUNT(*) FROM instance_interfaces")[0][0] == "1")
    time.sleep(0.5)
    before = env.rows("SELECT updated_at FROM instances UNION ALL SELECT updated_at FROM instance_interfaces")
    calls = len(env.sim.get_calls(method="GET", path="api/resource_groups/{id}/instances"))
    time.sleep(1.1)  # a changed row would get a later updated_at
    pull(env, a, lambda: len(env.sim.get_calls(method="GET", path="api/resource_groups/{id}/instances")) >= calls + 2)
    time.sleep(0.5)
    assert env.rows("SELECT updated_at FROM instances UNION ALL SELECT updated_at FROM instance_interfaces") == before


@pytest.mark.parametrize("fault", [
    {"kind": "error", "status": 500},
    {"kind": "not_json"},
    {"kind": "drop", "apply": False},
])
def test_a_failed_group_list_removes_nothing(env, world, fault):
    w = world
    a = row(env, w, 1, w["rg1"])
    b = row(env, w, 2, w["rg2"])
    env.sim.update_state({"instances": [vm(1, 7)]})  # the controller no longer has VM 2
    kind = fault.pop("kind")
    # The first group lists fine, the second fails.
    env.sim.add_fault(kind, method="GET", path="api/resource_groups/8/instances", times=0, **fault)
    pull(env, a, lambda: env.sim.get_calls(method="GET", path="api/resource_groups/8/instances"))
    time.sleep(0.5)
    assert [r[0] for r in live(env, "1=1")] == [str(a), str(b)]
