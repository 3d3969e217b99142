"""Login, logout, the session cookie, bearer tokens and who may call what."""

import base64
import json
import os
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import bcrypt
import jwt
import pytest
import requests

from accounts import (ACCOUNTS_CONFIG, ADMIN, ADMIN_PASSWORD, QUENLOR, QUENLOR_PASSWORD, Session, error, login,
                      make_user, wait_admin, wait_quenlor)

NO_USER = "No authorized user. Cookie expired or not exists, please, login again."

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def cookie_client(set_cookie):
    """The client record inside a session cookie (signed, not encrypted)."""
    value = set_cookie.split(";")[0].split("=", 1)[1]
    ts, payload, _mac = b64url(value).split(b"|", 2)
    session = json.loads(b64url(payload.decode()))
    return json.loads(session["client"])


def test_login_answer_cookie_and_token(jorv, mariadb):
    wait_admin(jorv)
    r = requests.post(jorv.url("/api/login"), json={"username": ADMIN, "password": ADMIN_PASSWORD}, timeout=30)
    assert r.status_code == 200
    user = r.json()
    assert list(user) == ["id", "username", "password", "email", "role", "company", "phone", "birthday",
                          "page_access", "is_super_admin", "has_changed_credentials", "token", "RequestID"]
    assert user["username"] == ADMIN and user["password"] == "" and user["role"] == "admin"
    assert user["is_super_admin"] is True and len(user["page_access"]) == 15

    set_cookie = r.headers["Set-Cookie"]
    assert set_cookie.startswith("jorv2_session=")
    attrs = [a.strip() for a in set_cookie.split(";")[1:]]
    assert "Path=/" in attrs and "Max-Age=36000" in attrs
    assert any(a.startswith("Expires=") for a in attrs)
    # Scripts of a page cannot read the session, and other sites' requests do not carry it.
    assert "HttpOnly" in attrs and "SameSite=Lax" in attrs
    assert not any(a.lower() == "secure" for a in attrs)
    in_cookie = cookie_client(set_cookie)
    assert in_cookie["ExpiresAt"] == "0001-01-01T00:00:00Z"
    assert in_cookie["Username"] == ADMIN and in_cookie["RoleID"] == "admin"

    # The bearer token is an HS256 JWT with the client as a JSON text and exp one hour ahead.
    token = user["token"]
    assert token != in_cookie["Token"]
    header = jwt.get_unverified_header(token)
    assert header == {"alg": "HS256", "typ": "JWT"}
    claims = jwt.decode(token, options={"verify_signature": False})
    assert abs(claims["exp"] - time.time() - 3600) < 60
    client = json.loads(claims["client"])
    assert client["UserID"] == str(user["id"]) and client["ExpiresAt"] != "0001-01-01T00:00:00Z"

    # The stored password is a bcrypt hash of cost 10 that an independent implementation accepts.
    [[stored]] = mariadb.sql("SELECT password FROM users WHERE username='%s'" % ADMIN, "jorv2")
    assert stored.startswith("$2b$10$") or stored.startswith("$2a$10$")
    assert bcrypt.checkpw(ADMIN_PASSWORD.encode(), stored.encode())
    assert not bcrypt.checkpw(b"wrong", stored.encode())


def test_login_refusals(jorv):
    wait_admin(jorv)
    cases = [
        ("not JSON", "{oops", 400, 10106101, "Invalid Request data provided."),
        ("wrong type", json.dumps({"username": 5, "password": "x"}), 400, 10106101, "Invalid Request data provided."),
        ("wrong password", json.dumps({"username": ADMIN, "password": "nope-nope"}), 401, 10106102, "Invalid credentials."),
        ("unknown user", json.dumps({"username": "ghost", "password": ADMIN_PASSWORD}), 401, 10106102, "Invalid credentials."),
        ("empty object", "{}", 401, 10106102, "Invalid credentials."),
    ]
    for name, body, status, code, message in cases:
        r = requests.post(jorv.url("/api/login"), data=body, timeout=30)
        assert r.status_code == status, name
        assert r.json() == {"code": code, "message": message, "errors": []}, name
        assert "Set-Cookie" not in r.headers, name


