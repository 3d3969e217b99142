"""PCI and platform device routes: the cluster's and a group's lists with their filters, a
group's single device, assignment to a group, and platform devices given to and taken from an
instance."""

import json

import pytest

from accounts import login, make_user
from storage_env import env, error  # noqa: F401  (env is the fixture)


@pytest.mark.parametrize("method,path,body,code", [
    ("GET", "/api/clusters/x/pltdevs", None, 10133101),
    ("GET", "/api/clusters/1/pltdevs?state=Reserved", None, 10133102),
    ("GET", "/api/resource_groups/x/pltdevs", None, 10133104),
    ("GET", "/api/resource_groups/1/pltdevs?state=free", None, 10133104),
    ("GET", "/api/resource_groups/1/pltdevs/x", None, 10133111),
    ("PUT", "/api/resource_groups/x/pltdevs/1", None, 10133112),
    ("DELETE", "/api/resource_groups/1/pltdevs/x", None, 10133115),
    ("POST", "/api/instances/x/pltdevs", "not json", 10133124),  # the body is read first
    ("POST", "/api/instances/x/pltdevs", "{}", 10133126),
    ("DELETE", "/api/instances/x/pltdevs", "{}", 10133128),
    ("POST", "/api/resource_groups/x/instances/1/pltdevs", "{}", 10133125),
    ("DELETE", "/api/resource_groups/1/instances/x/pltdevs", "{}", 10133128),
    ("GET", "/api/clusters/x/pcidevs", None, 10100155),
    ("GET", "/api/clusters/1/pcidevs?state=Attached", None, 10100157),
])
def test_bad_input(env, method, path, body, code):
    r = env.admin.request(method, path, data=body)
    assert r.status_code == 400 and error(r)[0] == code, r.text


def test_lists_and_filters(env):
    cid = env.cluster()
    rg = env.insert("resource_groups", name="g", cluster_id=cid, quenlor_id=1)
    reserved = env.insert("plt_devs", cluster_id=cid, quenlor_id=1, resource_group_id=rg, model_name="m")
    used = env.insert("plt_devs", cluster_id=cid, quenlor_id=2, resource_group_id=rg, vm=7, model_name="m")
    free = env.insert("plt_devs", cluster_id=cid, quenlor_id=3, model_name="m")
    cases = [
        ("/api/clusters/%d/pltdevs" % cid, {reserved, used, free}),
        ("/api/clusters/%d/pltdevs?state=" % cid, {reserved, used, free}),
        ("/api/clusters/%d/pltdevs?state=reserved" % cid, {reserved, used}),
        ("/api/clusters/%d/pltdevs?state=available" % cid, {free}),
        ("/api/clusters/999/pltdevs", set()),
        ("/api/resource_groups/%d/pltdevs?state=attached" % rg, {used}),
        ("/api/resource_groups/%d/pltdevs?state=detached" % rg, {reserved}),
        ("/api/clusters/%d/pcidevs" % cid, set()),
    ]
    for path, want in cases:
        r = env.admin.get(path)
        assert r.status_code == 200 and {d["id"] for d in r.json()} == want, path
    d = env.admin.get("/api/resource_groups/%d/pltdevs/%d" % (rg, used)).json()
    assert list(d) == ["id", "resource_group_id", "cluster_id", "model_name", "plt_addr", "compatible", "node",
                       "state", "vm"]
    r = env.admin.get("/api/resource_groups/%d/pltdevs/%d" % (rg, free))
    assert r.status_code == 404 and error(r)[0] == 10133109


def test_assignment_only_answers_and_release_needs_the_group(env):
    cid = env.cluster()
    env.sim.update_state({"resource_groups": [{"id": 1, "name": "g"}]})
    rg = env.insert("resource_groups", name="g", cluster_id=cid, quenlor_id=1)
    dev = env.insert("plt_devs", cluster_id=cid, quenlor_id=4)
    r = env.admin.put("/api/resource_groups/%d/pltdevs/%d" % (rg, dev))
    assert r.status_code == 204 and r.text == ""
    assert env.sim.get_calls(method="PUT")[0]["path"] == "api/resource_groups/1/pltdevs/4"
    assert env.admin.get("/api/resource_groups/%d/pltdevs" % rg).json() == []
    env.sim.clear_calls()
    r = env.admin.delete("/api/resource_groups/%d/pltdevs/%d" % (rg, dev))
    assert r.status_code == 404 and error(r) == (10133121, "Platform device not found.", [])
    assert env.sim.get_calls() == []


def test_attach_to_an_instance_by_a_user_of_its_group(env):
    cid = env.cluster()
    rg = env.insert("resource_groups", name="g", cluster_id=cid, quenlor_id=1)
    role = env.insert("roles", name="ops", status="enabled", number_users=0, permissions="")
    env.insert("permissions", role_id=role, resource_group_id=rg)
    inst = env.insert("instances", cluster_id=cid, quenlor_id=30, resource_group_id=rg, name="vm")
    dev = env.insert("plt_devs", cluster_id=cid, quenlor_id=4, resource_group_id=rg)
    env.sim.update_state({"pltdevs": [{"id": 4, "vm": ""}]})
    uid, pw = make_user(env.srv, env.admin, "ann")
    env.sql("UPDATE users SET role='ops' WHERE id=%d" % uid)
    ann = login(env.srv, "ann", pw)
    r = ann.post("/api/resource_groups/%d/instances/%d/pltdevs" % (rg, inst), json={"ids": [dev]})
    assert r.status_code == 200, r.text
    assert json.loads(env.sim.get_calls(method="POST", path="api/instances/30/pltdevs")[-1]["body"]) == {"ids": [4]}
    assert [d["id"] for d in r.json()["plt_devs"]] == [dev]
    assert env.rows("SELECT vm FROM plt_devs WHERE id=%d" % dev) == [[str(inst)]]
    r = ann.delete("/api/instances/%d/pltdevs" % inst, json={"ids": [dev]})
    # The answer is the served instance, whose device list is null when it holds none.
    assert r.status_code == 200 and r.json()["plt_devs"] is None
    # Without "ids" the controller is sent null and decides.
    r = ann.post("/api/instances/%d/pltdevs" % inst, json={})
    assert r.status_code == 422 and error(r)[0] == 11005002
