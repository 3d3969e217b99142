"""The user routes: validation tables, own-data edits, password changes, deletion, lists."""

import time

import bcrypt
import pytest
import requests

from accounts import (ACCOUNTS_CONFIG, ADMIN, QUENLOR, assign, error, login, make_role, make_user,
                      wait_admin, wait_quenlor)

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)

GOOD = {"username": "alice", "password": "alice-pw-1", "email": "alice@example.com", "company": "ACME"}


def with_(**kw):
    body = dict(GOOD)
    body.update(kw)
    return body


def test_create_validation_table(jorv):
    admin = wait_admin(jorv)
    make_user(jorv, admin, "taken")
    cases = [
        ("all five rules", {"username": "ab", "password": "12345", "email": "a@b", "company": "AC",
                            "phone": "12345"}, [10105102, 10105103, 10105104, 10105105, 10150140]),
        ("empty body", {}, [10105102, 10105103, 10105104, 10105105]),
        ("taken name and e-mail", with_(username="taken", email="taken@example.com"), [10105106, 10105107]),
        ("bad phone", with_(phone="+1-555"), [10150140]),
        ("password too long", with_(password="x" * 73), [10105120]),
    ]
    for name, body, fields in cases:
        r = admin.post("/api/users", json=body)
        assert r.status_code == 422, name
        assert error(r) == (10105108, "Validation errors occurred during user creation.", fields), name
    assert [u["username"] for u in admin.get("/api/users").json()].count("alice") == 0
    for body in ("{oops", '{"username": 3}', "[]"):
        r = admin.post("/api/users", data=body)
        assert r.status_code == 422 and error(r) == (10105101, "Invalid Request data provided.", []), body


def test_create_serves_the_new_user(jorv, mariadb):
    admin = wait_admin(jorv)
    r = admin.post("/api/users", json=with_(role="admin", has_changed_credentials=True, is_super_admin=True,
                                            phone="+4912345678", birthday="whenever"))
    assert r.status_code == 201
    u = r.json()
    assert u["role"] == "" and u["has_changed_credentials"] is False and u["is_super_admin"] is True
    assert u["password"] == "" and u["RequestID"] == "" and u["birthday"] == "whenever"
    assert len(u["page_access"]) == 10 and u["token"]
    [[h]] = mariadb.sql("SELECT password FROM users WHERE id=%d" % u["id"], "jorv2")
    assert bcrypt.checkpw(b"alice-pw-1", h.encode())
    assert admin.get("/api/users/%d" % u["id"]).json() == u


def test_lists_leave_out_the_service_account(jorv):
    admin = wait_admin(jorv)
    wait_quenlor(jorv)
    names = [u["username"] for u in admin.get("/api/users").json()]
    assert ADMIN in names and QUENLOR not in names
    [[qid]] = jorv.db.sql("SELECT id FROM users WHERE username='quenlor'", "jorv2")
    r = admin.get("/api/users/%s" % qid)
    assert r.status_code == 200 and r.json()["username"] == QUENLOR and r.json()["has_changed_credentials"]
    assert error(admin.delete("/api/users/%s" % qid)) == (10105115, "User not found.", [])


@pytest.mark.parametrize("method,path,code", [
    ("GET", "/api/users/%s", 10105119), ("PUT", "/api/users/%s", 10105118),
    ("PUT", "/api/users/%s/password", 10150130), ("DELETE", "/api/users/%s", 10150120),
    ("GET", "/api/roles/%s/available_users/assign", 10107129),
    ("GET", "/api/roles/%s/available_users/deassign", 10107130)])
def test_path_ids_must_be_32_bit_unsigned(jorv, method, path, code):
    admin = wait_admin(jorv)
    for bad in ("abc", "-1", "4294967296", "1e3", "%2B1"):
        r = admin.request(method, path % bad, json={})
        assert r.status_code == 400, (path, bad)
        assert error(r)[0] == code and error(r)[1].startswith("Invalid"), (path, bad)
    r = admin.request(method, path % "4294967295", json={})
    assert r.status_code != 400


def test_own_data_edit(jorv):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "bob")
    other, _ = make_user(jorv, admin, "carl")
    bob = login(jorv, "bob", pw)
    base = {"username": "bob", "email": "bob@example.com", "company": "ACME"}

    def edit(target, **kw):
        body = dict(base)
        body.update(kw)
        return bob.put("/api/users/%d" % target, json=body)

    r = edit(other, email="broken")
    assert r.status_code == 403 and error(r) == (10105114, "Only the same user can edit own data.", [])
    assert error(edit(999999))[0] == 10105112
    cases = [
        ("wrong old password", dict(old_password="nope-nope", new_password="newpass-1"), [10150137]),
        ("same new password", dict(old_password=pw, new_password=pw), [10150138]),
        ("short new password", dict(old_password=pw, new_password="abc"), [10105110]),
        ("new without old", dict(new_password="newpass-1"), [10105142]),
        ("bad fields", dict(email="x", phone="12", username="ab", company="A"), [10150121, 10150141, 10150122, 10150123]),
        ("taken e-mail and name", dict(email="carl@example.com", username="carl"), [10150124, 10150125]),
    ]
    for name, kw, fields in cases:
        r = edit(uid, **kw)
        assert r.status_code == 422, name
        assert error(r) == (10105111, "Validation errors occurred during user update.", fields), name
    assert bob.put("/api/users/%d" % uid, data="{oops").json()["code"] == 10105109

    # Keeping one's own name and e-mail passes; an empty old password keeps the password.
    r = edit(uid, company="New Co", phone="12345678")
    assert r.status_code == 200 and r.text == ""
    u = admin.get("/api/users/%d" % uid).json()
    assert u["company"] == "New Co" and u["has_changed_credentials"] is True
    login(jorv, "bob", pw)
    assert edit(uid, old_password=pw, new_password="changed-1").status_code == 200
    login(jorv, "bob", "changed-1")


