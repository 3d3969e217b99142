"""The map-service token against a simulated map service on loopback."""

import json
import os
import stat
import sys

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
from mapservice import MapServiceSim  # noqa: E402

SECRET = "sk.very-secret-token-1234"
SCOPES = ["styles:tiles", "styles:read", "fonts:read", "datasets:read", "vision:read"]
META = "http://127.0.0.1:9"

# A curl that answers the instance metadata from meta.json beside it ({"<path>": "<value>"}) and
# fails for everything else, as curl -f does for an error status.
FAKE_CURL = """#!%s
import json, os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "meta.json")) as f:
    meta = json.load(f)
url = sys.argv[-1]
for path, value in meta.items():
    if url == %r + path:
        sys.stdout.write(value)
        sys.exit(0)
sys.exit(22)
""" % (sys.executable, META)


@pytest.fixture
def maps():
    with MapServiceSim(username="acct", secret=SECRET) as m:
        yield m


def server(jorv_factory, tmp_path, maps, meta=None, start=True, **config):
    d = tmp_path / "fakebin"
    d.mkdir(exist_ok=True)
    curl = d / "curl"
    curl.write_text(FAKE_CURL)
    curl.chmod(curl.stat().st_mode | stat.S_IXUSR)
    (d / "meta.json").write_text(json.dumps(meta or {}))
    cfg = dict(ACCOUNTS_CONFIG, aws_meta_url=META, eth_id="no-such-if0",
               cluster_map_api_url=maps.url + "/tokens/v2/", cluster_map_username="acct",
               cluster_map_access_token=SECRET, cluster_map_style_id="acct/style-1",
               clusters_sync_period_seconds=3600)
    cfg.update(config)
    return jorv_factory(config=cfg, env={"PATH": "%s:%s" % (d, os.environ["PATH"])}, start=start)


def info(mariadb):
    return dict((r[0], r[1]) for r in mariadb.sql("SELECT name, value FROM infos WHERE deleted_at IS NULL",
                                                   database="jorv2"))


def test_token_is_made_once_with_the_servers_addresses(jorv_factory, tmp_path, maps, mariadb):
    maps.refuse(401)
    srv = server(jorv_factory, tmp_path, maps, meta={"/latest/meta-data/public-ipv4": "203.0.113.7",
                                                    "/latest/meta-data/public-hostname": "ec2-7.example.com"})
    admin = wait_admin(srv)
    srv.wait_log("Failed to create Map box token.")
    srv.wait_log("Response code:401")
    # A refused creation stores nothing, and the route says so.
    assert "MapBoxToken" not in info(mariadb) and "MapBoxTokenID" not in info(mariadb)
    r = admin.get("/api/get_map_keys")
    assert (r.status_code, r.json()) == (404, {"errors": ["No Value found for key: MapBoxToken"],
                                               "result": "FAILURE"})

    # The next start asks again; with a secure domain stored it comes last.
    srv.stop()
    mariadb.sql("INSERT INTO infos (created_at, updated_at, name, value) VALUES (NOW(), NOW(), 'domain', "
                "'jorv.example.org')", database="jorv2")
    maps.refuse(None)
    maps.calls.clear()
    srv.start()
    admin = wait_admin(srv)
    assert wait_for_rows(mariadb, "MapBoxTokenID")
    assert len(maps.calls) == 1
    call = maps.calls[0]
    # The account name follows the base directly; the secret rides in the query.
    assert (call["method"], call["path"], call["query"]) == ("POST", "/tokens/v2/acct", {"access_token": SECRET})
    assert call["headers"]["content-type"] == "application/json"
    body = json.loads(call["body"])
    assert list(body) == ["note", "scopes", "allowedUrls"]
    rows = info(mariadb)
    assert body == {"note": rows["UUID"], "scopes": SCOPES,
                    "allowedUrls": ["203.0.113.7", "ec2-7.example.com", "jorv.example.org"]}
    assert (rows["MapBoxToken"], rows["MapBoxTokenID"]) == (maps.tokens[0]["token"], "tk1")
    r = admin.get("/api/get_map_keys")
    assert r.status_code == 200
    assert list(r.json().items()) == [("access_token", maps.tokens[0]["token"]), ("style_id", "acct/style-1"),
                                      ("username", "acct")]

    # A restart keeps the token and asks nothing.
    srv.restart()
    srv.wait_log("MpaBox keys already present")
    assert [c["method"] for c in maps.calls] == ["POST"]
    assert SECRET not in srv.log(since_start=False)


def test_without_addresses_the_list_is_sent_empty(jorv_factory, tmp_path, maps, mariadb):
    srv = server(jorv_factory, tmp_path, maps)
    wait_admin(srv)
    assert wait_for_rows(mariadb, "MapBoxTokenID")
    assert json.loads(maps.calls[0]["body"])["allowedUrls"] == []


def test_unreachable_service_never_logs_the_secret(jorv_factory, tmp_path, maps, mariadb):
    srv = server(jorv_factory, tmp_path, maps, cluster_map_api_url="http://127.0.0.1:9/tokens/v2/")
    wait_admin(srv)
    lines = srv.wait_log("access_token=REDACTED")
    assert lines and SECRET not in srv.log()


def test_token_without_its_id_is_repaired_at_start(jorv_factory, tmp_path, maps, mariadb):
    maps.add_token("pk.stored-token", "tk-old", note="n")
    maps.add_token("pk.other", "tk-other", note="n")
    srv = server(jorv_factory, tmp_path, maps, start=False)
    mariadb.reset()
    srv.start()
    wait_admin(srv)
    srv.stop()
    mariadb.sql("DELETE FROM infos WHERE name IN ('MapBoxToken', 'MapBoxTokenID'); "
                "INSERT INTO infos (created_at, updated_at, name, value) VALUES (NOW(), NOW(), 'MapBoxToken', "
                "'pk.stored-token')", database="jorv2")
    maps.calls.clear()
    srv.start()
    srv.wait_log("MpaBox keys already present")
    assert wait_for_rows(mariadb, "MapBoxTokenID")
    assert info(mariadb)["MapBoxTokenID"] == "tk-old"
    assert [c["method"] for c in maps.calls] == ["GET"]


def wait_for_rows(mariadb, name, timeout=10):
    import time
    deadline = time.time() + timeout
    while time.time() < deadline:
        if name in info(mariadb):
            return True
        time.sleep(0.1)
    return False


def test_without_the_secret_nothing_is_asked(jorv_factory, tmp_path, maps, mariadb):
    srv = server(jorv_factory, tmp_path, maps, cluster_map_access_token="")
    wait_admin(srv)
    srv.wait_log("cluster_map_access_token is not set")
    assert maps.calls == [] and "MapBoxToken" not in info(mariadb)