def test_hashes_of_another_implementation_and_non_hashes(jorv, mariadb):
    admin = wait_admin(jorv)
    uid, _ = make_user(jorv, admin, "carol")
    for prefix in (b"2a", b"2b"):
        h = bcrypt.hashpw(b"carol-other-pw", bcrypt.gensalt(10, prefix=prefix)).decode()
        mariadb.sql("UPDATE users SET password='%s' WHERE id=%d" % (h, uid), "jorv2")
        assert login(jorv, "carol", "carol-other-pw").user["id"] == uid
    # A stored text that is not a bcrypt hash never logs in, not even with itself as password.
    mariadb.sql("UPDATE users SET password='plain-text-pw' WHERE id=%d" % uid, "jorv2")
    for pw in ("plain-text-pw", "carol-other-pw"):
        r = requests.post(jorv.url("/api/login"), json={"username": "carol", "password": pw}, timeout=30)
        assert r.status_code == 401 and error(r)[0] == 10106102


@pytest.mark.jorv_env({"token_password": "per-user-key"})
def test_per_user_token_is_hs256_over_the_user_id(jorv):
    admin = wait_admin(jorv)
    uid, _ = make_user(jorv, admin, "dave")
    r = admin.get("/api/users/%d" % uid)
    token = r.json()["token"]
    assert jwt.decode(token, "per-user-key", algorithms=["HS256"]) == {"UserId": uid}
    # No route accepts it as a credential.
    r = requests.get(jorv.url("/api/users"), headers={"Authorization": "Bearer " + token}, timeout=30)
    assert r.status_code == 401


def test_credentials_and_their_refusals(jorv):
    admin = wait_admin(jorv)
    token = admin.token
    forged = jwt.encode(jwt.decode(token, options={"verify_signature": False}), "guessed-key", algorithm="HS256")
    other_alg = jwt.encode(jwt.decode(token, options={"verify_signature": False}), "guessed-key", algorithm="HS512")
    h, p, s = token.split(".")
    alg_none = base64.urlsafe_b64encode(b'{"alg":"none","typ":"JWT"}').decode().rstrip("=") + "." + p + "."
    tampered = h + "." + p + "." + ("A" if s[0] != "A" else "B") + s[1:]
    cases = [
        ("bearer token", {"Authorization": "Bearer " + token}, 200),
        ("lower-case scheme", {"Authorization": "bearer " + token}, 200),
        ("no credentials", {}, 401),
        ("scheme alone", {"Authorization": "Bearer"}, 401),
        ("other scheme", {"Authorization": "Token " + token}, 401),
        ("tampered signature", {"Authorization": "Bearer " + tampered}, 401),
        ("signed with another key", {"Authorization": "Bearer " + forged}, 401),
        ("another algorithm", {"Authorization": "Bearer " + other_alg}, 401),
        ("alg none", {"Authorization": "Bearer " + alg_none}, 401),
        ("garbage cookie", {"Cookie": "jorv2_session=garbage"}, 401),
    ]
    for name, headers, status in cases:
        r = requests.get(jorv.url("/api/users"), headers=headers, timeout=30)
        assert r.status_code == status, (name, r.text)
        if status == 401:
            assert error(r)[0] == 10100001, name
        else:
            assert r.headers.get("Connection", "").lower() == "close", name
    r = requests.get(jorv.url("/api/users"), timeout=30)
    assert error(r) == (10100001, NO_USER, [])
    # An OPTIONS request (to an upload mount, which takes every method) with a bearer token
    # only is not let in.
    r = requests.options(jorv.url("/api/recipes/templates/upload/"), headers={"Authorization": "Bearer " + token},
                         timeout=30)
    assert r.status_code == 401


def test_cookie_of_one_user_wins_over_token_of_another(jorv):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "erin")
    erin = login(jorv, "erin", pw)
    # Erin's cookie with the administrator's token: the request runs as Erin, a non-admin.
    r = erin.get("/api/users", headers=admin.bearer())
    assert r.status_code == 403 and error(r)[0] == 10100002
    # The administrator's token alone passes.
    r = requests.get(jorv.url("/api/users"), headers=admin.bearer(), timeout=30)
    assert r.status_code == 200
    assert any("-start" in line for line in jorv.wait_log("user(ID)=erin(%d)" % uid))


