"""Day-two operations on one VM against the simulated controller: resize, migration, rename,
CD-ROM and PCI devices, cloud-init data, interfaces and the external DHCP refresh; the checks
every one of them opens with; and the refusals passed on from the controller."""

import json
import time

import pytest

from accounts import login, make_user
from storage_env import env, error, plain  # noqa: F401  (env is the fixture)


class World:
    """Two clusters; the first holds the groups g1 (VM 30, role "ops" may use it) and g2."""

    def __init__(self, env):
        self.env = env
        self.cid = env.cluster()
        self.other_cid = env.cluster(name="c2", port=9)
        self.rg = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.rg2 = env.insert("resource_groups", name="g2", cluster_id=self.cid, quenlor_id=2)
        self.inst = env.insert("instances", cluster_id=self.cid, quenlor_id=30, resource_group_id=self.rg,
                               name="vm", has_cloudinit=True, user_data="#cloud-config", meta_data="m: 1",
                               v_cpus=1, memory_mb=256)
        role = env.insert("roles", name="ops", status="enabled", number_users=0, permissions="")
        env.insert("permissions", role_id=role, resource_group_id=self.rg)
        env.insert("roles", name="idle", status="enabled", number_users=0, permissions="")
        self.ops = self.user("ann", "ops")
        self.idle = self.user("bob", "idle")

    def user(self, name, role):
        uid, pw = make_user(self.env.srv, self.env.admin, name)
        self.env.sql("UPDATE users SET role='%s' WHERE id=%d" % (role, uid))
        return login(self.env.srv, name, pw)

    def calls(self, method, path):
        return self.env.sim.get_calls(method=method, path=path)

    def sent(self, method, path):
        calls = self.calls(method, path)
        assert calls, (method, path)
        return json.loads(calls[-1]["body"]) if calls[-1]["body"] else None


def controller_calls(env):
    return [c for c in env.sim.get_calls() if c["path"].startswith("api/instances")]


@pytest.fixture
def w(env):
    return World(env)


@pytest.mark.parametrize("method,path,body,code", [
    ("PUT", "/api/instances/x/resize", "{}", 10109232),
    ("PUT", "/api/instances/1/resize", "nope", 10109233),  # the body is read first
    ("PUT", "/api/resource_groups/x/instances/1/resize", "{}", 10109231),
    ("GET", "/api/instances/x/resize/flavors", None, 10109366),
    ("GET", "/api/instances/x/resize/datastores", None, 10109373),
    ("GET", "/api/instances/1/resize/datastores?flavor_id=a", None, 10109381),
    ("GET", "/api/instances/x/migrate/draviks", None, 10109356),
    ("PUT", "/api/instances/x/migrate", "nope", 10109345),
    ("PUT", "/api/instances/x/migrate", "{}", 10109346),
    ("PUT", "/api/instances/4294967296/rename", "{}", 10109288),
    ("PUT", "/api/resource_groups/x/instances/1/rename", "{}", 10109287),
    ("PUT", "/api/instances/1/rename", "[", 10109286),
    ("PUT", "/api/instances/x/attach_cdrom", "{}", 10109246),
    ("PUT", "/api/instances/1/attach_cdrom", "x", 10109244),
    ("PUT", "/api/resource_groups/x/instances/1/detach_cdrom", None, 10109255),
    ("PUT", "/api/instances/x/detach_cdrom", None, 10109256),
    ("POST", "/api/instances/1/pcidevs", "x", 10109263),
    ("POST", "/api/resource_groups/x/instances/1/pcidevs", "{}", 10109264),
    ("DELETE", "/api/instances/x/pcidevs", "{}", 10109268),
    ("GET", "/api/instances/x/user_data", None, 10109300),
    ("PUT", "/api/instances/1/user_data", "x", 10109316),
    ("GET", "/api/resource_groups/x/instances/1/user_data", None, 10109313),
    ("PUT", "/api/resource_groups/1/instances/x/user_data", "{}", 10109297),
    ("POST", "/api/instances/1/interfaces/x", None, 10109326),
    ("DELETE", "/api/instances/x/interfaces/1", None, 10109335),
    ("DELETE", "/api/instances/1/interfaces/x", None, 10109336),
    ("PUT", "/api/clusters/x/instances/refresh_external_dhcp_server_ips", None, 10109387),
])
def test_bad_input(env, method, path, body, code):
    r = env.admin.request(method, path, data=body)
    assert r.status_code == 400 and error(r)[0] == code, r.text
    assert controller_calls(env) == []


