"""A VM's CD-ROM drive and PCI devices (the controller's answer written into the mirror at
once), its cloud-init data and its network interfaces."""

import pytest

from storage_env import env, error, plain  # noqa: F401  (env is the fixture)
from test_instance_ops_calls import World, controller_calls


def vm_record(**extra):
    """The simulated controller's record of VM 30 in group 1."""
    rec = {"id": 30, "name": "vm", "uuid": "u-30", "resource_group_id": 1, "state": "ACTIVE",
           "memory_mb": 256, "vcpus": 1, "networks": [], "pci_devs": [], "plt_devs": []}
    rec.update(extra)
    return rec


@pytest.fixture
def w(env):
    world = World(env)
    env.sim.update_state({"instances": [vm_record()]})
    return world


def test_cdrom_attach_and_detach(w):
    env = w.env
    image = env.insert("images", cluster_id=w.cid, quenlor_id=5, name="iso")
    foreign_image = env.insert("images", cluster_id=w.other_cid, quenlor_id=5, name="iso")
    ds = env.insert("datastores", cluster_id=w.cid, quenlor_id="ds-a", name="a")
    foreign_ds = env.insert("datastores", cluster_id=w.other_cid, quenlor_id="ds-a", name="a")
    path = "/api/resource_groups/%d/instances/%d/attach_cdrom" % (w.rg, w.inst)
    for body, code, text in [
        # The image is looked up first.
        ({"image_id": foreign_image, "datastore_id": foreign_ds}, 10109253, "Image not found."),
        ({"image_id": image, "datastore_id": foreign_ds}, 10109254, "Datastore not found."),
    ]:
        r = w.ops.put(path, json=body)
        assert r.status_code == 404 and error(r)[:2] == (code, text), r.text
    assert controller_calls(env) == []

    r = w.ops.put(path, json={"image_id": image, "datastore_id": ds, "is_bootable": True})
    assert r.status_code == 200, r.text
    assert w.sent("PUT", "api/instances/30/attach_cdrom") == {"datastore_id": "ds-a", "is_bootable": True,
                                                              "image_id": 5}
    assert r.json()["id"] == w.inst and r.json()["cd_rom_image_id"] == image
    assert env.rows("SELECT cdrom_image_id, boot_from_cdrom, state FROM instances WHERE id=%d" % w.inst) == [
        [str(image), "1", "ACTIVE"]]

    r = w.ops.put("/api/instances/%d/detach_cdrom" % w.inst)
    assert r.status_code == 200, r.text
    assert r.json().get("cd_rom_image_id") is None
    assert env.rows("SELECT cdrom_image_id FROM instances WHERE id=%d" % w.inst) == [["NULL"]]
    # An empty drive: the controller's refusal, without its field errors.
    r = w.ops.put("/api/instances/%d/detach_cdrom" % w.inst)
    assert r.status_code == 422 and error(r) == (11006103, "no image in the drive", [])


def test_pci_devices_follow_the_controllers_answer(w):
    env = w.env
    gpu = env.insert("pci_devs", cluster_id=w.cid, quenlor_id=4, resource_group_id=w.rg)
    old = env.insert("pci_devs", cluster_id=w.cid, quenlor_id=6, resource_group_id=w.rg, vm=w.inst)
    foreign = env.insert("pci_devs", cluster_id=w.other_cid, quenlor_id=4)
    env.sim.update_state({"pcidevs": [{"id": 4, "vm": ""}, {"id": 6, "vm": ""}]})
    path = "/api/instances/%d/pcidevs" % w.inst
    r = w.ops.post(path, json={"ids": [gpu, foreign]})
    assert r.status_code == 404 and error(r)[:2] == (10109276, "PCI device not found.")
    assert controller_calls(env) == []

    r = w.ops.post(path, json={"ids": [gpu]})
    assert r.status_code == 200, r.text
    assert w.sent("POST", "api/instances/30/pcidevs") == {"ids": [4]}
    # The answer lists device 4 only: device 6, no longer listed, loses its owner.
    assert [d["id"] for d in r.json()["pci_devs"]] == [gpu]
    assert env.rows("SELECT id, vm FROM pci_devs WHERE cluster_id=%d ORDER BY id" % w.cid) == [
        [str(gpu), str(w.inst)], [str(old), "NULL"]]

    r = w.ops.delete("/api/resource_groups/%d/instances/%d/pcidevs" % (w.rg, w.inst), json={"ids": [gpu]})
    assert r.status_code == 200, r.text
    assert r.json().get("pci_devs") in (None, [])
    assert env.rows("SELECT vm FROM pci_devs WHERE id=%d" % gpu) == [["NULL"]]
    # Without "ids" the controller is sent null and decides.
    r = w.ops.post(path, json={})
    assert w.sent("POST", "api/instances/30/pcidevs") == {"ids": None}
    assert r.status_code == 422 and error(r) == (11006105, "ids must be a list", [])


