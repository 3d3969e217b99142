"""Resource group routes against the simulated controller: path and body checks, creation,
change and deletion with the controller's bodies and codes, member changes that only answer,
the served group, and the public IPs of a group's cluster."""

import json
import time

import pytest

from storage_env import env, error  # noqa: F401  (env is the fixture)


def body_of(env, method, path):
    calls = env.sim.get_calls(method=method, path=path)
    assert len(calls) == 1, calls
    return json.loads(calls[0]["body"])


@pytest.mark.parametrize("method,path,code,message", [
    ("GET", "/api/resource_groups/abc", 10108107, "Provided Resource Group ID is invalid."),
    ("GET", "/api/resource_groups/4294967296", 10108107, "Provided Resource Group ID is invalid."),
    ("GET", "/api/clusters/x/resource_groups", 10108110, "Provided Cluster ID is invalid."),
    ("POST", "/api/clusters/x/resource_groups", 10108109, "Provided Cluster ID is invalid."),
    ("PUT", "/api/resource_groups/x", 10108115, "Invalid Resource Group ID provided."),
    ("DELETE", "/api/resource_groups/x", 10108120, "Invalid Resource Group ID provided."),
    ("GET", "/api/resource_groups/x/public_ips", 10100137, "Provided Resource Group ID is invalid."),
    ("PUT", "/api/resource_groups/5/networks/x", 10108137, "Invalid Network ID provided."),
    ("PUT", "/api/resource_groups/y/networks/x", 10108136, "Provided Resource Group ID is invalid."),
    ("DELETE", "/api/resource_groups/5/pcidevs/x", 10108159, "Invalid PCI device ID provided."),
    ("GET", "/api/resource_groups/5/cores/x", 10108170, "Invalid Core ID provided."),
    ("DELETE", "/api/resource_groups/5/datastores/x", 10108194, "Invalid Datastore ID provided."),
    ("GET", "/api/resource_groups/x/pcidevs", 10108148, "Invalid Resource Group ID provided."),
    ("GET", "/api/resource_groups/5/pcidevs?state=Attached", 10108208, "Invalid Request data provided."),
    ("POST", "/api/clusters/3/resource_groups", 10108112, "Invalid Request data provided."),
])
def test_bad_path_variables_and_bodies(env, method, path, code, message):
    r = env.admin.request(method, path, data="")
    assert r.status_code == 400, r.text
    assert error(r) == (code, message, [])


def test_unvalidated_ids_of_the_cluster_group_read(env):
    # A bad cluster ID is taken as 0: the answer is the operation's, not a 400.
    r = env.admin.get("/api/clusters/abc/resource_groups/7")
    assert r.status_code == 404 and error(r)[0] == 10100122


def test_create_edit_delete_through_the_controller(env):
    cid = env.cluster()
    ds = env.insert("datastores", cluster_id=cid, quenlor_id="ds-1", name="d", total_mb=100)
    r = env.admin.post("/api/clusters/%d/resource_groups" % cid, json={"name": "g", "datastores": [ds]})
    assert r.status_code == 200, r.text
    g = r.json()
    assert body_of(env, "POST", "api/resource_groups")["datastores"] == ["ds-1"]
    assert g["name"] == "g" and g["network_ids"] is None and g["networks"] == []
    assert g["datastores"] == [{"id": ds, "datastore_id": "ds-1", "size": 100, "name": "d"}]
    assert g["pcidevs_ids"] is None and g["pltdevs_ids"] is None and g["permissions"] is None
    assert g["cluster"]["id"] == cid and "is_compatible" not in g

    r = env.admin.put("/api/resource_groups/%d" % g["id"], json={"name": "renamed"})
    assert r.status_code == 200, r.text
    assert r.json()["id"] == g["id"] and r.json()["name"] == "renamed"

    # A refusal: the controller's code raised by 11000000, with its field errors.
    r = env.admin.post("/api/clusters/%d/resource_groups" % cid, json={"name": ""})
    assert r.status_code == 422 and error(r) == (11002001, "Invalid resource group", [2011])

    r = env.admin.delete("/api/resource_groups/%d" % g["id"])
    assert r.status_code == 204 and r.text == ""
    # Only answered: the group is served until the next pull.
    assert env.admin.get("/api/resource_groups/%d" % g["id"]).status_code == 200


