"""Move routes over HTTP: the path and body refusals, the refusal of a move whose clusters share
no storage provider, the records' list, read and deletion by group, and the start-up fix that
ends moves left ongoing by an earlier run."""

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from storage_env import SIM_PASSWORD, SIM_USER, env, error  # noqa: F401  (env is the fixture)


@pytest.fixture
def world(env):
    w = {"src": env.cluster("src"), "dst": env.cluster("dst")}
    w["rg"] = env.insert("resource_groups", name="g", cluster_id=w["src"], quenlor_id=7)
    w["rg2"] = env.insert("resource_groups", name="g2", cluster_id=w["dst"], quenlor_id=8)
    w["vm"] = env.insert("instances", name="vm1", cluster_id=w["src"], quenlor_id=1, uuid="u-1",
                         resource_group_id=w["rg"], state="SHUTOFF", vm_type="hvm", flavor_id=0, node_id=0)
    return w


def move_row(env, rg, vm, ongoing, status="Complete"):
    return env.insert("move_statuses", src_resource_group_id=rg, instance_id=vm, instance_name="vm1",
                      src_cluster_id=1, src_cluster_name="src", dest_cluster_id=2, dest_cluster_name="dst",
                      ongoing=ongoing, status=status, result=True, completion_time_secs=0, request_id="r")


def test_path_and_body_refusals(env, world):
    w = world
    cases = [
        ("PUT", "/api/resource_groups/x/instances/%d/move" % w["vm"], "{}", 10109158),
        ("PUT", "/api/resource_groups/%d/instances/x/move" % w["rg"], "{}", 10109159),
        ("PUT", "/api/resource_groups/%d/instances/%d/move" % (w["rg"], w["vm"]), "[", 10109160),
        ("PUT", "/api/instances/4294967296/move", "{}", 10109159),
        ("PUT", "/api/instances/%d/move" % w["vm"], '{"dest_cluster_id": "two"}', 10109160),
        ("GET", "/api/resource_groups/x/instancemoves", None, 10109186),
        ("GET", "/api/resource_groups/%d/instancemoves/x" % w["rg"], None, 10109159),
        ("DELETE", "/api/resource_groups/x/instancemoves/1", None, 10109189),
        ("DELETE", "/api/resource_groups/%d/instancemoves/x" % w["rg"], None, 10109190),
    ]
    for method, path, body, code in cases:
        r = env.admin.request(method, path, data=body)
        assert r.status_code == 400, (path, r.text)
        assert r.json()["code"] == code, (path, r.text)


def test_a_move_without_a_shared_provider_is_refused_and_leaves_no_record(env, world):
    w = world
    body = {"dest_cluster_id": w["dst"], "dest_resource_group_id": w["rg2"], "dest_root_datastore_id": 1,
            "dest_networks": []}
    r = env.admin.put("/api/instances/%d/move" % w["vm"], json=body)
    assert r.status_code == 422, r.text
    assert error(r)[:2] == (10109224, "Source Cluster has no general storage provider assigned.")
    assert env.rows("SELECT COUNT(*) FROM move_statuses")[0][0] == "0"
    alerts = env.rows("SELECT title, object_id FROM alerts WHERE object_type = 'Instance'")
    assert alerts == [["Failed to move Instance to cluster", str(w["vm"])]]


def test_records_by_group(env, world):
    w = world
    r = env.admin.get("/api/resource_groups/%d/instancemoves" % w["rg2"])
    assert r.status_code == 200 and r.json() == []
    done = move_row(env, w["rg"], w["vm"], False)
    running = move_row(env, w["rg"], w["vm"], True, "4/6 Creating Destination VM")
    r = env.admin.get("/api/resource_groups/%d/instancemoves" % w["rg"])
    assert [m["id"] for m in r.json()] == [done, running]
    assert list(r.json()[0]) == ["id", "src_resource_group_id", "instance_id", "instance_name", "src_cluster_id",
                                 "src_cluster_name", "dest_cluster_id", "dest_cluster_name", "ongoing", "status",
                                 "result", "completion_time_secs", "request_id"]
    r = env.admin.get("/api/resource_groups/%d/instancemoves/%d" % (w["rg2"], done))
    assert r.status_code == 404 and error(r)[:2] == (10109187, "Move Operation not found.")
    r = env.admin.delete("/api/resource_groups/%d/instancemoves/%d" % (w["rg"], running))
    assert r.status_code == 409 and error(r)[0] == 10109193
    r = env.admin.delete("/api/resource_groups/%d/instancemoves/%d" % (w["rg"], done))
    assert r.status_code == 200 and r.text == ""
    assert env.rows("SELECT id FROM move_statuses") == [[str(running)]]


def test_a_restart_ends_ongoing_moves_failed(env, world, jorv_factory):
    w = world
    running = move_row(env, w["rg"], w["vm"], True, "2/6 Downloading Image on destination")
    done = move_row(env, w["rg"], w["vm"], False)
    cfg = dict(ACCOUNTS_CONFIG, controller_username=SIM_USER, controller_password=SIM_PASSWORD,
               clusters_sync_period_seconds=3600)
    wait_admin(jorv_factory(config=cfg, reset_db=False))
    rows = env.rows("SELECT id, ongoing, result, status FROM move_statuses ORDER BY id")
    assert rows == [[str(running), "0", "0", "Move failed due to JORV restart"], [str(done), "0", "1", "Complete"]]
