"""X-HTTP-Method-Override: taken by the upload routes alone and applied before every check, so
that Maintenance mode, the admin-only check and the body limits judge the method the handler
runs; elsewhere the field is ignored."""

import http.client
import json
import os
import urllib.parse

import pytest

from accounts import ACCOUNTS_CONFIG, error, login, make_user, wait_admin
from templates_helpers import ARCHIVE_BASE, FILE_BASE, b64, template_archive

pytestmark = pytest.mark.jorv_config(dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST",
                                          max_recipe_template_upload_size_mb=1))

TUS = {"Tus-Resumable": "1.0.0"}
OVERRIDE = "X-HTTP-Method-Override"
IN_MAINTENANCE = {"code": 10104101, "message": "JORV in maintenance mode.", "errors": []}


def raw(jorv, session, method, path, headers=None, body=b""):
    """One request with the method exactly as given (requests sends it in upper case)."""
    c = http.client.HTTPConnection("127.0.0.1", jorv.port, timeout=30)
    try:
        c.request(method, path, body=body, headers=dict(session.bearer(), **(headers or {})))
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def archive_meta(name):
    return ",".join("%s %s" % (k, b64(v)) for k, v in {"name": name + ".tar.gz", "recipe_name": name}.items())


def create(session, data_len, name, via="POST"):
    """Creates an archive upload, by a plain POST or by another method that names POST."""
    headers = dict(TUS, **{"Upload-Length": str(data_len), "Upload-Metadata": archive_meta(name)})
    if via != "POST":
        headers[OVERRIDE] = "POST"
    r = session.request(via, ARCHIVE_BASE, headers=headers)
    assert r.status_code == 201, r.text
    return urllib.parse.urlsplit(r.headers["Location"]).path


def patch_headers(offset=0):
    return dict(TUS, **{"Upload-Offset": str(offset), "Content-Type": "application/offset+octet-stream"})


def offset_of(session, loc):
    r = session.head(loc, headers=TUS)
    assert r.status_code == 200, r.status_code
    return int(r.headers["Upload-Offset"])


def template_names(session):
    return sorted(t["name"] for t in session.get("/api/recipes/templates").json())


def uploads_on_disk(jorv):
    folder = os.path.join(jorv.home, "Downloads")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_the_upload_routes_take_the_override(jorv):
    """The override is what clients that cannot send PATCH rely on: a whole upload made that way
    creates its template."""
    admin = wait_admin(jorv)
    data = template_archive("viapost", {"ansible/site.yml": b"- hosts: all\n"})
    loc = create(admin, len(data), "viapost", via="GET")
    half = len(data) // 2
    r = admin.post(loc, data=data[:half], headers=dict(patch_headers(0), **{OVERRIDE: "PATCH"}))
    assert r.status_code == 204 and offset_of(admin, loc) == half, r.text
    r = admin.get(loc, data=data[half:], headers=dict(patch_headers(half), **{OVERRIDE: "PATCH"}))
    assert r.status_code == 204, r.text
    assert "viapost" in template_names(admin)
    # Termination by override.
    loc = create(admin, 10, "dropped")
    assert admin.post(loc, headers=dict(TUS, **{OVERRIDE: "DELETE"})).status_code == 204
    assert admin.head(loc, headers=TUS).status_code == 404


