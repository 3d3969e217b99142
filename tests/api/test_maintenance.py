"""The maintenance switch and what Maintenance mode refuses."""

import time
import pytest
import requests

from accounts import ACCOUNTS_CONFIG, ADMIN, ADMIN_PASSWORD, error, login, make_user, wait_admin

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)

IN_MAINTENANCE = {"code": 10104101, "message": "JORV in maintenance mode.", "errors": []}


def test_switch_answers(jorv):
    admin = wait_admin(jorv)
    for _ in range(2):
        r = admin.put("/api/maintenance")
        assert r.status_code == 200 and r.text == '{"message":"JORV is in Maintenance mode","status":200}'
    for _ in range(2):
        r = admin.delete("/api/maintenance")
        assert r.status_code == 200 and r.text == '{"message":"JORV is in Normal mode","status":200}'
    assert requests.put(jorv.url("/api/maintenance"), timeout=30).status_code == 401


def test_only_administrators_switch(jorv):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "mallory")
    mallory = login(jorv, "mallory", pw)
    for method in ("PUT", "DELETE"):
        r = mallory.request(method, "/api/maintenance")
        assert r.status_code == 403 and error(r)[0] == 10100002, (method, r.text)
    # The refused switch changed nothing: writes still pass.
    assert admin.post("/api/roles", json={"name": "after-refusal", "status": "enabled"}).status_code == 201


def test_maintenance_refuses_changes(jorv):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "rita")
    rita = login(jorv, "rita", pw)
    # Outside maintenance a non-admin gets 403 from an admin-only route.
    assert error(rita.post("/api/users", json={}))[0] == 10100002
    assert admin.put("/api/maintenance").status_code == 200
    try:
        for session, method, path in [(admin, "POST", "/api/users"), (admin, "DELETE", "/api/users/%d" % uid),
                                      (admin, "PUT", "/api/clusters/1/location"), (rita, "POST", "/api/users"),
                                      (admin, "POST", "/api/roles"), (rita, "PUT", "/api/users/%d" % uid),
                                      (admin, "PATCH", "/api/recipes/templates/upload/abc"),
                                      (admin, "POST", "/api/recipes/templates/upload/")]:
            r = session.request(method, path, json={})
            assert r.status_code == 503 and r.json() == IN_MAINTENANCE, (method, path, r.text)
        assert admin.get("/api/users").status_code == 200
        assert login(jorv, ADMIN, ADMIN_PASSWORD).user["username"] == ADMIN
        time.sleep(0.3)  # records wait a few milliseconds in their thread's buffer
        assert any("503" in line for line in jorv.log_lines("Completed request"))
    finally:
        assert admin.delete("/api/maintenance").status_code == 200
    assert admin.post("/api/roles", json={"name": "after", "status": "enabled"}).status_code == 201


def test_restart_comes_up_normal(jorv):
    admin = wait_admin(jorv)
    assert admin.put("/api/maintenance").status_code == 200
    jorv.restart()
    admin = wait_admin(jorv)
    assert admin.post("/api/roles", json={"name": "fresh", "status": "enabled"}).status_code == 201