def test_cluster_checks_before_any_call(env):
    off = env.cluster("off", status="disabled")
    rg = env.insert("resource_groups", name="g", cluster_id=off, quenlor_id=1)
    cases = [
        ("POST", "/api/clusters/%d/resource_groups" % off, {"name": "g"}, 422, 10108114),
        ("POST", "/api/clusters/999/resource_groups", {"name": "g"}, 404, 10108113),
        ("PUT", "/api/resource_groups/%d" % rg, {"name": "g"}, 422, 10108119),
        ("DELETE", "/api/resource_groups/%d" % rg, None, 422, 10108123),
        ("GET", "/api/resource_groups/%d" % rg, None, 500, 10108106),
        ("GET", "/api/clusters/%d/resource_groups/%d" % (off, rg), None, 404, 10100124),
    ]
    for method, path, body, status, code in cases:
        r = env.admin.request(method, path, json=body)
        assert r.status_code == status and error(r)[0] == code, (path, r.text)
    assert env.sim.get_calls() == []
    assert env.admin.get("/api/resource_groups").json() == []


def test_group_read_under_another_cluster_is_refused(env):
    c1 = env.cluster("c1")
    c2 = env.cluster("c2")
    rg = env.insert("resource_groups", name="g", cluster_id=c1, quenlor_id=1)
    assert env.admin.get("/api/clusters/%d/resource_groups/%d" % (c1, rg)).status_code == 200
    r = env.admin.get("/api/clusters/%d/resource_groups/%d" % (c2, rg))
    assert r.status_code == 404 and error(r)[0] == 10100123


def test_member_changes_only_answer(env):
    cid = env.cluster()
    env.sim.update_state({"resource_groups": [{"id": 1, "name": "g"}]})
    rg = env.insert("resource_groups", name="g", cluster_id=cid, quenlor_id=1)
    net = env.insert("networks", cluster_id=cid, quenlor_id=5, name="n")
    core = env.insert("cores", cluster_id=cid, quenlor_id="zk_node_1", resource_group_id=rg)
    r = env.admin.put("/api/resource_groups/%d/networks/%d" % (rg, net))
    assert r.status_code == 204 and r.text == ""
    assert env.admin.get("/api/resource_groups/%d/networks" % rg).json() == []
    r = env.admin.delete("/api/resource_groups/%d/cores/%d" % (rg, core))
    # The simulator's group holds no such core: its refusal passes on without field errors.
    assert r.status_code == 422 and error(r) == (11002003, "Member not in resource group", [])
    r = env.admin.get("/api/resource_groups/%d/networks/%d" % (rg, net))
    assert r.status_code == 422 and error(r)[0] == 10108131
    r = env.admin.get("/api/resource_groups/%d/networks/999" % rg)
    assert r.status_code == 404 and error(r)[0] == 10108130


def test_group_pci_device_filters(env):
    cid = env.cluster()
    rg = env.insert("resource_groups", name="g", cluster_id=cid, quenlor_id=1)
    held = env.insert("pci_devs", cluster_id=cid, quenlor_id=1, resource_group_id=rg, vm=9)
    free = env.insert("pci_devs", cluster_id=cid, quenlor_id=2, resource_group_id=rg)
    for state, want in [("", {held, free}), ("attached", {held}), ("detached", {free})]:
        r = env.admin.get("/api/resource_groups/%d/pcidevs?state=%s" % (rg, state))
        assert r.status_code == 200 and {d["id"] for d in r.json()} == want, state
    r = env.admin.get("/api/resource_groups/%d/pcidevs/%d" % (rg, held))
    assert r.json()["vm"] == 9 and r.json()["resource_group_id"] == rg


def test_public_ips_need_access_and_an_aws_cluster(env):
    cid = env.cluster()
    rg = env.insert("resource_groups", name="g", cluster_id=cid, quenlor_id=1)
    r = env.admin.get("/api/resource_groups/%d/public_ips?available_ips=yes" % rg)
    # Not on AWS: no EC2 service.
    assert r.status_code == 500 and error(r)[0] == 10108103
    r = env.admin.get("/api/resource_groups/999/public_ips")
    assert r.status_code == 404 and error(r)[0] == 10108101


