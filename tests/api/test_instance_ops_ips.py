"""The public-IP routes: their input checks, the two GET routes refused in Maintenance mode and
to pages of other sites, and the refusals before AWS is asked. (The calls to AWS are covered
with a double in the unit tests.)"""

import pytest

from storage_env import env, error  # noqa: F401  (env is the fixture)
from test_instance_ops_calls import World

IN_MAINTENANCE = (10104101, "JORV in maintenance mode.", [])


@pytest.fixture
def w(env):
    world = World(env)
    env.sql("UPDATE clusters SET execution_provider_id=3 WHERE id=%d" % world.cid)
    env.insert("instance_interfaces", instance_id=world.inst, cluster_id=world.cid, quenlor_id=1, ip="10.0.0.5",
               associated_ip="3.3.3.3")
    return world


@pytest.mark.parametrize("method,path,code", [
    ("GET", "/api/instances/1/10.0.0/associate_ip/1.2.3.4", 10109144),
    ("GET", "/api/instances/1/10.0.0.5/associate_ip/1.2.3.4%20or%201", 10109145),
    ("GET", "/api/instances/x/10.0.0.5/associate_ip/1.2.3.4", 10109199),
    ("PUT", "/api/resource_groups/1/instances/%2A/associate_ip/1.2.3.4", 10109144),
    ("PUT", "/api/resource_groups/x/instances/10.0.0.5/associate_ip/1.2.3.4", 10109146),
    ("GET", "/api/instances/1/disassociate_ip/1.2.3", 10109152),
    ("GET", "/api/instances/x/disassociate_ip/1.2.3.4", 10109199),
    ("PUT", "/api/resource_groups/1/instances/disassociate_ip/%2A", 10109152),
    ("PUT", "/api/resource_groups/x/instances/disassociate_ip/1.2.3.4", 10109153),
])
def test_bad_input(env, method, path, code):
    r = env.admin.request(method, path)
    assert r.status_code == 400 and error(r)[0] == code, r.text


def test_refusals_before_aws(w):
    env = w.env
    assoc = "/api/instances/%d/%s/associate_ip/1.2.3.4" % (w.inst, "%s")
    cases = [
        (w.idle, assoc % "10.0.0.5", 403, 10100002),
        (w.ops, assoc % "10.0.0.9", 404, 10109411),  # no interface of the VM holds it
        (w.ops, "/api/instances/%d/disassociate_ip/4.4.4.4" % w.inst, 404, 10109412),
        (w.ops, "/api/instances/999/disassociate_ip/3.3.3.3", 404, 10109201),
        # Held: the server goes on to AWS, for which this build has no client.
        (w.ops, assoc % "10.0.0.5", 500, 10109148),
        (w.ops, "/api/instances/%d/disassociate_ip/3.3.3.3" % w.inst, 500, 10109156),
    ]
    for session, path, status, code in cases:
        r = session.get(path)
        assert r.status_code == status and error(r)[0] == code, (path, r.text)
    # On the group route the interfaces of the group's VMs count, not those of another group.
    vm2 = env.insert("instances", cluster_id=w.cid, quenlor_id=31, resource_group_id=w.rg2, name="vm2")
    env.insert("instance_interfaces", instance_id=vm2, cluster_id=w.cid, quenlor_id=2, ip="10.0.0.7")
    r = w.ops.put("/api/resource_groups/%d/instances/10.0.0.7/associate_ip/1.2.3.4" % w.rg)
    assert r.status_code == 404 and error(r)[0] == 10109411
    r = env.admin.put("/api/resource_groups/%d/instances/10.0.0.7/associate_ip/1.2.3.4" % w.rg2)
    assert r.status_code == 500 and error(r)[0] == 10109148
    env.sql("UPDATE clusters SET execution_provider_id=NULL WHERE id=%d" % w.cid)
    r = w.ops.put("/api/resource_groups/%d/instances/disassociate_ip/3.3.3.3" % w.rg)
    assert r.status_code == 422 and error(r)[0] == 10109410
    assert env.rows("SELECT associated_ip FROM instance_interfaces ORDER BY id") == [["3.3.3.3"], ["NULL"]]


def test_get_routes_refused_in_maintenance_and_across_sites(w):
    env = w.env
    get_paths = ["/api/instances/%d/10.0.0.5/associate_ip/1.2.3.4" % w.inst,
                 "/api/instances/%d/disassociate_ip/3.3.3.3" % w.inst]
    for headers in [{"Origin": "http://elsewhere.example"}, {"Sec-Fetch-Site": "cross-site"},
                    {"Sec-Fetch-Site": "same-site"}]:
        for path in get_paths:
            r = w.ops.get(path, headers=headers)
            assert r.status_code == 403 and error(r)[0] == 10109417, (headers, r.text)
    # A page of this server passes on to the operation.
    r = w.ops.get(get_paths[1], headers={"Origin": env.srv.url("").rstrip("/"), "Sec-Fetch-Site": "same-origin"})
    assert r.status_code == 500 and error(r)[0] == 10109156, r.text

    assert env.admin.put("/api/maintenance").status_code in (200, 204)
    try:
        for path in get_paths:
            r = w.ops.get(path)
            assert r.status_code == 503 and error(r) == IN_MAINTENANCE, r.text
        r = w.ops.put("/api/resource_groups/%d/instances/disassociate_ip/3.3.3.3" % w.rg)
        assert r.status_code == 503 and error(r) == IN_MAINTENANCE
    finally:
        env.admin.delete("/api/maintenance")
