"""The role routes: creation rules, the reserved role admin, assignment and the user counts."""

import time
import pytest

from accounts import ACCOUNTS_CONFIG, assign, error, login, make_role, make_user, wait_admin
from test_users import admin_role, wait_count

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)


def test_create_rules_and_served_role(jorv):
    admin = wait_admin(jorv)
    cases = [
        ({"name": "", "status": ""}, 422, [10107102, 10107133, 10107134]),
        ({"name": "x", "status": "Enabled"}, 422, [10107134]),
        ({}, 422, [10107102, 10107133, 10107134]),
    ]
    for body, status, fields in cases:
        r = admin.post("/api/roles", json=body)
        assert r.status_code == status, body
        assert error(r) == (10107103, "Validation errors occurred during role creation.", fields), body
    for bad in ("{oops", '{"name": 1}', "[]"):
        r = admin.post("/api/roles", data=bad)
        assert r.status_code == 400 and error(r) == (10107101, "Invalid Request data provided.", []), bad
    r = admin.post("/api/roles", json={"name": "ops", "status": "disabled", "number_users": 9})
    assert r.status_code == 201
    role = r.json()
    assert list(role) == ["id", "name", "status", "number_users", "permissions"]
    assert role["number_users"] == 0 and role["permissions"] == [] and role["status"] == "disabled"
    assert admin.get("/api/roles/%d" % role["id"]).json() == role
    r = admin.post("/api/roles", json={"name": "ops", "status": "enabled"})
    assert r.status_code == 409 and error(r)[0] == 10107128
    assert admin.delete("/api/roles/%d" % role["id"]).status_code == 200
    assert admin.post("/api/roles", json={"name": "ops", "status": "enabled"}).status_code == 201


def test_admin_is_reserved(jorv):
    admin = wait_admin(jorv)
    aid = admin_role(admin)
    assert error(admin.delete("/api/roles/%d" % aid)) == (10107116, "Role is not allowed to be deleted.", [])
    assert error(admin.put("/api/roles/%d/disable" % aid)) == (10107127, "Role is not allowed to be disabled.", [])
    assert admin.put("/api/roles/%d/enable" % aid).status_code == 200
    assert admin.get("/api/roles/%d" % aid).json()["status"] == "enabled"


@pytest.mark.parametrize("method,path,code", [
    ("GET", "/api/roles/%s", 10107114), ("DELETE", "/api/roles/%s", 10107115),
    ("PUT", "/api/roles/%s/users/1/assign", 10107117), ("PUT", "/api/roles/1/users/%s/assign", 10107118),
    ("PUT", "/api/roles/%s/users/1/deassign", 10107121), ("PUT", "/api/roles/1/users/%s/deassign", 10107122),
    ("PUT", "/api/roles/%s/enable", 10107125), ("PUT", "/api/roles/%s/disable", 10107126)])
def test_path_ids(jorv, method, path, code):
    admin = wait_admin(jorv)
    for bad in ("x", "-3", "99999999999"):
        r = admin.request(method, path % bad)
        assert r.status_code == 400 and error(r)[0] == code, (path, bad)


def test_missing_roles_and_users(jorv):
    admin = wait_admin(jorv)
    uid, _ = make_user(jorv, admin, "ivan")
    rid = make_role(admin, "qa")
    cases = [
        ("GET", "/api/roles/999999", 404, 10107104),
        ("DELETE", "/api/roles/999999", 404, 10107106),
        ("PUT", "/api/roles/999999/users/%d/assign" % uid, 404, 10107108),
        ("PUT", "/api/roles/%d/users/999999/assign" % rid, 404, 10107109),
        ("PUT", "/api/roles/999999/users/%d/deassign" % uid, 404, 10107110),
        ("PUT", "/api/roles/%d/users/999999/deassign" % rid, 404, 10107111),
        ("PUT", "/api/roles/999999/enable", 404, 10107112),
        ("PUT", "/api/roles/999999/disable", 404, 10107113),
        ("PUT", "/api/roles/%d/users/%d/deassign" % (rid, uid), 409, 10107123),
    ]
    for method, path, status, code in cases:
        r = admin.request(method, path)
        assert r.status_code == status and error(r)[0] == code, (method, path, r.text)


