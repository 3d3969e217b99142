"""Accounts across a database restart, and a database that is down when the server starts."""

import time

import pytest
import requests

from accounts import ACCOUNTS_CONFIG, login, make_user, wait_admin

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)


def stop_mariadb(mariadb):
    mariadb.proc.terminate()
    mariadb.proc.wait(timeout=60)


def start_mariadb(mariadb):
    mariadb._launch()


def eventually(fn, timeout=20):
    deadline = time.time() + timeout
    while True:
        r = fn()
        if r.status_code < 500:
            return r
        assert time.time() < deadline, r.text
        time.sleep(0.2)


def test_requests_work_again_after_a_database_restart(jorv, mariadb):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "ursula")
    assert admin.get("/api/users").status_code == 200
    stop_mariadb(mariadb)
    try:
        r = admin.get("/api/users/%d" % uid)
        # The row cannot be read while the database is away: that is the database's error,
        # not "User not found", and the list is no empty success.
        assert r.status_code == 500 and r.json()["errors"][0].startswith("DB: "), r.text
        r = admin.get("/api/users")
        assert r.status_code == 500 and r.json()["errors"][0].startswith("DB: "), r.text
        r = requests.post(jorv.url("/api/login"), json={"username": "ursula", "password": pw}, timeout=30)
        assert r.status_code == 500 and r.json()["errors"][0].startswith("DB: "), r.text
    finally:
        start_mariadb(mariadb)
    r = eventually(lambda: admin.get("/api/users/%d" % uid))
    assert r.status_code == 200 and r.json()["username"] == "ursula"
    assert login(jorv, "ursula", pw).user["id"] == uid
    assert admin.post("/api/roles", json={"name": "after-restart", "status": "enabled"}).status_code == 201


def test_database_down_at_start(jorv_factory, mariadb):
    srv = jorv_factory(config=ACCOUNTS_CONFIG, start=False)
    stop_mariadb(mariadb)
    try:
        srv.start()
        assert requests.get(srv.url("/api/users"), timeout=30).status_code == 401
        r = requests.post(srv.url("/api/login"), json={"username": "orvella", "password": "x"}, timeout=30)
        assert r.status_code == 500 and r.json()["errors"][0].startswith("DB: "), r.text
        assert srv.alive()
    finally:
        start_mariadb(mariadb)
    admin = wait_admin(srv, timeout=120)
    assert admin.get("/api/users").status_code == 200