def test_service_account_may_only_announce_clusters(jorv):
    wait_admin(jorv)
    q = wait_quenlor(jorv)
    for method, path in [("GET", "/api/clusters"), ("POST", "/api/clusters/1/initialize"),
                         ("GET", "/api/users"), ("POST", "/api/logout")]:
        r = q.request(method, path)
        assert r.status_code == 401, (method, path)
        assert error(r) == (10100001, "User is not allowed to access resource.", [])
    r = q.post("/api/clusters", json={})
    assert r.status_code != 401


def test_admin_only_routes_refuse_other_roles(jorv):
    admin = wait_admin(jorv)
    _, pw = make_user(jorv, admin, "frank")
    frank = login(jorv, "frank", pw)
    for method, path in [("GET", "/api/users"), ("POST", "/api/users"), ("GET", "/api/roles"),
                         ("GET", "/api/permissions"), ("DELETE", "/api/users/1")]:
        r = frank.request(method, path, json={})
        assert r.status_code == 403, (method, path)
        assert r.json() == {"code": 10100002, "message": "User role is not allowed to access resource.",
                            "errors": []}


def test_logout_expires_the_cookie_and_ends_the_token(jorv):
    admin = wait_admin(jorv)
    r = requests.post(jorv.url("/api/logout"), timeout=30)
    assert r.status_code == 401
    r = admin.post("/api/logout")
    assert r.status_code == 200 and r.text == ""
    set_cookie = r.headers["Set-Cookie"]
    assert set_cookie.startswith("jorv2_session=") and "Max-Age=0" in set_cookie and "1970" in set_cookie
    assert admin.get("/api/users").status_code == 401  # the browser dropped the cookie
    # The token of that login ends with it.
    assert requests.get(jorv.url("/api/users"), headers=admin.bearer(), timeout=30).status_code == 401


def test_restart_ends_sessions_and_tokens(jorv):
    admin = wait_admin(jorv)
    cookie = admin.cookies.get("jorv2_session")
    jorv.restart()
    wait_admin(jorv)
    r = requests.get(jorv.url("/api/users"), cookies={"jorv2_session": cookie}, timeout=30)
    assert r.status_code == 401 and error(r)[0] == 10100001 and error(r)[1] != NO_USER
    r = requests.get(jorv.url("/api/users"), headers=admin.bearer(), timeout=30)
    assert error(r) == (10100001, NO_USER, [])


def test_router_answers_need_no_login_and_log_nothing(jorv):
    wait_admin(jorv)
    time.sleep(0.3)  # records wait a few milliseconds in their thread's buffer
    before = len(jorv.log_lines("Request req-"))
    r = requests.get(jorv.url("/api/no_such_thing"), timeout=30)
    assert r.status_code == 404 and r.text == "404 page not found\n"
    r = requests.patch(jorv.url("/api/users"), timeout=30)
    assert r.status_code == 405 and r.text == ""
    time.sleep(0.3)
    assert len(jorv.log_lines("Request req-")) == before


def test_public_logo_routes_pass_without_login(jorv):
    wait_admin(jorv)
    for path in ("/api/white_label_logos", "/api/white_label_logos/logo.png"):
        assert requests.get(jorv.url(path), timeout=30).status_code != 401, path
    assert requests.post(jorv.url("/api/white_label_logos"), timeout=30).status_code == 401


def test_login_restores_only_missing_ssh_files(jorv):
    wait_admin(jorv)
    backup = os.path.join(jorv.home, "sshKeys")
    live = os.path.join(jorv.home, ".ssh")
    os.makedirs(os.path.join(backup, "sub"), exist_ok=True)
    os.makedirs(live, exist_ok=True)
    files = {"authorized_keys": "backup line\n", "id_rsa_recipes_cluster_id_1": "backup key", "sub/k": "k"}
    for name, text in files.items():
        with open(os.path.join(backup, name), "w") as f:
            f.write(text)
    with open(os.path.join(live, "authorized_keys"), "w") as f:
        f.write("backup line\nline of a cluster added since\n")
    # The default administrator has not changed its credentials: its login restores the folder.
    login(jorv, ADMIN, ADMIN_PASSWORD)
    with open(os.path.join(live, "authorized_keys")) as f:
        assert f.read() == "backup line\nline of a cluster added since\n"
    with open(os.path.join(live, "id_rsa_recipes_cluster_id_1")) as f:
        assert f.read() == "backup key"
    assert os.path.exists(os.path.join(live, "sub", "k"))


