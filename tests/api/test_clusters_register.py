"""The cluster register's reads and small changes: the list and its queries, one cluster,
renaming, the location and the configuration flags."""

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin


@pytest.fixture
def server(jorv_factory, request):
    marker = request.node.get_closest_marker("jorv_config")
    cfg = dict(ACCOUNTS_CONFIG)
    cfg.update(marker.args[0] if marker else {})
    srv = jorv_factory(config=cfg)
    srv.admin = wait_admin(srv)
    return srv


def db(mariadb, statement):
    return mariadb.sql(statement, "jorv2")


def cluster(mariadb, name, port, pending=False, provider="NULL", status="disabled"):
    db(mariadb, "INSERT INTO clusters (created_at, name, port, status, host, pending_approval, "
                "general_storage_provider_id) VALUES (NOW(), '%s', %d, '%s', 'orvella', %d, %s)"
       % (name, port, status, int(pending), provider))
    return int(db(mariadb, "SELECT MAX(id) FROM clusters")[0][0])


def test_list_queries(server, mariadb):
    a = cluster(mariadb, "approved", 7001)
    p = cluster(mariadb, "pending", 7002, pending=True)
    s = cluster(mariadb, "storage", 7003, provider="7", status="enabled")
    cases = [
        ("", {a, s}),
        ("?accepted=true", {a, s}),
        ("?accepted=no", {a, s}),      # not a boolean: counts as true
        ("?accepted=False", {p}),
        ("?accepted=0&accepted=1", {p}),  # only the first value counts
        ("?provider=7", {s}),
        ("?provider=8", set()),
        ("?provider=abc", {a, s}),
        ("?provider=7&accepted=false", set()),
    ]
    for query, want in cases:
        r = server.admin.get("/api/clusters" + query)
        assert r.status_code == 200, (query, r.text)
        assert {c["id"] for c in r.json()} == want, query


def test_empty_register_lists_nothing(server):
    r = server.admin.get("/api/clusters")
    assert r.status_code == 200 and r.json() == []


def test_one_cluster(server, mariadb):
    named = cluster(mariadb, "alpha", 7001)
    nameless = cluster(mariadb, "", 7002)
    r = server.admin.get("/api/clusters/%d" % named)
    assert r.status_code == 200 and r.json()["name"] == "alpha" and r.json()["location"] is None
    for path, status, code in [("/api/clusters/%d" % nameless, 404, 10100113),
                               ("/api/clusters/999", 404, 10100113),
                               ("/api/clusters/x1", 400, 10100135)]:
        r = server.admin.get(path)
        assert (r.status_code, r.json()["code"]) == (status, code), path
    # The nameless row is still listed.
    assert nameless in {c["id"] for c in server.admin.get("/api/clusters").json()}


def test_rename(server, mariadb):
    cid = cluster(mariadb, "alpha", 7001)
    cases = [
        ({"name": ""}, 422, 10100184, "Name field provided should not be empty."),
        ({"name": "1st"}, 422, 10100184, "Cluster's name should start with a letter."),
        ({"name": " lead"}, 422, 10100184, "Cluster's name should start with a letter."),
        ({"name": "\u05d0"}, 422, 10100184, "Cluster's name should start with a letter."),  # first byte 0xD7
        ({"name": "\u00e9t\u00e9"}, 200, None, None),  # first byte 0xC3
        ({"name": "b"}, 200, None, None),
    ]
    for body, status, code, message in cases:
        r = server.admin.patch("/api/clusters/%d" % cid, json=body)
        assert r.status_code == status, (body, r.text)
        if code:
            assert (r.json()["code"], r.json()["message"]) == (code, message), body
        else:
            assert r.json()["name"] == body["name"]
    assert db(mariadb, "SELECT name FROM clusters WHERE id = %d" % cid) == [["b"]]
    r = server.admin.patch("/api/clusters/999", json={"name": "x"})
    assert (r.status_code, r.json()["code"]) == (404, 10100113)
    r = server.admin.patch("/api/clusters/abc", data="{bad")
    assert (r.status_code, r.json()["code"]) == (400, 10100182)
    r = server.admin.patch("/api/clusters/%d" % cid, data="")
    assert (r.status_code, r.json()["code"]) == (400, 10100183)


def test_location(server, mariadb):
    cid = cluster(mariadb, "", 7001)  # a nameless row is accepted here
    r = server.admin.put("/api/clusters/%d/location" % cid,
                         json={"id": 55, "cluster_id": 66, "address": "Main St 1", "city": "Graz",
                               "zipcode": "8010", "lat": 47.07, "lng": 15.44})
    assert r.status_code == 200, r.text
    loc = r.json()
    assert list(loc) == ["id", "cluster_id", "address", "city", "zipcode", "lat", "lng"]
    assert (loc["cluster_id"], loc["city"], loc["lng"]) == (cid, "Graz", 15.44) and loc["id"] != 55
    r = server.admin.put("/api/clusters/%d/location" % cid, json={})
    assert r.status_code == 200
    assert r.json() == {"id": loc["id"], "cluster_id": cid, "address": "", "city": "", "zipcode": "",
                        "lat": None, "lng": None}
    assert db(mariadb, "SELECT COUNT(*) FROM clusters_locations WHERE deleted_at IS NULL") == [["1"]]
    for path, data, code in [("/api/clusters/999/location", "{}", 10100113),
                             ("/api/clusters/x/location", "not json", 10100160),
                             ("/api/clusters/x/location", "{}", 10100161)]:
        r = server.admin.put(path, data=data)
        assert r.json()["code"] == code, (path, data)


@pytest.mark.parametrize("flag", [False, True])
def test_configurations(jorv_factory, flag):
    srv = jorv_factory(config=dict(ACCOUNTS_CONFIG, support_create_cluster=flag))
    admin = wait_admin(srv)
    r = admin.get("/api/configurations")
    assert r.status_code == 200 and r.json() == {"support_create_cluster": flag}
