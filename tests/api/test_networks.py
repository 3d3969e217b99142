"""Network routes against the simulated controller: path and body checks, creation with its
physical paths, change, deletion, the live address read, the VIFs and the controller's own
network settings."""

import json

import pytest

from storage_env import env, error  # noqa: F401  (env is the fixture)


@pytest.mark.parametrize("method,path,body,code", [
    ("GET", "/api/clusters/x/networks", None, 10116104),
    ("GET", "/api/clusters/4294967296/networks", None, 10116104),
    ("POST", "/api/clusters/x/networks", "", 10116113),  # the body is read first
    ("POST", "/api/clusters/x/networks", "{}", 10116107),
    ("PUT", "/api/clusters/1/networks/-1", "{}", 10116116),
    ("PUT", "/api/clusters/x/networks/1", "[]", 10116114),
    ("GET", "/api/clusters/1/networks/x", None, 10116105),
    ("DELETE", "/api/clusters/1/networks/x", None, 10116109),
    ("GET", "/api/clusters/1/networks/x/ips", None, 10116124),
    ("GET", "/api/clusters/x/networks/1/vifs", None, 10116128),
    ("GET", "/api/clusters/x/network_configuration", None, 10116132),
])
def test_bad_input(env, method, path, body, code):
    r = env.admin.request(method, path, data=body)
    assert r.status_code == 400 and error(r)[0] == code, r.text


def test_lifecycle_through_the_controller(env):
    cid = env.cluster()
    assert env.admin.get("/api/clusters/%d/networks" % cid).json() == []
    env.insert("networks", cluster_id=cid, quenlor_id=90, name="phys", state="enabled", virtual_net_id="3",
               is_private=False, is_vlan=False)
    r = env.admin.post("/api/clusters/%d/networks" % cid,
                       json={"name": "n1", "cidr": "10.0.0.0/24", "nat_forwarding": True, "ip_version": 6})
    assert r.status_code == 200, r.text
    n = r.json()
    sent = json.loads(env.sim.get_calls(method="POST", path="api/networks")[0]["body"])
    assert sent["physical_paths"] == [3] and sent["ip_version"] == 4 and sent["is_routable"] is True
    assert n["name"] == "n1" and n["physical_paths"] == [3] and n["subnet"]["cidr"] == "10.0.0.0/24"
    assert "description" not in n and "is_reserved" not in n and n["resource_group_ids"] is None

    r = env.admin.put("/api/clusters/%d/networks/%d" % (cid, n["id"]), json={"name": "n2"})
    assert r.status_code == 200 and r.json()["name"] == "n2" and r.json()["id"] == n["id"]

    env.sim.update_state({"network_ips": {"1": {"free_ips": ["10.0.0.9"], "taken_ips": [], "x": 1}},
                          "network_vifs": {"1": [{"id": 4, "ip": "10.0.0.5", "instance_id": None}]}})
    r = env.admin.get("/api/clusters/%d/networks/%d/ips" % (cid, n["id"]))
    assert r.status_code == 200 and r.json() == {"free_ips": ["10.0.0.9"], "taken_ips": []}

    # Refusals: a change keeps the field errors, a deletion does not.
    env.sim.add_fault("error", method="PUT", status=422,
                      body={"code": 7, "message": "no", "errors": [{"code": 8, "message": "m", "field": "f",
                                                                   "detail": ""}]})
    r = env.admin.put("/api/clusters/%d/networks/%d" % (cid, n["id"]), json={"name": "n3"})
    assert r.status_code == 422 and error(r) == (11000007, "no", [8])
    env.sim.add_fault("error", method="DELETE", status=422,
                      body={"code": 7, "message": "no", "errors": [{"code": 8, "message": "m", "field": "f",
                                                                   "detail": ""}]})
    r = env.admin.delete("/api/clusters/%d/networks/%d" % (cid, n["id"]))
    assert r.status_code == 422 and error(r) == (11000007, "no", [])

    r = env.admin.delete("/api/clusters/%d/networks/%d" % (cid, n["id"]))
    assert r.status_code == 204 and r.text == ""
    r = env.admin.get("/api/clusters/%d/networks/%d" % (cid, n["id"]))
    assert r.status_code == 404 and error(r)[0] == 10116103


def test_cluster_state_and_ownership(env):
    c1 = env.cluster("c1")
    c2 = env.cluster("c2")
    off = env.cluster("off", status="disabled")
    n = env.insert("networks", cluster_id=c1, quenlor_id=1, name="n")
    m = env.insert("networks", cluster_id=off, quenlor_id=1, name="m")
    cases = [
        ("GET", "/api/clusters/%d/networks/%d" % (c2, n), 404, 10116103),  # another cluster's network
        ("DELETE", "/api/clusters/%d/networks/%d" % (c2, n), 404, 10116110),
        ("GET", "/api/clusters/%d/networks/%d/vifs" % (off, m), 500, 10116126),
        ("POST", "/api/clusters/%d/networks" % off, 500, 10116102),
        ("GET", "/api/clusters/999/network_configuration", 404, 10116130),
    ]
    for method, path, status, code in cases:
        r = env.admin.request(method, path, json={"name": "x"})
        assert r.status_code == status and error(r)[0] == code, (path, r.text)
    assert env.sim.get_calls() == []


def test_controller_network_settings(env):
    cid = env.cluster()
    r = env.admin.get("/api/clusters/%d/network_configuration" % cid)
    assert r.status_code == 200 and r.json()["configuration_type"] == "dhcp"
    env.sim.add_fault("error", path="api/controller_network", status=422)
    r = env.admin.get("/api/clusters/%d/network_configuration" % cid)
    assert r.status_code == 500 and error(r)[0] == 10000 + 11000000
