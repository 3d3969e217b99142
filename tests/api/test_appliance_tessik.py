"""Upgrade messages through the server against the simulated controller: mirrored by the asset
sync with the installed version, listed and filtered, read status changed through the
controller, downloaded and installed (forced, not rebooting, and with the VM shut-off first)."""

import time

import pytest

from storage_env import StorageEnv, error


@pytest.fixture
def env(jorv_factory, mariadb):
    e = StorageEnv(jorv_factory, mariadb, config={"clusters_sync_period_seconds": 1})
    yield e
    e.close()


def msg(qid, nxt, reboot, read="UNREAD", status="Pending"):
    return {"id": qid, "cluster_id": 500, "severity": "critical", "target": "theirs", "quenlor_id": 8,
            "date": "2031-05-06 07:08:09", "description": "to " + nxt, "current_version": "1.4.0",
            "next_version": nxt, "platform": "orvella", "read_status": read, "upgrade_status": status,
            "plinth_id": 4, "error_message": "", "plinth": {"update_reboot": reboot}}


def wait(cond, what, env):
    for _ in range(600):
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(what + "\n" + env.srv.log()[-3000:])


def test_mirror_read_status_download_and_installs(env):
    env.sim.update_state({"tessik_version": "1.4.0", "tessik_messages": [msg(21, "1.10.0", True), msg(22, "1.9.2", False, "READ")]})
    cid = env.cluster()
    wait(lambda: len(env.rows("SELECT id FROM tessik_messages")) == 2, "mirrored", env)
    assert env.rows("SELECT version FROM clusters WHERE id = %d" % cid) == [["1.4.0"]]

    listed = env.admin.get("/api/clusters/%d/tessik/messages" % cid).json()
    first = next(m for m in listed if m["quenlor_id"] == 21)
    assert list(first) == ["id", "cluster_id", "severity", "target", "quenlor_id", "date", "description",
                           "current_version", "next_version", "platform", "read_status", "upgrade_status",
                           "plinth_id", "error_message", "update_reboot", "can_shut_down_vms"]
    assert (first["cluster_id"], first["target"], first["update_reboot"], first["can_shut_down_vms"]) == (cid, "c1", True, False)
    second = next(m for m in listed if m["quenlor_id"] == 22)
    assert [m["quenlor_id"] for m in env.admin.get("/api/clusters/tessik/messages?status=READ").json()] == [22]
    assert len(env.admin.get("/api/clusters/tessik/messages?status=").json()) == 2
    r = env.admin.get("/api/clusters/tessik/messages?status=read")
    assert (r.status_code, error(r)) == (400, (10124125, "Invalid status for TESSIK messages.", []))

    # The bulk change calls the controller only for the message not yet in the asked state.
    env.sim.clear_calls()
    r = env.admin.put("/api/clusters/tessik/messages", json={"read_action": "READ",
                                                            "tessik_messages_ids": [first["id"], second["id"], 999]})
    assert r.status_code == 200, r.text
    assert [(m["id"], m["read_status"]) for m in r.json()] == [(first["id"], "READ")]
    assert len(env.sim.get_calls(method="PUT", path="api/tessik/messages/21")) == 1
    assert len(env.sim.get_calls(method="PUT", path="api/tessik/messages/22")) == 0

    r = env.admin.put("/api/clusters/%d/tessik/messages/%d/download" % (cid, first["id"]))
    assert r.status_code == 200 and r.json()["upgrade_status"] == "Downloaded", r.text
    for path, body, code in [("/api/clusters/tessik/messages/download", "x", 10124110),
                             ("/api/clusters/tessik/messages/install", "x", 10124116),
                             ("/api/clusters/tessik/messages", "x", 10124123)]:
        r = env.admin.put(path, data=body)
        assert r.status_code == 400 and r.json()["code"] == code, (path, r.text)
    assert env.admin.put("/api/clusters/tessik/messages/install", json={}).json() == []
    r = env.admin.put("/api/clusters/%d/tessik/messages/x/install" % cid)
    assert (r.status_code, error(r)) == (400, (10124117, "Invalid TESSIK ID.", []))
    r = env.admin.put("/api/clusters/%d/tessik/messages/999/install" % cid)
    assert (r.status_code, error(r)) == (400, (10124105, "Invalid TESSIK ID.", []))

    # Forced, or not rebooting: straight to the controller, 200 "Upgrading".
    for mid, force in ((first["id"], "True"), (second["id"], "yes")):
        r = env.admin.put("/api/clusters/%d/tessik/messages/%d/install?force=%s" % (cid, mid, force))
        assert r.status_code == 200 and r.json()["upgrade_status"] == "Upgrading", r.text
    assert [c["path"] for c in env.sim.get_calls(method="PUT") if c["path"].endswith("/install")] == \
        ["api/tessik/messages/21/install", "api/tessik/messages/22/install"]
    assert env.sim.get_calls(path="api/instances/{id}/stop") == []

    # Rebooting and not forced: 202 while the VMs are shut off, then the install request.
    r = env.admin.put("/api/clusters/%d/tessik/messages/%d/install?force=yes" % (cid, first["id"]))
    assert r.status_code == 202 and r.json()["upgrade_status"] == "Shutting Down VMs", r.text
    wait(lambda: len(env.sim.get_calls(method="PUT", path="api/tessik/messages/21/install")) == 2, "install sent", env)
    # A second install of the cluster while its wait runs is refused.
    r = env.admin.put("/api/clusters/%d/tessik/messages/%d/install" % (cid, second["id"]))
    assert r.status_code == 409 and r.json()["code"] == 10124126, r.text


