"""Who may use a resource group: the access check on a table of roles, through the open routes
that read a group, and the admin-only routes that refuse every other role before their handler."""

import pytest

from accounts import login, make_user
from storage_env import env, error  # noqa: F401  (env is the fixture)

NOT_ALLOWED = "You are not allowed to access the Resource Group and its resources."


def group(env, cluster_id, name, quenlor_id):
    return env.insert("resource_groups", name=name, cluster_id=cluster_id, quenlor_id=quenlor_id)


def role(env, name, status="enabled"):
    return env.insert("roles", name=name, status=status, number_users=0, permissions="")


def pair(env, role_id, rg):
    env.insert("permissions", role_id=role_id, resource_group_id=rg)


def user_with_role(env, name, role_name):
    uid, pw = make_user(env.srv, env.admin, name)
    env.sql("UPDATE users SET role='%s' WHERE id=%d" % (role_name, uid))
    return login(env.srv, name, pw)


def test_role_table_on_the_group_reads(env):
    cid = env.cluster()
    rg1 = group(env, cid, "g1", 1)
    rg2 = group(env, cid, "g2", 2)
    ops = role(env, "ops")
    pair(env, ops, rg1)
    role(env, "dev")  # enabled, no pair
    off = role(env, "off", "disabled")
    pair(env, off, rg1)
    big = role(env, "Admin")  # not the administrators' role: looked up like any other
    pair(env, big, rg2)

    cases = [
        # name, role, may read rg1, groups listed
        ("administrator", None, True, {rg1, rg2}),
        ("enabled role with a pair", "ops", True, {rg1}),
        ("enabled role without a pair", "dev", False, set()),
        ("disabled role with a pair", "off", False, set()),
        ("role without a row", "ghost", False, set()),
        ("role named Admin", "Admin", False, {rg2}),
    ]
    for i, (name, role_name, allowed, listed) in enumerate(cases):
        s = env.admin if role_name is None else user_with_role(env, "user%d" % i, role_name)
        r = s.get("/api/resource_groups/%d" % rg1)
        if allowed:
            assert r.status_code == 200, (name, r.text)
            assert r.json()["id"] == rg1 and r.json()["permissions"] is None, name
        else:
            assert r.status_code == 403, (name, r.text)
            assert error(r) == (10100002, NOT_ALLOWED, []), name
        r = s.get("/api/resource_groups")
        assert r.status_code == 200, (name, r.text)
        assert {g["id"] for g in r.json()} == listed, name
        # The public IPs of the group's cluster are the group's too (not on AWS here: 500).
        r = s.get("/api/resource_groups/%d/public_ips" % rg1)
        assert error(r)[0] == (10108103 if allowed else 10100002), (name, r.text)
        r = s.get("/api/resource_groups/%d/networks" % rg1)
        assert r.status_code == (200 if allowed else 403), (name, r.text)
        if not allowed:
            assert error(r)[0] == 10108126, name


def test_admin_list_carries_the_roles_holding_a_pair(env):
    cid = env.cluster()
    rg1 = group(env, cid, "g1", 1)
    rg2 = group(env, cid, "g2", 2)
    ops = role(env, "ops")
    gone = role(env, "gone")
    pair(env, ops, rg1)
    pair(env, gone, rg1)
    env.sql("UPDATE roles SET deleted_at=NOW() WHERE id=%d" % gone)
    listed = {g["id"]: g["permissions"] for g in env.admin.get("/api/resource_groups").json()}
    assert listed == {rg1: {"ops": True}, rg2: {}}
    # The per-cluster list never carries them.
    r = env.admin.get("/api/clusters/%d/resource_groups" % cid)
    assert r.status_code == 200
    assert [g["permissions"] for g in r.json()] == [None, None]


@pytest.mark.parametrize("method,path", [
    ("POST", "/api/clusters/1/resource_groups"),
    ("PUT", "/api/resource_groups/1"),
    ("DELETE", "/api/resource_groups/1"),
    ("PUT", "/api/resource_groups/1/networks/1"),
    ("DELETE", "/api/resource_groups/1/cores/1"),
    ("PUT", "/api/resource_groups/1/pltdevs/1"),
    ("GET", "/api/clusters/1/networks"),
    ("GET", "/api/clusters/1/dhcp_subnets"),
    ("GET", "/api/clusters/1/pltdevs"),
    ("GET", "/api/clusters/1/pcidevs"),
])
def test_admin_only_routes_refuse_other_roles_before_the_handler(env, method, path):
    cid = env.cluster()
    rg = group(env, cid, "g1", 1)
    ops = role(env, "ops")
    pair(env, ops, rg)
    s = user_with_role(env, "usr", "ops")
    env.sim.clear_calls()
    r = s.request(method, path, json={})
    assert r.status_code == 403, r.text
    assert env.sim.get_calls() == []