def test_password_change(jorv):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "dora")
    other, _ = make_user(jorv, admin, "eddy")
    dora = login(jorv, "dora", pw)

    def change(target, **body):
        return dora.put("/api/users/%d/password" % target, json=body)

    # Another user's ID is refused before anything about that user is told.
    r = change(other, username="eddy", old_password="x", new_password="y")
    assert r.status_code == 403 and error(r) == (10150133, "Only the same user can edit own password.", [])
    assert error(change(999999))[0] == 10150128
    cases = [
        ("both empty", dict(username="dora"), [10150134, 10150139]),
        ("other user name", dict(username="Dora", old_password=pw, new_password="newpass-1"), [10150135]),
    ]
    for name, body, fields in cases:
        r = change(uid, **body)
        assert r.status_code == 422, name
        assert error(r) == (10150136, "Validation errors occurred during password update.", fields), name
    r = change(uid, username="dora", old_password="nope-nope", new_password="newpass-1")
    assert r.status_code == 403 and error(r)[0] == 10150127
    assert change(uid, username="dora", old_password=pw, new_password="newpass-1").status_code == 200
    login(jorv, "dora", "newpass-1")
    r = dora.put("/api/users/%d/password" % uid, data="[1]")
    assert r.status_code == 400 and error(r)[0] == 10150129


def test_delete(jorv):
    admin = wait_admin(jorv)
    rid = make_role(admin, "ops")
    uid, pw = make_user(jorv, admin, "gina")
    assign(admin, rid, uid)
    wait_count(admin, rid, 1)
    super_id, super_pw = make_user(jorv, admin, "boss", is_super_admin=True)
    assert error(admin.delete("/api/users/%d" % super_id)) == (10150126, "User is not allowed to be deleted.", [])
    me = admin.user["id"]
    assert error(admin.delete("/api/users/%d" % me)) == (10150126, "User is not allowed to be deleted.", [])
    # Deleting oneself, as a non-super administrator holding the role admin.
    hid, hpw = make_user(jorv, admin, "hank")
    assign(admin, admin_role(admin), hid)
    hank = login(jorv, "hank", hpw)
    assert error(hank.delete("/api/users/%d" % hid)) == (10150143, "You are not allowed to delete your own user.", [])
    r = admin.delete("/api/users/%d" % uid)
    assert r.status_code == 204 and r.text == ""
    assert admin.get("/api/roles/%d" % rid).json()["number_users"] == 0
    assert error(admin.get("/api/users/%d" % uid))[0] == 10105116
    assert error(admin.delete("/api/users/%d" % uid))[0] == 10105115
    # The name can be taken again.
    make_user(jorv, admin, "gina")


def admin_role(admin):
    return [r["id"] for r in admin.get("/api/roles").json() if r["name"] == "admin"][0]


def wait_count(admin, rid, n, timeout=10):
    deadline = time.time() + timeout
    while admin.get("/api/roles/%d" % rid).json()["number_users"] != n:
        assert time.time() < deadline, "number_users never became %d" % n
        time.sleep(0.05)


def test_available_user_lists(jorv):
    admin = wait_admin(jorv)
    wait_quenlor(jorv)
    rid = make_role(admin, "dev")
    a, _ = make_user(jorv, admin, "ann")
    b, bpw = make_user(jorv, admin, "ben")
    c, _ = make_user(jorv, admin, "cid")
    assign(admin, rid, a)
    assign(admin, admin_role(admin), c)

    def names(session, kind):
        r = session.get("/api/roles/%d/available_users/%s" % (rid, kind))
        assert r.status_code == 200, r.text
        return sorted(u["username"] for u in r.json())

    assert names(admin, "assign") == ["ben", "cid"]
    assert names(admin, "deassign") == ["ann"]
    # A caller that is not a super administrator does not see users of the role admin.
    assign(admin, admin_role(admin), b)
    ben = login(jorv, "ben", bpw)
    assert names(ben, "assign") == []
    assert error(admin.get("/api/roles/999999/available_users/assign"))[0] == 10107131
    assert error(admin.get("/api/roles/999999/available_users/deassign"))[0] == 10107132