def test_identity_headers_of_the_client_reach_no_log_line(jorv):
    admin = wait_admin(jorv)
    forged = {"request_id": "forged-request", "logged_user": "someone-else(1)", "logged_role": "admin"}
    # Without a session the warnings of authentication would print them; with one, the request
    # logger and the handler.
    r = requests.get(jorv.url("/api/users"), headers=forged, timeout=30)
    assert r.status_code == 401
    r = requests.get(jorv.url("/api/users"), headers={**forged, **admin.bearer()}, timeout=30)
    assert r.status_code == 200
    jorv.wait_log("user(ID)=%s" % ADMIN)
    time.sleep(0.5)  # every thread's log buffer has been written by now
    log = jorv.log()
    assert "forged-request" not in log and "someone-else" not in log


def test_logout_ends_the_cookie_and_the_token_of_that_login(jorv):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "leaving")
    first, second = login(jorv, "leaving", pw), login(jorv, "leaving", pw)
    token = first.bearer()
    assert first.get("/api/users/%d" % uid).status_code != 401
    assert first.post("/api/logout").status_code == 200
    assert requests.get(jorv.url("/api/users"), cookies=first.cookies, timeout=30).status_code == 401
    assert requests.get(jorv.url("/api/users"), headers=token, timeout=30).status_code == 401
    # The other login of the same user goes on.
    assert second.put("/api/users/%d" % uid, json={}).status_code != 401


def test_a_deleted_user_and_a_changed_role_count_at_the_next_request(jorv):
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "exadmin")
    roles = {r["name"]: r["id"] for r in admin.get("/api/roles").json()}
    assert admin.put("/api/roles/%d/users/%d/assign" % (roles["admin"], uid)).status_code == 200
    ex = login(jorv, "exadmin", pw)
    assert ex.get("/api/users").status_code == 200
    assert admin.put("/api/roles/%d/users/%d/deassign" % (roles["admin"], uid)).status_code == 200
    r = ex.get("/api/users")
    assert r.status_code == 403 and error(r)[0] == 10100002
    assert ex.put("/api/maintenance").status_code == 403
    assert admin.delete("/api/users/%d" % uid).status_code == 204
    assert ex.get("/api/users/%d" % uid).status_code == 401
    assert requests.get(jorv.url("/api/users"), headers=ex.bearer(), timeout=30).status_code == 401


def test_the_session_cookie_flags(jorv):
    wait_admin(jorv)
    r = requests.post(jorv.url("/api/login"), json={"username": ADMIN, "password": ADMIN_PASSWORD}, timeout=30)
    flags = [f.strip().lower() for f in r.headers["Set-Cookie"].split(";")]
    assert "httponly" in flags and "samesite=lax" in flags


@pytest.mark.jorv_config(dict(ACCOUNTS_CONFIG, expiration_cookie=2))
def test_the_server_holds_the_cookie_to_its_age(jorv):
    admin = wait_admin(jorv)
    assert requests.get(jorv.url("/api/users"), cookies=admin.cookies, timeout=30).status_code == 200
    time.sleep(3.5)
    assert requests.get(jorv.url("/api/users"), cookies=admin.cookies, timeout=30).status_code == 401


def test_logins_at_the_first_accept_wait_for_the_startup_accounts(jorv_factory):
    # The metadata service takes the connection and never answers: the default account's step
    # lasts its whole 3 s time-out, and the logins below arrive while the accounts are not made.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        srv = jorv_factory(config=dict(ACCOUNTS_CONFIG, aws_meta_url="http://127.0.0.1:%d" % silent.getsockname()[1]),
                           start=False)
        srv.start(wait=False)
        deadline = time.time() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", srv.port), timeout=0.2).close()
                break
            except OSError:
                assert time.time() < deadline and srv.alive(), srv.log()[-3000:]
                time.sleep(0.005)
        with ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(
                lambda up: requests.post(srv.url("/api/login"), json={"username": up[0], "password": up[1]},
                                         timeout=30),
                [(ADMIN, ADMIN_PASSWORD), (QUENLOR, QUENLOR_PASSWORD)]))
    assert [(r.status_code, r.json().get("username")) for r in answers] == [(200, ADMIN), (200, QUENLOR)], \
        [r.text for r in answers]
