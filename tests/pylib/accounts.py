"""Helpers of the account suites: the server's own accounts, logins and users made by a test.

    cfg = ACCOUNTS_CONFIG                      # passwords of the two start-up accounts, no metadata
    admin = wait_admin(jorv)                   # logged-in session of the default super administrator
    user = make_user(jorv, admin, "bob")       # creates a user, returns (id, password)
    s = login(jorv, "bob", password)           # requests.Session holding the cookie; s.token
"""

import time

import requests

ADMIN = "orvella"
ADMIN_PASSWORD = "admin-secret-1"
QUENLOR = "quenlor"
QUENLOR_PASSWORD = "quenlor-secret-1"

# Keys that every account suite gives its server: the two start-up passwords come from the
# configuration, and the instance-metadata service points at a closed loopback port.
ACCOUNTS_CONFIG = {
    "default_jorv_password": ADMIN_PASSWORD,
    "quenlor_user_password": QUENLOR_PASSWORD,
    "aws_meta_url": "http://127.0.0.1:9",
}


class Session(requests.Session):
    """A client of one server: paths are relative to it, every call has a time-out."""

    def __init__(self, srv):
        super().__init__()
        self.srv = srv
        self.token = None
        self.user = None

    def request(self, method, path, **kw):
        kw.setdefault("timeout", 30)
        return super().request(method, self.srv.url(path), **kw)

    def bearer(self):
        """Headers that carry this session's bearer token (for a cookie-less client)."""
        return {"Authorization": "Bearer " + self.token}


def login(srv, username, password):
    s = Session(srv)
    r = s.post("/api/login", json={"username": username, "password": password})
    assert r.status_code == 200, r.text
    s.user = r.json()
    s.token = s.user["token"]
    return s


def wait_admin(srv, timeout=30):
    """Logs in as the default super administrator once the start-up accounts exist."""
    deadline = time.time() + timeout
    while True:
        r = requests.post(srv.url("/api/login"), json={"username": ADMIN, "password": ADMIN_PASSWORD},
                          timeout=30)
        if r.status_code == 200:
            return login(srv, ADMIN, ADMIN_PASSWORD)
        if time.time() > deadline:
            raise AssertionError("the default administrator was not made: %s\n%s" % (r.text, srv.log()[-3000:]))
        time.sleep(0.1)


def wait_quenlor(srv, timeout=30):
    deadline = time.time() + timeout
    while True:
        r = requests.post(srv.url("/api/login"), json={"username": QUENLOR, "password": QUENLOR_PASSWORD},
                          timeout=30)
        if r.status_code == 200:
            return login(srv, QUENLOR, QUENLOR_PASSWORD)
        if time.time() > deadline:
            raise AssertionError("the service account was not made: %s" % r.text)
        time.sleep(0.1)


def make_user(srv, admin, name, password=None, **fields):
    password = password or name + "-pw-123"
    body = {"username": name, "password": password, "email": name + "@example.com", "company": "ACME"}
    body.update(fields)
    r = admin.post("/api/users", json=body)
    assert r.status_code == 201, r.text
    return r.json()["id"], password


def make_role(admin, name, status="enabled"):
    r = admin.post("/api/roles", json={"name": name, "status": status})
    assert r.status_code == 201, r.text
    return r.json()["id"]


def assign(admin, role_id, user_id):
    r = admin.put("/api/roles/%d/users/%d/assign" % (role_id, user_id))
    assert r.status_code == 200, r.text


def error(r):
    """(code, message, [field codes]) of a JSON error answer."""
    body = r.json()
    return body["code"], body["message"], [e["code"] for e in body["errors"]]