# (method, path with {rg} and {id}, body, codes of: missing, other group, no access, disabled)
OPERATIONS = [
    ("PUT", "/api/resource_groups/{rg}/instances/{id}/resize", {"flavor_id": 1},
     (10109234, 10109235, 10109237, 10109239)),
    ("GET", "/api/instances/{id}/resize/flavors", None, (10109367, None, 10109369, 10109371)),
    ("GET", "/api/instances/{id}/resize/datastores", None, (10109374, None, 10109377, 10109379)),
    ("GET", "/api/instances/{id}/migrate/draviks", None, (10109357, None, 10109360, 10109362)),
    ("PUT", "/api/instances/{id}/migrate", {"dravik": 1}, (10109347, None, 10109350, 10109352)),
    ("PUT", "/api/resource_groups/{rg}/instances/{id}/rename", {"name": "n"},
     (10109289, 10109290, 10109292, 10109294)),
    ("PUT", "/api/resource_groups/{rg}/instances/{id}/attach_cdrom", {}, (10109247, 10109248, 10109250, 10109252)),
    ("PUT", "/api/resource_groups/{rg}/instances/{id}/detach_cdrom", None, (10109257, 10109258, 10109260, 10109262)),
    ("POST", "/api/resource_groups/{rg}/instances/{id}/pcidevs", {"ids": []},
     (10109270, 10109271, 10109273, 10109275)),
    ("DELETE", "/api/resource_groups/{rg}/instances/{id}/pcidevs", {"ids": []},
     (10109278, 10109279, 10109281, 10109283)),
    ("GET", "/api/resource_groups/{rg}/instances/{id}/user_data", None, (10109301, 10109305, 10109302, 10109304)),
    ("PUT", "/api/resource_groups/{rg}/instances/{id}/user_data", {}, (10109306, 10109312, 10109307, 10109309)),
    ("POST", "/api/instances/{id}/interfaces/1", None, (10109327, None, 10109329, 10109331)),
    ("DELETE", "/api/instances/{id}/interfaces/1", None, (10109337, None, 10109339, 10109341)),
]


def test_common_checks_of_every_operation(w):
    env = w.env

    def call(session, method, path, body, rg, inst):
        return session.request(method, path.format(rg=rg, id=inst), json=body)

    for method, path, body, (missing, other, denied, disabled) in OPERATIONS:
        r = call(env.admin, method, path, body, w.rg, 999)
        assert r.status_code == 404 and error(r)[:2] == (missing, "Instance not found."), (path, r.text)
        if other:
            # The group check comes before the access check: the idle role sees the 404 too.
            r = call(w.idle, method, path, body, w.rg2, w.inst)
            assert r.status_code == 404 and error(r)[:2] == (
                other, "Instance not found in the given Resource Group."), (path, r.text)
        r = call(w.idle, method, path, body, w.rg, w.inst)
        assert r.status_code == 403 and error(r)[:2] == (
            denied, "You are not allowed to access the Resource Group and its resources."), (path, r.text)
    assert controller_calls(env) == []

    env.sql("UPDATE clusters SET status='disabled' WHERE id=%d" % w.cid)
    for method, path, body, codes in OPERATIONS:
        r = call(w.ops, method, path, body, w.rg, w.inst)
        assert r.status_code == 500 and error(r)[:2] == (codes[3], "Cluster is not connected."), (path, r.text)
    assert controller_calls(env) == []