def test_maintenance_refuses_overridden_writes(jorv):
    admin = wait_admin(jorv)
    # (method sent, override, what the request does, status): writes under any name answer 503;
    # a method in lower case is no PATCH to anyone, the upload handler included.
    cases = [
        ("GET", "POST", "create", 503),
        ("OPTIONS", "POST", "create", 503),
        ("GET", "POST", "create file", 503),
        ("GET", "PATCH", "write", 503),
        ("POST", "PATCH", "write", 503),
        ("OPTIONS", "PATCH", "write", 503),
        ("GET", "DELETE", "terminate", 503),
        ("POST", "DELETE", "terminate", 503),
        ("POST", None, "create", 503),
        ("PATCH", None, "write", 503),
        ("patch", None, "write", 405),
        ("POST", "patch", "write", 405),
        ("GET", "delete", "terminate", 405),
    ]
    # Each row has an upload of its own, made before the freeze, holding the whole archive.
    rows = []
    for i, case in enumerate(cases):
        name = "frozen%d" % i
        data = template_archive(name, {"ansible/site.yml": b"- hosts: all\n"})
        rows.append((case, name, data, create(admin, len(data), name)))
    assert admin.put("/api/maintenance").status_code == 200
    try:
        wrong = []
        for (method, override, does, status), name, data, loc in rows:
            if does.startswith("create"):
                path, body = ARCHIVE_BASE if does == "create" else FILE_BASE, b""
                headers = dict(TUS, **{"Upload-Length": str(len(data)), "Upload-Metadata": archive_meta(name + "x")})
            else:
                path, body = loc, data if does == "write" else b""
                headers = patch_headers() if does == "write" else dict(TUS)
            if override:
                headers[OVERRIDE] = override
            files, templates = uploads_on_disk(jorv), template_names(admin)
            got, text = raw(jorv, admin, method, path, headers, body)
            if got != status or (status == 503 and json.loads(text) != IN_MAINTENANCE):
                wrong.append((method, override, does, got, text[:80]))
            # Nothing was made, written or removed.
            made = (uploads_on_disk(jorv) != files, admin.head(loc, headers=TUS).headers.get("Upload-Offset"),
                    template_names(admin) != templates)
            if made != (False, "0", False):
                wrong.append((method, override, does, "files changed, offset, templates changed", made))
        assert not wrong, "\n".join(map(repr, wrong))
        # Reads still pass, and a read named by the override is a read.
        loc = rows[0][3]
        assert offset_of(admin, loc) == 0
        assert admin.post(loc, headers=dict(TUS, **{OVERRIDE: "OPTIONS"})).status_code == 204
    finally:
        assert admin.delete("/api/maintenance").status_code == 200
    # Out of maintenance the same uploads go through.
    _, name, data, loc = rows[0]
    r = admin.patch(loc, data=data, headers=patch_headers())
    assert r.status_code == 204 and name in template_names(admin), r.text


def test_other_routes_ignore_the_override(jorv):
    """The REST routes run the method sent, and their checks judge that one: the admin-only
    check, the maintenance check and the body limit."""
    admin = wait_admin(jorv)
    uid, pw = make_user(jorv, admin, "rita")
    rita = login(jorv, "rita", pw)
    # The admin-only check: a write named a read is still refused to a non-admin; a read named a
    # write still reads.
    r = rita.post("/api/users", json={}, headers={OVERRIDE: "GET"})
    assert r.status_code == 403 and error(r)[0] == 10100002, r.text
    r = admin.get("/api/users", headers={OVERRIDE: "DELETE"})
    assert r.status_code == 200 and isinstance(r.json(), list), r.text
    assert admin.get("/api/users/%d" % uid, headers={OVERRIDE: "DELETE"}).status_code == 200
    # The body limit of the route the request reaches (the REST one, 1 MiB).
    big = b"{" + b" " * (1 << 20) + b"}"
    status, _ = raw(jorv, admin, "GET", "/api/roles", {OVERRIDE: "POST", "Content-Type": "application/json"}, big)
    assert status == 413
    # The upload route's own limit (1 MiB and room for the request) holds for an overridden method.
    loc = create(admin, 1 << 20, "limits")
    status, _ = raw(jorv, admin, "GET", loc, dict(patch_headers(), **{OVERRIDE: "PATCH"}), b"x" * ((1 << 20) + 65 * 1024))
    assert status == 413 and offset_of(admin, loc) == 0
    assert admin.put("/api/maintenance").status_code == 200
    try:
        r = admin.post("/api/roles", json={"name": "named-a-read", "status": "enabled"}, headers={OVERRIDE: "GET"})
        assert r.status_code == 503 and r.json() == IN_MAINTENANCE, r.text
        r = admin.delete("/api/users/%d" % uid, headers={OVERRIDE: "GET"})
        assert r.status_code == 503, r.text
        r = admin.get("/api/roles", headers={OVERRIDE: "POST"})
        assert r.status_code == 200 and isinstance(r.json(), list), r.text
    finally:
        assert admin.delete("/api/maintenance").status_code == 200
    assert admin.get("/api/users/%d" % uid).status_code == 200
    assert all(x["name"] != "named-a-read" for x in admin.get("/api/roles").json())
