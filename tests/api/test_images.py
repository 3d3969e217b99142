"""Image routes against the simulated controller: the stored images of a cluster and of a
resource group, deletion and download on the cluster."""

from accounts import assign, login, make_role, make_user
from storage_env import env, error, plain  # noqa: F401 (env is the fixture)

KEYS = ["id", "uuid", "filename", "name", "status", "progress", "remote_status", "min_ram", "max_ram",
        "min_disk", "os_version", "os_distro", "cluster_type", "architecture", "location", "provider",
        "repo", "filesize", "disk_format", "vm_type", "date", "hash", "has_cloudinit"]


def image(env, cid, qid, name, status="enabled", location="local"):
    return env.insert("images", cluster_id=cid, quenlor_id=qid, name=name, filename=name + ".img",
                      status=status, location=location, progress="40%", filesize=5000000000)


def test_cluster_images_and_their_filters(env):
    cid = env.cluster()
    a = image(env, cid, 1, "deb")
    b = image(env, cid, 2, "alp", status="disabled")
    r = env.admin.get("/api/clusters/%d/images/%d" % (cid, a))
    assert r.status_code == 200
    one = r.json()
    assert list(one) == KEYS
    assert (one["id"], one["progress"], one["filesize"]) == (a, "", 5000000000)
    cases = [
        ("", 200, [a, b]),
        ("?state=", 200, [a, b]),
        ("?state=enabled", 200, [a]),
        ("?state=disabled", 200, [b]),
        ("?state=Enabled", 400, (10101116, "Invalid state for image.", [])),
        ("?state=error", 400, (10101116, "Invalid state for image.", [])),
    ]
    for query, status, want in cases:
        r = env.admin.get("/api/clusters/%d/images%s" % (cid, query))
        got = [i["id"] for i in r.json()] if status == 200 else error(r)
        assert (r.status_code, got) == (status, want), query
    env.sql("UPDATE images SET status = 'enabled' WHERE id = %d" % b)
    r = env.admin.get("/api/clusters/%d/images?state=disabled" % cid)
    assert (r.status_code, error(r)) == (404, (10101127, "Image not found.", []))
    # The state is compared as written, not under the database's case-insensitive collation.
    env.sql("UPDATE images SET status = 'Enabled' WHERE id = %d" % b)
    r = env.admin.get("/api/clusters/%d/images?state=enabled" % cid)
    assert (r.status_code, [i["id"] for i in r.json()]) == (200, [a])
    env.sql("UPDATE images SET status = 'Disabled' WHERE id = %d" % b)
    r = env.admin.get("/api/clusters/%d/images?state=disabled" % cid)
    assert (r.status_code, error(r)) == (404, (10101127, "Image not found.", []))


def test_image_reads_refuse(env):
    cid = env.cluster()
    off = env.cluster("c-off", status="disabled")
    on_off = image(env, off, 5, "x")
    theirs = image(env, env.cluster("c3"), 6, "y")
    cases = [
        ("/api/clusters/x/images", 400, (10101107, "Provided Cluster ID is invalid.", [])),
        ("/api/clusters/x/images/1", 400, (10101107, "Provided Cluster ID is invalid.", [])),
        ("/api/clusters/%d/images/x" % cid, 400, (10101117, "Invalid Image ID provided.", [])),
        ("/api/clusters/999/images", 404, (10101109, "Cluster not found.", [])),
        ("/api/clusters/%d/images" % off, 404, (10101110, "Cluster is not connected.", [])),
        ("/api/clusters/999/images/%d" % on_off, 404, (10101115, "Cluster not found.", [])),
        ("/api/clusters/%d/images/%d" % (cid, theirs), 404, (10101119, "Image not found.", [])),
    ]
    for path, status, want in cases:
        r = env.admin.get(path)
        assert (r.status_code, error(r)) == (status, want), path
    # One image is served whatever the cluster's status.
    assert env.admin.get("/api/clusters/%d/images/%d" % (off, on_off)).status_code == 200