def test_resize_maps_ids_and_sends_sizes_only_without_a_flavor(w):
    env = w.env
    flavor = env.insert("flavors", cluster_id=w.cid, quenlor_id=7, name="big", v_cpus=8)
    foreign_flavor = env.insert("flavors", cluster_id=w.other_cid, quenlor_id=7, name="big")
    ds = env.insert("datastores", cluster_id=w.cid, quenlor_id="ds-a", name="a")
    path = "/api/instances/%d/resize" % w.inst
    r = w.ops.put(path, json={"flavor_id": flavor, "extra_disk_2_ds": ds, "vcpus": 4, "memory_mb": 512,
                              "root_disk_gb": 9, "extra_disk_1_gb": 3})
    assert r.status_code == 204 and r.text == "", r.text
    assert w.sent("PUT", "api/instances/30/resize") == {
        "flavor_id": 7, "extra_disk_2_ds": "ds-a", "root_disk_gb": 0, "extra_disk_1_gb": None,
        "extra_disk_2_gb": None, "memory_mb": 0, "vcpus": 0}
    r = w.ops.put(path, json={"vcpus": 2, "memory_mb": 1024, "root_disk_gb": 10, "extra_disk_2_gb": 5})
    assert r.status_code == 204
    assert w.sent("PUT", "api/instances/30/resize") == {
        "flavor_id": None, "root_disk_gb": 10, "extra_disk_1_gb": None, "extra_disk_2_gb": 5,
        "memory_mb": 1024, "vcpus": 2}
    # Nothing is stored: the row keeps its sizes until the next pull.
    assert env.rows("SELECT v_cpus, memory_mb FROM instances WHERE id=%d" % w.inst) == [["1", "256"]]

    refusals = [
        ({"memory_mb": 1024, "root_disk_gb": 10}, 10109324,
         "When flavor is not given RootDiskInGB, MemoryMB and VCPUs should be provided."),
        ({"flavor_id": foreign_flavor}, 10109243, "Flavor not found."),
        ({"flavor_id": flavor, "extra_disk_1_ds": 999}, 10109240, "Extra disk 1 Datastore not found."),
        ({"flavor_id": flavor, "extra_disk_2_ds": 999}, 10109241, "Extra disk 2 Datastore not found."),
    ]
    env.sim.clear_calls()
    for body, code, text in refusals:
        r = w.ops.put(path, json=body)
        assert r.status_code == 404 and error(r)[:2] == (code, text), (body, r.text)
    assert w.calls("PUT", "api/instances/30/resize") == []


def test_resize_offers_only_what_the_database_mirrors(w):
    env = w.env
    flavor = env.insert("flavors", cluster_id=w.cid, quenlor_id=7, name="stored", v_cpus=8, in_use=True)
    ds = env.insert("datastores", cluster_id=w.cid, quenlor_id="ds-a", name="a")
    env.sim.update_state({
        "resize_flavors": [{"id": 7, "name": "controller's name", "vcpus": 1}, {"id": 8, "name": "unmirrored"}],
        "resize_datastores": {"extra_disk_1_dss": [{"id": "ds-a"}, {"id": "ds-x"}], "extra_disk_2_dss": [{"id": "ds-x"}]},
    })
    r = w.ops.get("/api/instances/%d/resize/flavors" % w.inst)
    assert r.status_code == 200, r.text
    assert [(f["id"], f["name"], f["vcpus"], f["in_use"]) for f in r.json()] == [(flavor, "stored", 8, True)]
    r = w.ops.get("/api/instances/%d/resize/datastores" % w.inst)
    assert r.status_code == 200 and list(r.json()) == ["extra_disk_1_dss"], r.text
    assert [d["id"] for d in r.json()["extra_disk_1_dss"]] == [ds]

    # The query carries the given items only, in a fixed order, the flavor as the cluster's ID.
    cases = [
        ("", "?"),
        ("?flavor_id=%d" % flavor, "?flavor_id=7&"),
        ("?extra_disk_2_gb=3&vcpus=2&memory_mb=", "?vcpus=2&extra_disk_2_gb=3"),
        ("?root_disk_gb=1%202", "?root_disk_gb=1+2&"),
    ]
    for query, sent in cases:
        env.sim.clear_calls()
        assert w.ops.get("/api/instances/%d/resize/datastores%s" % (w.inst, query)).status_code == 200
        call = w.calls("GET", "api/instances/30/resize/datastores")[-1]
        assert "?" + call["query"] == sent or (sent == "?" and call["query"] == ""), (query, call["query"])
    env.sim.update_state({"resize_flavors": []})
    assert w.ops.get("/api/instances/%d/resize/flavors" % w.inst).text == "[]"
    foreign = env.insert("flavors", cluster_id=w.other_cid, quenlor_id=9, name="f")
    r = w.ops.get("/api/instances/%d/resize/datastores?flavor_id=%d" % (w.inst, foreign))
    assert r.status_code == 404 and error(r)[:2] == (10109382, "Flavor not found.")