def wait_rows(e, want, timeout=30):
    deadline = time.time() + timeout
    for query, rows in want:
        while e.rows(query) != rows:
            assert time.time() < deadline, (query, e.rows(query), e.srv.log()[-3000:])
            time.sleep(0.2)


def test_asset_sync_mirrors_groups_with_their_links_and_removes_a_vanished_group(jorv_factory, mariadb):
    from storage_env import StorageEnv
    e = StorageEnv(jorv_factory, mariadb, config={"clusters_sync_period_seconds": 1})
    try:
        e.sim.update_state({
            "networks": [{"id": 5, "name": "n", "state": "enabled", "vnet_id": "5", "subnet": {"cidr": "10.0.0.0/24"}}],
            "datastores": [{"id": "ds-1", "name": "fast"}],
            "pcidevs": [{"id": 1, "vendor": "v", "vm": ""}],
            "pltdevs": [{"id": 2, "model_name": "m", "vm": ""}],
            "dhcp_subnets": [{"uuid": "u-1", "interface": "eth1", "cidr": "10.9.0.0/24"}],
            "resource_groups": [
                {"id": 1, "name": "g1", "network_ids": [5], "datastores": [{"datastore_id": "ds-1"}],
                 "pcidevs_ids": [1], "pltdevs_ids": [2]},
                {"id": 2, "name": "g2"},
            ],
        })
        cid = e.cluster()
        live = "deleted_at IS NULL"
        wait_rows(e, [
            ("SELECT quenlor_id, name FROM resource_groups WHERE %s ORDER BY quenlor_id" % live,
             [["1", "g1"], ["2", "g2"]]),
            ("SELECT g.quenlor_id, n.quenlor_id FROM resource_group_networks l JOIN resource_groups g ON "
             "l.resource_group_id = g.id JOIN networks n ON l.network_id = n.id WHERE l.%s" % live, [["1", "5"]]),
            ("SELECT g.quenlor_id, d.quenlor_id FROM resource_group_datastores l JOIN resource_groups g ON "
             "l.resource_group_id = g.id JOIN datastores d ON l.datastore_id = d.id WHERE l.%s" % live,
             [["1", "ds-1"]]),
            ("SELECT g.quenlor_id FROM pci_devs p JOIN resource_groups g ON p.resource_group_id = g.id "
             "WHERE p.%s" % live, [["1"]]),
            ("SELECT g.quenlor_id FROM plt_devs p JOIN resource_groups g ON p.resource_group_id = g.id "
             "WHERE p.%s" % live, [["1"]]),
            ("SELECT c_id_r FROM dhcp_subnets WHERE %s" % live, [["10.9.0.0/24"]]),
        ])
        [[g1, _]] = e.rows("SELECT id, name FROM resource_groups WHERE quenlor_id = 1 AND %s" % live)
        [[g2]] = e.rows("SELECT id FROM resource_groups WHERE quenlor_id = 2 AND %s" % live)
        role = e.insert("roles", name="ops", status="enabled", number_users=0, permissions="")
        e.insert("permissions", role_id=role, resource_group_id=int(g1))
        served = e.admin.get("/api/resource_groups/%s" % g1).json()
        assert [n["name"] for n in served["networks"]] == ["n"] and served["network_ids"] == [served["networks"][0]["id"]]

        # The next syncs: group 1 is gone, group 2 renamed; the subnet list changed.
        e.sim.update_state({"resource_groups": [{"id": 2, "name": "g2b"}],
                            "dhcp_subnets": [{"uuid": "u-2", "interface": "eth1", "cidr": "10.8.0.0/24"}]})
        wait_rows(e, [
            ("SELECT id, name FROM resource_groups WHERE %s" % live, [[g2, "g2b"]]),
            ("SELECT COUNT(*) FROM permissions WHERE %s" % live, [["0"]]),
            ("SELECT COUNT(*) FROM resource_group_networks WHERE %s" % live, [["0"]]),
            ("SELECT COUNT(*) FROM resource_group_datastores WHERE %s" % live, [["0"]]),
            ("SELECT resource_group_id, vm FROM pci_devs WHERE %s" % live, [["NULL", "NULL"]]),
            ("SELECT c_id_r FROM dhcp_subnets WHERE %s" % live, [["10.8.0.0/24"]]),
        ])
        assert e.rows("SELECT COUNT(*) FROM networks WHERE %s" % live) == [["1"]]
    finally:
        e.close()
