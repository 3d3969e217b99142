"""External DHCP subnet routes against the simulated controller."""

import pytest

from storage_env import env, error  # noqa: F401  (env is the fixture)


@pytest.mark.parametrize("method,path,body,code", [
    ("POST", "/api/clusters/x/dhcp_subnets", "not json", 10130111),  # the body is read first
    ("POST", "/api/clusters/x/dhcp_subnets", "{}", 10130112),
    ("GET", "/api/clusters/x/dhcp_subnets", None, 10130101),
    ("GET", "/api/clusters/1/dhcp_subnets/x", None, 10130103),
    ("DELETE", "/api/clusters/x/dhcp_subnets/1", None, 10130106),
])
def test_bad_input(env, method, path, body, code):
    r = env.admin.request(method, path, data=body)
    assert r.status_code == 400 and error(r)[0] == code, r.text


def test_add_list_delete(env):
    c1 = env.cluster("c1")
    c2 = env.cluster("c2")
    assert env.admin.get("/api/clusters/%d/dhcp_subnets" % c1).json() == []
    r = env.admin.post("/api/clusters/%d/dhcp_subnets" % c1, json={"cidr": "10.5.0.0/24"})
    assert r.status_code == 200, r.text
    s = r.json()
    assert set(s) == {"id", "interface", "cidr"} and s["cidr"] == "10.5.0.0/24"
    assert env.admin.get("/api/clusters/%d/dhcp_subnets/%d" % (c1, s["id"])).json() == s
    r = env.admin.get("/api/clusters/%d/dhcp_subnets/%d" % (c2, s["id"]))
    assert r.status_code == 404 and error(r)[0] == 10130105

    # {} sends an empty CIDR; the controller's refusal keeps its field errors on an add...
    r = env.admin.post("/api/clusters/%d/dhcp_subnets" % c1, json={})
    assert r.status_code == 422 and error(r) == (11003001, "Invalid subnet", [3011])
    # ...and loses them on a delete.
    uuid = env.sim.state["dhcp_subnets"][0]["uuid"]
    env.sim.state["dhcp_subnets"][0]["uuid"] = "other"
    r = env.admin.delete("/api/clusters/%d/dhcp_subnets/%d" % (c1, s["id"]))
    assert r.status_code == 422 and error(r) == (11003002, "Subnet not found", [])
    env.sim.state["dhcp_subnets"][0]["uuid"] = uuid
    r = env.admin.delete("/api/clusters/%d/dhcp_subnets/%d" % (c1, s["id"]))
    assert r.status_code == 204 and r.text == ""
    assert env.admin.get("/api/clusters/%d/dhcp_subnets" % c1).json() == []


def test_disabled_cluster_is_refused_without_a_call(env):
    off = env.cluster("off", status="disabled")
    sid = env.insert("dhcp_subnets", cluster_id=off, quenlor_id="u-1", interface="eth1", c_id_r="10.0.0.0/24")
    r = env.admin.delete("/api/clusters/%d/dhcp_subnets/%d" % (off, sid))
    assert r.status_code == 500 and error(r)[0] == 10130109
    r = env.admin.post("/api/clusters/%d/dhcp_subnets" % off, json={"cidr": "10.0.0.0/24"})
    assert r.status_code == 500 and error(r)[0] == 10130114
    assert env.sim.get_calls() == []
    # The reads ask neither the cluster's state nor the controller.
    assert [x["id"] for x in env.admin.get("/api/clusters/%d/dhcp_subnets" % off).json()] == [sid]