@pytest.mark.parametrize("path,fault,status,want", [
    # A refusal keeps the controller's code raised by 11000000, its message and its field errors.
    ("api/instances/30/resize", {"kind": "error", "status": 409, "body": {
        "code": 77, "message": "no room\nat all", "errors": [{"code": 5, "message": "m", "field": "f", "detail": ""}]}},
     422, (11000077, "no room\nat all", [5])),
    ("api/instances/30/resize", {"kind": "error", "status": 400, "body": {}}, 422, (11000000, "", [])),
    ("api/instances/30/resize", {"kind": "not_json", "status": 500}, 500, "Failed to resize instance on the Quenlor API"),
    ("api/instances/30/resize", {"kind": "drop", "apply": False, "times": 0}, 500, (10109242, "Cannot connect to Cluster.", [])),
    ("api/instances/30/resize/flavors/empty/empty", {"kind": "not_json", "status": 400}, 500,
     (10109384, "Cluster returned an error.", [])),
    ("api/instances/30/resize/flavors/empty/empty", {"kind": "not_json"}, 500,
     (10109386, "Cluster returned an invalid response.", [])),
    ("api/instances/30/migrate/draviks", {"kind": "not_json"}, 500,
     (10109365, "Cluster returned an invalid response.", [])),
    ("api/instances/30/rename", {"kind": "error", "status": 400, "body": {
        "code": 3, "message": "taken", "errors": [{"code": 5, "message": "m", "field": "f", "detail": ""}]}},
     422, (11000003, "taken", [])),
    ("api/instances/30/rename", {"kind": "not_json", "status": 502}, 500, "Failed to rename instance on the Quenlor API"),
])
def test_controller_failures(w, path, fault, status, want):
    w.env.sim.add_fault(method="*", path=path, **fault)
    route = {"api/instances/30/resize": ("PUT", "/api/instances/%d/resize", {"vcpus": 1, "memory_mb": 1, "root_disk_gb": 1}),
             "api/instances/30/resize/flavors/empty/empty": ("GET", "/api/instances/%d/resize/flavors", None),
             "api/instances/30/migrate/draviks": ("GET", "/api/instances/%d/migrate/draviks", None),
             "api/instances/30/rename": ("PUT", "/api/instances/%d/rename", {"name": "n"})}[path]
    r = w.ops.request(route[0], route[1] % w.inst, json=route[2])
    assert r.status_code == status, r.text
    if isinstance(want, str):
        assert plain(r) == [want]
    else:
        assert error(r) == want