def test_resource_group_images(env):
    cid = env.cluster()
    rg = env.insert("resource_groups", cluster_id=cid, name="rg")
    empty_rg = env.insert("resource_groups", cluster_id=env.cluster("c2"), name="rg2")
    ok = image(env, cid, 1, "deb")
    image(env, cid, 2, "cap", status="Enabled")
    image(env, cid, 3, "remote", location="repo")
    image(env, cid, 4, "off", status="disabled")
    r = env.admin.get("/api/resource_groups/%d/images" % rg)
    assert r.status_code == 200
    assert [i["id"] for i in r.json()] == [ok]
    assert env.srv.wait_log("user has role:admin")
    image(env, env.cluster("c4", status="disabled"), 1, "z")
    cases = [
        ("x", 400, (10101107, "Provided Resource Group ID is invalid.", [])),
        ("999", 404, (10101108, "Resource Group not found.", [])),
        (str(empty_rg), 404, (10101126, "Image not found.", [])),
    ]
    for ident, status, want in cases:
        r = env.admin.get("/api/resource_groups/%s/images" % ident)
        assert (r.status_code, error(r)) == (status, want), ident
    # A role without a pair on the group is refused.
    role = make_role(env.admin, "viewer")
    uid, pw = make_user(env.srv, env.admin, "vera")
    assign(env.admin, role, uid)
    r = login(env.srv, "vera", pw).get("/api/resource_groups/%d/images" % rg)
    assert (r.status_code, error(r)) == (
        403, (10100002, "You are not allowed to access the Resource Group and its resources.", []))


def test_delete(env):
    cid = env.cluster()
    env.sim.update_state({"images": [{"id": 7, "name": "deb"}, {"id": 8, "name": "busy", "in_use": True}]})
    deb = image(env, cid, 7, "deb")
    busy = image(env, cid, 8, "busy")
    r = env.admin.delete("/api/clusters/%d/images/%d" % (cid, deb))
    assert (r.status_code, r.content) == (202, b"")
    assert env.sim.get_calls(method="DELETE")[0]["path"] == "api/images/7"
    # Deleted for good, not only marked.
    assert env.rows("SELECT id FROM images") == [[str(busy)]]
    r = env.admin.delete("/api/clusters/%d/images/%d" % (cid, busy))
    assert (r.status_code, error(r)) == (422, (11004092, "image is in use", [7]))
    env.sim.add_fault("not_json", method="DELETE", path="api/images/{id}", status=500)
    r = env.admin.delete("/api/clusters/%d/images/%d" % (cid, busy))
    assert (r.status_code, plain(r)) == (500, ["Failed to delete image on the Quenlor API"])
    assert env.rows("SELECT id FROM images") == [[str(busy)]]


def test_delete_refusals_leave_the_locked_mode(env):
    cid = env.cluster()
    off = env.cluster("c-off", status="disabled")
    theirs = image(env, env.cluster("c3"), 6, "y")
    cases = [
        ("/api/clusters/x/images/1", 400, (10101109, "Cluster not found.", [])),
        ("/api/clusters/%d/images/x" % cid, 400, (10101123, "Invalid Image ID provided.", [])),
        ("/api/clusters/999/images/1", 404, (10101121, "Cluster not found.", [])),
        ("/api/clusters/%d/images/1" % off, 500, (10101120, "Cluster is not connected.", [])),
        ("/api/clusters/%d/images/%d" % (cid, theirs), 400, (10101124, "Image not found.", [])),
    ]
    for path, status, want in cases:
        r = env.admin.delete(path)
        assert (r.status_code, error(r)) == (status, want), path
    assert env.sim.get_calls(method="DELETE") == []
    # The server is back in Normal mode: the operator's switch works.
    assert env.admin.put("/api/maintenance").status_code == 200
    assert env.admin.delete("/api/maintenance").status_code == 200


def test_download(env):
    cid = env.cluster()
    env.sim.update_state({"images": [{"id": 9, "name": "deb", "status": "remote"}], "image_download_delay": 60})
    row = image(env, cid, 9, "deb", status="remote")
    r = env.admin.put("/api/clusters/%d/images/%d/download" % (cid, row))
    assert (r.status_code, r.content) == (202, b"")
    assert env.sim.state["images"][0]["status"] == "downloading"
    # The row shows the new status only after the next pull.
    assert env.rows("SELECT status FROM images") == [["remote"]]
    gone = image(env, cid, 10, "gone")
    cases = [
        ("/api/clusters/x/images/1/download", 400, (10101125, "Provided Cluster ID is invalid.", [])),
        ("/api/clusters/%d/images/x/download" % cid, 400, (10101117, "Invalid Image ID provided.", [])),
        ("/api/clusters/999/images/1/download", 404, (10101101, "Cluster 999 not found", [])),
        ("/api/clusters/%d/images/999/download" % cid, 404, (10101119, "Image not found.", [])),
        ("/api/clusters/%d/images/%d/download" % (cid, gone), 500,
         (10101103, "Failed to initiate image download from Quenlor API", [])),
    ]
    for path, status, want in cases:
        r = env.admin.put(path)
        assert (r.status_code, error(r)) == (status, want), path
    assert [c["path"] for c in env.sim.get_calls(method="PUT")] == ["api/images/9/download", "api/images/10/download"]
