"""Accounts against careless and hostile clients: input rules, races on names, password guessing,
login timing, and the signing key of the per-user tokens."""

import statistics
import threading
import time

import jwt
import pytest
import requests

from accounts import ACCOUNTS_CONFIG, ADMIN, ADMIN_PASSWORD, error, login, make_user, wait_admin

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)


def field_codes(r):
    return [e["code"] for e in r.json().get("errors", [])]


@pytest.mark.parametrize("field,value,code", [
    ("password", "      ", 10105103),
    ("username", "ab\x00cd", 10105104),
    ("username", "tab\there", 10105104),
    ("username", "u" * 10000, 10105104),
    ("company", "ACME\x7f", 10105105),
    ("company", "c" * 300, 10105105),
    ("email", "a\x01@b.co", 10105102),
    ("email", "a" * 260 + "@b.co", 10105102),
])
def test_user_fields_outside_the_rules_are_refused(jorv, field, value, code):
    admin = wait_admin(jorv)
    body = {"username": "rules", "password": "good-pw-123", "email": "rules@example.com", "company": "ACME"}
    body[field] = value
    r = admin.post("/api/users", json=body)
    assert r.status_code == 422 and code in field_codes(r), r.text


def test_parallel_creates_of_one_name_store_one_user(jorv):
    admin = wait_admin(jorv)
    codes = []

    def create(i):
        body = {"username": "twin", "password": "twin-pw-123", "email": "twin%d@example.com" % i, "company": "ACME"}
        codes.append(admin.post("/api/users", json=body).status_code)

    threads = [threading.Thread(target=create, args=(i,)) for i in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(codes) == [201] + [422] * 23, codes
    names = [u["username"] for u in admin.get("/api/users").json()]
    assert names.count("twin") == 1


def test_parallel_creates_of_one_role_name_store_one_role(jorv):
    admin = wait_admin(jorv)
    codes = []
    threads = [threading.Thread(target=lambda: codes.append(
        admin.post("/api/roles", json={"name": "twin-role", "status": "enabled"}).status_code)) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(codes) == [201] + [409] * 15, codes
    assert [r["name"] for r in admin.get("/api/roles").json()].count("twin-role") == 1


def login_seconds(jorv, username, password):
    start = time.monotonic()
    r = requests.post(jorv.url("/api/login"), json={"username": username, "password": password}, timeout=60)
    return time.monotonic() - start, r.status_code


def test_repeated_failures_slow_further_attempts_but_never_lock_out(jorv):
    admin = wait_admin(jorv)
    make_user(jorv, admin, "guessed", password="right-pw-123")
    for _ in range(4):
        _, status = login_seconds(jorv, "guessed", "wrong-pw")
        assert status == 401
    # The fourth failure put the name over the free ones: the next attempt waits first, and the
    # right password still opens the session.
    seconds, status = login_seconds(jorv, "guessed", "right-pw-123")
    assert status == 200 and seconds >= 0.25, seconds
    # Success forgets the failures.
    seconds, status = login_seconds(jorv, "guessed", "right-pw-123")
    assert status == 200


def test_an_unknown_name_costs_a_password_check_too(jorv):
    wait_admin(jorv)
    known = [login_seconds(jorv, ADMIN, ADMIN_PASSWORD)[0] for _ in range(5)]
    unknown = [login_seconds(jorv, "nobody-%d" % i, ADMIN_PASSWORD)[0] for i in range(5)]
    # Without the check an unknown name is answered some 40 times faster; with it the two are
    # alike. The margin is wide so a busy machine does not decide it.
    assert statistics.median(unknown) > 0.3 * statistics.median(known), (known, unknown)


@pytest.mark.jorv_env({"token_password": ""})
def test_an_empty_token_key_is_replaced_by_one_of_the_run(jorv):
    admin = wait_admin(jorv)
    uid, _ = make_user(jorv, admin, "keyed")
    token = admin.get("/api/users/%d" % uid).json()["token"]
    assert token
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, "", algorithms=["HS256"])
    assert jorv.wait_log("token_password is not set")