def test_a_device_answer_that_is_no_record_changes_no_row(w):
    env = w.env
    env.sim.add_fault("not_json", path="api/instances/30/pcidevs")
    r = w.ops.post("/api/instances/%d/pcidevs" % w.inst, json={"ids": []})
    assert r.status_code == 500, r.text
    assert env.rows("SELECT name, state FROM instances WHERE id=%d" % w.inst) == [["vm", "NULL"]]
    env.sim.add_fault("not_json", path="api/instances/30/attach_cdrom", status=500)
    image = env.insert("images", cluster_id=w.cid, quenlor_id=5, name="iso")
    ds = env.insert("datastores", cluster_id=w.cid, quenlor_id="ds-a", name="a")
    r = w.ops.put("/api/instances/%d/attach_cdrom" % w.inst, json={"image_id": image, "datastore_id": ds})
    assert r.status_code == 500 and plain(r) == ["Failed to attach CDROM to instance on the Quenlor API"]


def test_cloud_init_data(w):
    env = w.env
    r = w.ops.get("/api/resource_groups/%d/instances/%d/user_data" % (w.rg, w.inst))
    assert r.status_code == 200 and r.json() == {"userdata": "#cloud-config", "metadata": "m: 1",
                                                 "reboot_instance": False}, r.text
    new = {"userdata": "#cloud-config\nusers: []", "metadata": "m: 2", "reboot_instance": True}
    r = w.ops.put("/api/instances/%d/user_data" % w.inst, json=new)
    assert r.status_code == 200 and r.text == "", r.text
    assert w.sent("PUT", "api/instances/30/user_data") == new
    assert w.ops.get("/api/instances/%d/user_data" % w.inst).json() == new

    env.sim.add_fault("error", path="api/instances/30/user_data", body={
        "code": 9, "message": "locked", "errors": [{"code": 1, "message": "m", "field": "f", "detail": ""}]})
    r = w.ops.put("/api/instances/%d/user_data" % w.inst, json={"userdata": "x"})
    assert r.status_code == 422 and error(r) == (11000009, "locked", [])
    env.sim.add_fault("not_json", path="api/instances/30/user_data", status=500)
    r = w.ops.put("/api/instances/%d/user_data" % w.inst, json={"userdata": "x"})
    assert r.status_code == 500 and error(r)[:2] == (10109311, "Failed to update instance's user data")
    assert w.ops.get("/api/instances/%d/user_data" % w.inst).json() == new

    env.sql("UPDATE instances SET has_cloudinit=0 WHERE id=%d" % w.inst)
    env.sim.clear_calls()
    r = w.ops.get("/api/instances/%d/user_data" % w.inst)
    assert r.status_code == 404 and error(r)[:2] == (10109404, "Instance has no cloud init.")
    r = w.ops.put("/api/instances/%d/user_data" % w.inst, json=new)
    assert r.status_code == 404 and error(r)[:2] == (10109405, "Instance has no cloud init.")
    assert controller_calls(env) == []


def test_interfaces(w):
    env = w.env
    net = env.insert("networks", cluster_id=w.cid, quenlor_id=70, name="lan")
    foreign = env.insert("networks", cluster_id=w.other_cid, quenlor_id=70, name="lan")
    r = w.ops.post("/api/instances/%d/interfaces/%d" % (w.inst, foreign))
    assert r.status_code == 404 and error(r)[:2] == (10109332, "Network not found.")
    assert controller_calls(env) == []

    r = w.ops.post("/api/instances/%d/interfaces/%d" % (w.inst, net))
    assert r.status_code == 200, r.text
    assert w.sent("POST", "api/instances/30/interfaces") == {"network_id": 70}
    iface = r.json()
    rows = env.rows("SELECT id, quenlor_id, network_id, ip, deleted_at FROM instance_interfaces "
                    "WHERE instance_id=%d" % w.inst)
    assert rows == [[str(iface["id"]), "101", str(net), "10.99.0.101", "NULL"]]
    assert iface["network_id"] == net and iface["ip"] == "10.99.0.101"

    # A refusal of an addition keeps the controller's field errors.
    env.sim.add_fault("error", path="api/instances/30/interfaces", body={
        "code": 8, "message": "full", "errors": [{"code": 2, "message": "m", "field": "f", "detail": ""}]})
    r = w.ops.post("/api/instances/%d/interfaces/%d" % (w.inst, net))
    assert r.status_code == 422 and error(r) == (11000008, "full", [2])

    other = env.insert("instances", cluster_id=w.cid, quenlor_id=31, resource_group_id=w.rg, name="vm2")
    theirs = env.insert("instance_interfaces", instance_id=other, cluster_id=w.cid, quenlor_id=5)
    r = w.ops.delete("/api/instances/%d/interfaces/%d" % (w.inst, theirs))
    assert r.status_code == 404 and error(r)[:2] == (10109342, "Network Interface not found.")
    r = w.ops.delete("/api/instances/%d/interfaces/%d" % (w.inst, iface["id"]))
    assert r.status_code == 204 and r.text == "", r.text
    assert w.calls("DELETE", "api/instances/30/interfaces/101")
    assert env.rows("SELECT deleted_at IS NULL FROM instance_interfaces WHERE id=%d" % iface["id"]) == [["0"]]
    # The controller no longer knows it: its refusal carries no field errors.
    env.sql("UPDATE instance_interfaces SET deleted_at=NULL WHERE id=%d" % iface["id"])
    r = w.ops.delete("/api/instances/%d/interfaces/%d" % (w.inst, iface["id"]))
    assert r.status_code == 422 and error(r) == (11006106, "interface not found", [])
