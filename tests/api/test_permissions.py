"""Role permissions on resource groups: add, delete, the two lists and the bulk update."""

import pytest

from accounts import ACCOUNTS_CONFIG, error, make_role, wait_admin
from test_users import admin_role

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)


def resource_groups(mariadb, n):
    """Stores n resource groups (only the base columns are filled) and returns their IDs."""
    mariadb.sql("CREATE TABLE IF NOT EXISTS resource_groups (id int unsigned AUTO_INCREMENT PRIMARY KEY, "
                "created_at datetime, updated_at datetime, deleted_at datetime)", "jorv2")
    ids = []
    for _ in range(n):
        [[i]] = mariadb.sql("INSERT INTO resource_groups (created_at, updated_at) VALUES (NOW(), NOW()); "
                            "SELECT LAST_INSERT_ID();", "jorv2")
        ids.append(int(i))
    return ids


def pairs(mariadb, role_id):
    rows = mariadb.sql("SELECT resource_group_id FROM permissions WHERE role_id=%d AND deleted_at IS NULL "
                       "ORDER BY resource_group_id" % role_id, "jorv2")
    return [int(r[0]) for r in rows]


def test_add_list_delete(jorv, mariadb):
    admin = wait_admin(jorv)
    rg1, rg2 = resource_groups(mariadb, 2)
    ops = make_role(admin, "ops")
    dev = make_role(admin, "dev")
    r = admin.post("/api/permissions/resource_groups/%d/roles/%d" % (rg1, ops))
    assert r.status_code == 200 and r.text == ""
    assert admin.post("/api/permissions/resource_groups/%d/roles/%d" % (rg1, dev)).status_code == 200
    r = admin.post("/api/permissions/resource_groups/%d/roles/%d" % (rg1, ops))
    assert r.status_code == 409 and error(r) == (10111105, "Permission already exists.", [])
    listed = admin.get("/api/permissions").json()
    assert sorted((p["resource_group_id"], p["role_id"], p["role_name"]) for p in listed) == \
        [(rg1, ops, "ops"), (rg1, dev, "dev")]
    assert list(listed[0]) == ["resource_group_id", "role_id", "role_name"]
    assert len(admin.get("/api/permissions/resource_groups/%d" % rg1).json()) == 2
    assert admin.get("/api/permissions/resource_groups/%d" % rg2).json() == []
    assert admin.get("/api/permissions/resource_groups/999999").json() == []
    assert admin.get("/api/roles/%d" % ops).json()["permissions"] == [{"resource_group_id": rg1}]

    r = admin.delete("/api/permissions/resource_groups/%d/roles/%d" % (rg1, ops))
    assert r.status_code == 204 and r.text == ""
    r = admin.delete("/api/permissions/resource_groups/%d/roles/%d" % (rg1, ops))
    assert r.status_code == 404 and error(r) == (10111108, "Permission not found.", [])
    # A pair whose role was deleted is left out of both lists.
    admin.delete("/api/roles/%d" % dev)
    assert admin.get("/api/permissions").json() == []


def test_duplicate_pairs_all_go_with_one_delete(jorv, mariadb):
    admin = wait_admin(jorv)
    [rg] = resource_groups(mariadb, 1)
    ops = make_role(admin, "ops")
    for _ in range(2):
        mariadb.sql("INSERT INTO permissions (created_at, updated_at, resource_group_id, role_id) "
                    "VALUES (NOW(), NOW(), %d, %d)" % (rg, ops), "jorv2")
    assert admin.delete("/api/permissions/resource_groups/%d/roles/%d" % (rg, ops)).status_code == 204
    assert pairs(mariadb, ops) == []


def test_missing_objects(jorv, mariadb):
    admin = wait_admin(jorv)
    [rg] = resource_groups(mariadb, 1)
    ops = make_role(admin, "ops")
    cases = [
        ("POST", "/api/permissions/resource_groups/%d/roles/999999" % rg, 404, 10111103, "Role not found."),
        ("POST", "/api/permissions/resource_groups/999999/roles/%d" % ops, 404, 10111104, "Resource Group not found."),
        ("DELETE", "/api/permissions/resource_groups/999999/roles/999999", 404, 10111112, "rg not found."),
        ("DELETE", "/api/permissions/resource_groups/%d/roles/999999" % rg, 404, 10111113, "role not found."),
        ("PUT", "/api/permissions/resource_groups/roles/999999", 404, 10111116, "Role not found."),
    ]
    for method, path, status, code, message in cases:
        r = admin.request(method, path, json={"rg_ids": []})
        assert r.status_code == status and error(r) == (code, message, []), (method, path)


@pytest.mark.parametrize("method,path,code", [
    ("POST", "/api/permissions/resource_groups/%s/roles/1", 10111101),
    ("POST", "/api/permissions/resource_groups/1/roles/%s", 10111102),
    ("DELETE", "/api/permissions/resource_groups/%s/roles/1", 10111106),
    ("DELETE", "/api/permissions/resource_groups/1/roles/%s", 10111107),
    ("GET", "/api/permissions/resource_groups/%s", 10111109),
    ("PUT", "/api/permissions/resource_groups/roles/%s", 10111115)])
def test_path_ids(jorv, method, path, code):
    admin = wait_admin(jorv)
    for bad in ("rg", "-1", "4294967296"):
        r = admin.request(method, path % bad, json={})
        assert r.status_code == 400 and error(r)[0] == code, (path, bad)


def test_bulk_update(jorv, mariadb):
    admin = wait_admin(jorv)
    rg1, rg2, rg3 = resource_groups(mariadb, 3)
    ops = make_role(admin, "ops")
    path = "/api/permissions/resource_groups/roles/%d" % ops
    r = admin.put(path, json={"rg_ids": [rg1, rg2, rg1, 999999]})
    assert r.status_code == 204 and r.text == ""
    assert pairs(mariadb, ops) == [rg1, rg2]
    # A pair whose resource group no longer exists goes with any bulk update.
    mariadb.sql("UPDATE resource_groups SET deleted_at=NOW() WHERE id=%d" % rg2, "jorv2")
    assert admin.put(path, json={"rg_ids": [rg1, rg3]}).status_code == 204
    assert pairs(mariadb, ops) == [rg1, rg3]
    assert admin.put(path, json={}).status_code == 204
    assert pairs(mariadb, ops) == []
    for bad in ('{"rg_ids": "1"}', '{"rg_ids": [-1]}', "{oops"):
        r = admin.put(path, data=bad)
        assert r.status_code == 400 and error(r) == (10111114, "Invalid Request data provided.", []), bad
    aid = admin_role(admin)
    r = admin.put("/api/permissions/resource_groups/roles/%d" % aid, json={"rg_ids": [rg1]})
    assert r.status_code == 403 and error(r)[0] == 10111117
    assert pairs(mariadb, aid) == []
