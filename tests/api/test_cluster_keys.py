"""The controller keys of clusters: one key-line rule for every add, a key line shared by two
live clusters that stays until the last of them is deleted, a cap on announcements waiting for
approval, and adds that a crash cut short, removed at the next start."""

import os
import signal
import sys
import threading
import time

import pytest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
if SIM not in sys.path:
    sys.path.insert(0, SIM)

from quenlor.routes.announce import key_line  # noqa: E402
from accounts import ACCOUNTS_CONFIG, QUENLOR, QUENLOR_PASSWORD, login, wait_admin  # noqa: E402
from test_clusters_add import Metadata, write_scripts  # noqa: E402


@pytest.fixture
def server(jorv_factory, request):
    meta = Metadata()
    marker = request.node.get_closest_marker("jorv_config")
    cfg = dict(ACCOUNTS_CONFIG, aws_meta_url=meta.url)
    cfg.update(marker.args[0] if marker else {})
    srv = jorv_factory(config=cfg, start=False)
    write_scripts(srv.home)
    srv.start()
    srv.admin = wait_admin(srv)
    srv.quenlor = login(srv, QUENLOR, QUENLOR_PASSWORD)
    yield srv
    meta.close()


def keys_file(srv):
    return os.path.join(srv.home, ".ssh", "authorized_keys")


def key_lines(srv):
    if not os.path.exists(keys_file(srv)):
        return []
    with open(keys_file(srv)) as f:
        return [l for l in f.read().splitlines() if l]


def rows(mariadb, q):
    return mariadb.sql(q, "jorv2")


def admin_add(srv, key, port=7101, name="alpha"):
    return srv.admin.post("/api/clusters", json={"name": name, "port": port, "public_key": key, "ip": "10.0.0.9"})


def announce(srv, key):
    return srv.quenlor.post("/api/clusters", json={"pending_approval": True, "public_key": key})


BAD_KEYS = [
    ("options", 'command="/bin/sh",no-pty ' + key_line(1)),
    ("NUL byte", key_line(1) + "\u0000"),
    ("NUL in the blob", key_line(1).replace(" ", "\u0000", 1)),
    ("line break", key_line(1) + "\n" + key_line(2)),
    ("trailing CR", key_line(1) + "\r"),
    ("CR LF", key_line(1) + "\r\n"),
    ("600 KB", key_line(1, "c" * 600000)),
]


@pytest.mark.parametrize("path", ["admin", "announce"])
def test_every_add_takes_only_one_well_formed_key_line(server, mariadb, path):
    add = (lambda k: admin_add(server, k)) if path == "admin" else (lambda k: announce(server, k))
    for name, key in BAD_KEYS:
        r = add(key)
        assert r.status_code == 422, (name, r.status_code, r.text[:300])
        e = r.json()
        assert e["code"] == 10100105, (name, e)
        assert [(f["code"], f["field"]) for f in e["errors"]] == [(10100194, "Public Key")], (name, e)
        assert key_lines(server) == [], name
        assert rows(mariadb, "SELECT COUNT(*) FROM clusters") == [["0"]], name
    # One line end of the key's file is no part of the key.
    r = add(key_line(3) + "\n")
    assert r.status_code == 200, r.text
    assert key_lines(server) == [key_line(3)]


@pytest.mark.parametrize("first", [0, 1])
def test_a_shared_key_line_stays_until_its_last_cluster_goes(server, mariadb, first):
    key = key_line(5)
    ids = []
    for i in range(2):
        r = admin_add(server, key, port=7101 + i, name="c%d" % i)
        assert r.status_code == 200, r.text
        ids.append(r.json()["id"])
    assert key_lines(server) == [key]
    r = server.admin.delete("/api/clusters/%d" % ids[first])
    assert r.status_code == 204, r.text
    assert key_lines(server) == [key]  # the other cluster's tunnel keeps its line
    r = server.admin.delete("/api/clusters/%d" % ids[1 - first])
    assert r.status_code == 204, r.text
    assert key_lines(server) == []


@pytest.mark.jorv_config({"min_cluster_port": 7000, "max_cluster_port": 7010, "max_pending_clusters": 3})
def test_announcements_waiting_for_approval_are_capped(server, mariadb):
    for i in range(3):
        assert announce(server, key_line(20 + i)).status_code == 200
    r = announce(server, key_line(30))
    assert r.status_code == 429, r.text
    assert r.json()["code"] == 10100195 and "at most 3" in r.json()["message"]
    assert len(key_lines(server)) == 3
    # Administrator adds still find ports.
    taken = {int(p) for [p] in rows(mariadb, "SELECT port FROM clusters")}
    free = [p for p in range(7000, 7010) if p not in taken]
    for i, port in enumerate(free[:4]):
        assert admin_add(server, key_line(40 + i), port=port, name="a%d" % i).status_code == 200
    # An approval makes room.
    [[pid]] = rows(mariadb, "SELECT MIN(id) FROM clusters WHERE pending_approval = 1")
    assert server.admin.patch("/api/clusters", json={"cluster_ids": [int(pid)], "accepted": True}).status_code == 204
    assert announce(server, key_line(30)).status_code == 200


def test_adds_cut_short_by_a_crash_are_removed_at_start(server, mariadb):
    # Adds in flight when the server is killed; each either finished (row, pair and line) or is
    # gone after the restart, and authorized_keys keeps only whole lines.
    done = []

    def add(i):
        try:
            r = admin_add(server, key_line(60 + i), port=7200 + i, name="k%d" % i)
            done.append(r.status_code)
        except Exception:  # the server died under the request
            pass

    threads = [threading.Thread(target=add, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.3)  # 4096-bit key pairs take a while: most adds are between their row and their pair
    os.kill(server.proc.pid, signal.SIGKILL)
    server.proc.wait()
    for t in threads:
        t.join()
    server.start()
    server.admin = wait_admin(server)
    deadline = time.time() + 30
    while True:
        live = rows(mariadb, "SELECT id, port, ssh_key_pair_name, public_key FROM clusters WHERE deleted_at IS NULL")
        if all(r[2] for r in live) or time.time() > deadline:
            break
        time.sleep(0.1)
    ssh = os.path.join(server.home, ".ssh")
    for cid, port, pair, key in live:
        assert pair == "id_rsa_recipes_cluster_id_%s" % cid, live
        assert os.path.exists(os.path.join(ssh, pair)) and os.path.exists(os.path.join(ssh, pair + ".pub"))
        assert key in key_lines(server)
    for line in key_lines(server):
        assert line in [key_line(60 + i) for i in range(8)], line
    # The ports of the removed adds are free again.
    gone = [i for i in range(8) if str(7200 + i) not in [r[1] for r in live]]
    for i in gone:
        r = admin_add(server, key_line(60 + i), port=7200 + i, name="k%d" % i)
        assert r.status_code == 200, r.text
