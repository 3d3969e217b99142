"""White-label logos through the server: stored, replaced, listed, fetched without a login,
deleted; which requests pass without a login; names and types that cannot be stored; pictures
that are not what they claim, or SVG that could run script, refused."""

import base64

import requests

from storage_env import env, error, plain  # noqa: F401 (env is the fixture)


def anon(env, method, path, **kw):
    return requests.request(method, env.srv.url(path), timeout=30, **kw)


def test_store_replace_list_fetch_delete(env):
    assert anon(env, "GET", "/api/white_label_logos").json() == []
    logo = {"name": "login.png", "image": "iVBORw0KGgo=", "size": -3, "dimensions": "10x10",
            "encoding": "image/png", "id": 77}
    r = env.admin.post("/api/white_label_logos", json=logo)
    assert r.status_code == 200, r.text
    first = r.json()
    assert first["id"] != 77 and {k: first[k] for k in logo if k != "id"} == {k: v for k, v in logo.items() if k != "id"}
    # A store under the same name replaces it: one row, a new ID.
    second = base64.b64encode(PNG + b"x").decode()
    r = env.admin.post("/api/white_label_logos", json=dict(logo, image=second))
    assert r.status_code == 200, r.text
    assert r.json()["id"] != first["id"]
    assert env.rows("SELECT COUNT(*), MAX(image) FROM white_labels WHERE name = 'login.png'") == [["1", second]]
    # Served to anyone.
    r = anon(env, "GET", "/api/white_label_logos/login.png")
    assert r.status_code == 200 and r.json()["image"] == second
    assert [x["name"] for x in anon(env, "GET", "/api/white_label_logos").json()] == ["login.png"]
    r = anon(env, "GET", "/api/white_label_logos/nope")
    assert (r.status_code, error(r)) == (404, (10129101, "WhiteLabel not found.", []))

    r = env.admin.delete("/api/white_label_logos/login.png")
    assert r.status_code == 204 and r.content == b""
    r = env.admin.delete("/api/white_label_logos/login.png")
    assert (r.status_code, error(r)) == (404, (10129101, "WhiteLabel not found.", []))


def test_a_failed_replacement_keeps_the_old_logo(env):
    r = env.admin.post("/api/white_label_logos", json={"name": "big", "image": "old", "encoding": "base64"})
    assert r.status_code == 200, r.text
    # The body limit of the server refuses a 16 MB image before it is read; a smaller image that
    # the column cannot take fails the insert, as an oversized one would.
    env.sql("ALTER TABLE white_labels MODIFY image VARCHAR(10)")
    r = env.admin.post("/api/white_label_logos", json={"name": "big", "image": "x" * 100, "encoding": "base64"})
    assert r.status_code == 500
    assert plain(r) == ["Image size can not be stored. Image size should be less than 16MB"]
    assert env.rows("SELECT image FROM white_labels WHERE name = 'big'") == [["old"]]


def test_refused_logos(env):
    cases = [
        # a missing name is answered 500 without a code
        ({"name": "", "image": "x"}, 500, ["White label name field provided should not be empty."]),
        ({"image": "x"}, 500, ["White label name field provided should not be empty."]),
        ({"name": "a", "size": "12"}, 400, (10129102, "Invalid Request data provided.", [])),
        ("not json", 400, (10129102, "Invalid Request data provided.", [])),
        ({"name": "../x"}, 400, (10129102, "Invalid Request data provided.", [])),
        ({"name": "a\nb"}, 400, (10129102, "Invalid Request data provided.", [])),
        ({"name": "a", "encoding": "text/html;<script>"}, 400, (10129102, "Invalid Request data provided.", [])),
        ({"name": "a", "encoding": "image/svg+xml\" onload=\"x"}, 400, (10129102, "Invalid Request data provided.", [])),
    ]
    for body, status, want in cases:
        kw = {"data": body} if isinstance(body, str) else {"json": body}
        r = env.admin.post("/api/white_label_logos", **kw)
        got = plain(r) if isinstance(want, list) else error(r)
        assert (r.status_code, got) == (status, want), (body, r.text)
    assert env.rows("SELECT COUNT(*) FROM white_labels") == [["0"]]


PNG = b"\x89PNG\r\n\x1a\n"
SVG = '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">%s</svg>'


def data(kind, content):
    return "data:%s;base64,%s" % (kind, base64.b64encode(content.encode() if isinstance(content, str) else content).decode())


def test_pictures_are_what_they_claim_and_svg_draws_only(env):
    hostile = [
        (data("image/svg+xml", SVG % '<use href="&#106;avascript:alert(1)"/>'), ""),
        (data("image/svg+xml", SVG % '<use xlink:href="java\tscript:alert(1)"/>'), "image/svg+xml"),
        (data("image/svg+xml", SVG % '<animate attributeName="href" to="javascript:alert(1)"/>'), ""),
        (data("image/svg+xml", SVG % '<set attributeName="href" to="javascript:alert(1)"/>'), ""),
        (data("image/svg+xml", SVG % '<style>@import url("javascript:alert(1)");</style>'), ""),
        (data("image/png", SVG % ""), ""),  # an SVG sent as a PNG
        (base64.b64encode((SVG % "").encode()).decode(), "image/png"),
        (SVG % "<script>alert(1)</script>", "base64"),  # markup with no type is still an SVG
        (data("text/html", "<script>alert(1)</script>"), ""),
        (data("image/png", PNG), "image/gif"),
    ]
    for image, encoding in hostile:
        r = env.admin.post("/api/white_label_logos", json={"name": "evil", "image": image, "encoding": encoding})
        assert (r.status_code, error(r)) == (400, (10129102, "Invalid Request data provided.", [])), (image, r.text)
    assert env.rows("SELECT COUNT(*) FROM white_labels") == [["0"]]
    good = [
        (data("image/svg+xml", SVG % '<linearGradient id="g"/><rect fill="url(#g)"/><use xlink:href="#g"/>'), ""),
        (data("image/png", PNG), "image/png"),
    ]
    for n, (image, encoding) in enumerate(good):
        r = env.admin.post("/api/white_label_logos", json={"name": "ok%d" % n, "image": image, "encoding": encoding})
        assert r.status_code == 200, (image, r.text)
        assert anon(env, "GET", "/api/white_label_logos/ok%d" % n).json()["image"] == image


def test_only_the_logo_reads_pass_without_a_login(env):
    env.admin.post("/api/white_label_logos", json={"name": "x", "image": "i"})
    cases = [
        ("GET", "/api/white_label_logos", 200),
        ("GET", "/api/white_label_logos/x", 200),
        # Paths no route serves are answered 404 by the router; none of them reaches a handler.
        ("GET", "/api/white_label_logos/", 404),
        ("GET", "/api/white_label_logos/x/y", 404),
        ("GET", "/api/white_label_logosx", 404),
        ("GET", "/api/white_labels", 404),
        ("GET", "/api/x/white_label_logos", 404),
        ("GET", "/api/db_backups?p=/api/white_label_logos", 401),
        ("GET", "/api/date_and_time", 401),
        ("GET", "/api/db_backups/white_label_logos", 405),
        ("PUT", "/api/db_backups/white_label_logos", 401),
        ("GET", "/api/domain#/api/white_label_logos", 401),
        ("POST", "/api/white_label_logos", 401),
        ("DELETE", "/api/white_label_logos/x", 401),
    ]
    for method, path, status in cases:
        r = anon(env, method, path, json={"name": "y"} if method == "POST" else None)
        assert r.status_code == status, (method, path, r.status_code, r.text)