def test_assignment_rules_and_counts(jorv):
    admin = wait_admin(jorv)
    aid = admin_role(admin)
    ops = make_role(admin, "ops")
    dev = make_role(admin, "dev")
    uid, pw = make_user(jorv, admin, "jane")
    assign(admin, ops, uid)
    wait_count(admin, ops, 1)
    r = admin.put("/api/roles/%d/users/%d/assign" % (ops, uid))
    assert r.status_code == 409 and error(r)[0] == 10107119
    assign(admin, dev, uid)  # from one role to another
    wait_count(admin, dev, 1)
    wait_count(admin, ops, 0)
    assert admin.get("/api/users/%d" % uid).json()["role"] == "dev"

    # A super administrator without role may get one; one holding a role keeps it.
    sid, _ = make_user(jorv, admin, "sam", is_super_admin=True)
    assign(admin, ops, sid)
    r = admin.put("/api/roles/%d/users/%d/assign" % (dev, sid))
    assert r.status_code == 403 and error(r)[0] == 10107139

    # Admin-role holders may assign; the role admin is taken only by a super administrator.
    kid, kpw = make_user(jorv, admin, "kim")
    assign(admin, aid, kid)
    kim = login(jorv, "kim", kpw)
    lid, _ = make_user(jorv, admin, "lou")
    assert kim.put("/api/roles/%d/users/%d/assign" % (aid, lid)).status_code == 200
    r = kim.put("/api/roles/%d/users/%d/deassign" % (aid, lid))
    assert r.status_code == 403 and error(r)[0] == 10107124
    r = kim.put("/api/roles/%d/users/%d/deassign" % (aid, kid))
    assert r.status_code == 403 and error(r)[0] == 10107124
    assert admin.put("/api/roles/%d/users/%d/deassign" % (aid, lid)).status_code == 200
    r = admin.put("/api/roles/%d/users/%d/deassign" % (aid, admin.user["id"]))
    assert r.status_code == 403 and error(r)[0] == 10107124
    # The role a user holds now is the one that counts, not the one of his login: max, an
    # administrator at login and "ops" since, no longer passes the admin check.
    mid, mpw = make_user(jorv, admin, "max")
    assign(admin, aid, mid)
    mx = login(jorv, "max", mpw)
    assign(admin, ops, mid)
    r = mx.put("/api/roles/%d/users/%d/deassign" % (ops, mid))
    assert r.status_code == 403 and error(r)[0] == 10100002
    assert admin.put("/api/roles/%d/users/%d/deassign" % (ops, mid)).status_code == 200


def test_callers_without_admin_rights_cannot_assign(jorv, mariadb):
    admin = wait_admin(jorv)
    ops = make_role(admin, "ops")
    nid, npw = make_user(jorv, admin, "nora")
    assign(admin, admin_role(admin), nid)
    nora = login(jorv, "nora", npw)
    # Nora's row loses the role admin behind the server's back while her cookie still holds it:
    # the stored row decides, at the door.
    mariadb.sql("UPDATE users SET role='' WHERE id=%d" % nid, "jorv2")
    oid, _ = make_user(jorv, admin, "otto")
    time.sleep(1.1)  # a row written outside the server counts within a second
    r = nora.put("/api/roles/%d/users/%d/assign" % (ops, oid))
    assert r.status_code == 403 and error(r)[0] == 10100002


def test_delete_role_frees_its_users_and_pairs(jorv, mariadb):
    admin = wait_admin(jorv)
    rid = make_role(admin, "temp")
    uid, _ = make_user(jorv, admin, "pia")
    assign(admin, rid, uid)
    mariadb.sql("INSERT INTO permissions (created_at, updated_at, resource_group_id, role_id) "
                "VALUES (NOW(), NOW(), 5, %d)" % rid, "jorv2")
    assert admin.get("/api/roles/%d" % rid).json()["permissions"] == [{"resource_group_id": 5}]
    r = admin.delete("/api/roles/%d" % rid)
    assert r.status_code == 200 and r.text == ""
    assert admin.get("/api/users/%d" % uid).json()["role"] == ""
    [[live]] = mariadb.sql("SELECT COUNT(*) FROM permissions WHERE role_id=%d AND deleted_at IS NULL" % rid, "jorv2")
    assert live == "0"
    assert error(admin.get("/api/roles/%d" % rid))[0] == 10107104


def test_enable_disable(jorv):
    admin = wait_admin(jorv)
    rid = make_role(admin, "flip")
    assert admin.put("/api/roles/%d/disable" % rid).status_code == 200
    assert admin.get("/api/roles/%d" % rid).json()["status"] == "disabled"
    assert admin.put("/api/roles/%d/enable" % rid).status_code == 200
    assert admin.get("/api/roles/%d" % rid).json()["status"] == "enabled"