def test_migration(w):
    env = w.env
    node = env.insert("nodes", cluster_id=w.cid, quenlor_id="n-1")
    foreign = env.insert("nodes", cluster_id=w.other_cid, quenlor_id="n-9")
    env.sim.update_state({"migrate_draviks": [
        {"dravik": "n-9", "storage_optimized_state": "x", "total_virtual_cores": 1, "used_virtual_cores": 0},
        {"dravik": "n-1", "storage_optimized_state": "ok", "total_virtual_cores": 32, "used_virtual_cores": 4}]})
    r = w.ops.get("/api/instances/%d/migrate/draviks" % w.inst)
    assert r.status_code == 200, r.text
    assert [(c["dravik"]["id"], c["storage_optimized_state"], c["total_virtual_cores"], c["used_virtual_cores"])
            for c in r.json()] == [(node, "ok", 32, 4)]

    r = w.ops.put("/api/instances/%d/migrate" % w.inst, json={"dravik": node})
    assert r.status_code == 202 and r.text == "", r.text
    assert w.sent("PUT", "api/instances/30/migrate") == {"dravik": "n-1", "restart": False}
    r = w.ops.put("/api/instances/%d/migrate" % w.inst, json={"dravik": foreign, "restart": True})
    assert r.status_code == 404 and error(r)[:2] == (10109353, "Dravik Node not found.")
    assert len(w.calls("PUT", "api/instances/30/migrate")) == 1


def test_rename_is_sent_and_not_stored(w):
    r = w.ops.put("/api/resource_groups/%d/instances/%d/rename" % (w.rg, w.inst), json={"name": "renamed"})
    assert r.status_code == 204 and r.text == ""
    assert w.sent("PUT", "api/instances/30/rename") == {"name": "renamed"}
    assert w.env.rows("SELECT name FROM instances WHERE id=%d" % w.inst) == [["vm"]]
    # Without a name the controller gets "" and decides; its refusal carries no field errors.
    r = w.ops.put("/api/instances/%d/rename" % w.inst, json={})
    assert w.sent("PUT", "api/instances/30/rename") == {"name": ""}
    assert r.status_code == 422 and error(r) == (11006102, "name must not be empty", [])


def test_dhcp_refresh(w):
    env = w.env
    url = "/api/clusters/%d/instances/refresh_external_dhcp_server_ips"
    r = env.admin.put(url % w.cid)
    assert r.status_code == 202 and r.text == ""
    assert len(w.calls("PUT", "api/instances/refresh_external_dhcp_ips")) == 1
    env.sim.add_fault("error", path="api/instances/refresh_external_dhcp_ips", status=400)
    r = env.admin.put(url % w.cid)
    assert r.status_code == 422 and r.text == ""
    r = env.admin.put(url % 999)
    assert r.status_code == 404 and error(r)[:2] == (10109388, "Cluster not found.")
    assert w.ops.put(url % w.cid).status_code == 403

    # The route for every cluster answers at once; the idle role may use no group, so no call.
    # A second cluster on the same port with a group of the role's gets no call of its own.
    twin = env.cluster(name="c3")
    twin_rg = env.insert("resource_groups", name="g3", cluster_id=twin, quenlor_id=3)
    env.insert("permissions", role_id=int(env.rows("SELECT id FROM roles WHERE name='ops'")[0][0]),
               resource_group_id=twin_rg)
    env.sim.clear_calls()
    r = w.idle.put("/api/instances/refresh_external_dhcp_server_ips")
    assert r.status_code == 202 and r.text == ""
    r = w.ops.put("/api/instances/refresh_external_dhcp_server_ips")
    assert r.status_code == 202
    _wait(lambda: w.calls("PUT", "api/instances/refresh_external_dhcp_ips"))
    env.sql("UPDATE clusters SET status='disabled' WHERE id=%d" % w.cid)
    r = env.admin.put(url % w.cid)
    assert r.status_code == 500 and error(r)[:2] == (10109389, "Cluster is not connected.")
    assert len(w.calls("PUT", "api/instances/refresh_external_dhcp_ips")) == 1


def _wait(cond, timeout=10):
    deadline = time.time() + timeout
    while not cond():
        assert time.time() < deadline, "timed out"
        time.sleep(0.05)