def test_bulk_install_takes_the_highest_next_version_per_cluster(env):
    env.sim.update_state({"tessik_messages": [msg(1, "2.0.1", False), msg(2, "2.0.10", False), msg(3, "2.0.9", False)]})
    cid = env.cluster()
    wait(lambda: len(env.rows("SELECT id FROM tessik_messages")) == 3, "mirrored", env)
    ids = [int(r[0]) for r in env.rows("SELECT id FROM tessik_messages ORDER BY quenlor_id")]
    r = env.admin.put("/api/clusters/tessik/messages/install", json={"tessik_messages_ids": ids + [999]})
    assert r.status_code == 200, r.text
    assert [m["quenlor_id"] for m in r.json()] == [2]
    assert [c["path"] for c in env.sim.get_calls(method="PUT") if c["path"].endswith("/install")] == \
        ["api/tessik/messages/2/install"]


def test_refusals_of_a_cluster_that_is_not_connected(env):
    cid = env.cluster(status="disabled")
    mid = env.insert("tessik_messages", cluster_id=cid, quenlor_id=5, upgrade_status="Pending", read_status="UNREAD")
    cases = [
        ("PUT", "/api/clusters/%d/tessik/messages/%d" % (cid, mid), (500, 10124118)),
        ("PUT", "/api/clusters/%d/tessik/messages/%d/download" % (cid, mid), (500, 10124107)),
        ("PUT", "/api/clusters/%d/tessik/messages/%d/install" % (cid, mid), (500, 10124113)),
        ("GET", "/api/clusters/x/tessik/messages", (400, 10124101)),
        ("PUT", "/api/clusters/1/tessik/messages/x", (400, 10124122)),
        ("PUT", "/api/clusters/1/tessik/messages/x/download", (400, 10124111)),
        ("PUT", "/api/clusters/%d/tessik/messages/999" % cid, (400, 10124124)),
        ("PUT", "/api/clusters/%d/tessik/messages/999/download" % cid, (400, 10124104)),
    ]
    for method, path, (status, code) in cases:
        r = env.admin.request(method, path)
        assert (r.status_code, r.json()["code"]) == (status, code), (path, r.text)
    assert env.rows("SELECT upgrade_status FROM tessik_messages") == [["Pending"]]
    assert [c for c in env.sim.get_calls() if "tessik" in c["path"]] == []
