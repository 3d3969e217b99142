"""Deleting a cluster: every row of the cluster before and after, the rows of another cluster
left alone, its authorized-keys line and key files, and the refusals."""

import os

from cluster_ops import env, node, status  # noqa: F401  (env is a fixture)
from storage_env import error

# Tables whose rows belong to a cluster through their cluster_id.
BY_CLUSTER = ["nodes", "cores", "support_sessions", "storages", "repos", "instances", "pci_devs", "images",
              "instance_interfaces", "vdisks", "flavors", "tessik_messages", "clusters_locations",
              "cluster_health_statuses", "recipes", "resource_groups", "networks", "datastores", "disks",
              "plt_devs"]


def live(env, table, where):
    alive = "" if table == "support_sessions" else " AND deleted_at IS NULL"
    return int(env.rows("SELECT COUNT(*) FROM `%s` WHERE %s%s" % (table, where, alive))[0][0])


def populate(env, cid):
    """One row of every kind the deletion removes; returns the checks (table, condition)."""
    checks = []
    for t in BY_CLUSTER:
        if t == "support_sessions":
            env.sql("INSERT INTO support_sessions (cluster_id) VALUES (%d)" % cid)
        elif t == "nodes":
            node(env, cid, "n-%d" % cid)
        else:
            env.insert(t, cluster_id=cid)
        checks.append((t, "cluster_id = %d" % cid))
    rg = int(env.rows("SELECT id FROM resource_groups WHERE cluster_id = %d" % cid)[0][0])
    net = int(env.rows("SELECT id FROM networks WHERE cluster_id = %d" % cid)[0][0])
    ds = int(env.rows("SELECT id FROM datastores WHERE cluster_id = %d" % cid)[0][0])
    recipe = int(env.rows("SELECT id FROM recipes WHERE cluster_id = %d" % cid)[0][0])
    for t in ("templates", "scheduled_snapshots", "permissions", "instance_vncs"):
        env.insert(t, resource_group_id=rg)
        checks.append((t, "resource_group_id = %d" % rg))
    for t in ("subnets", "resource_group_networks", "network_path_maps"):
        env.insert(t, network_id=net)
        checks.append((t, "network_id = %d" % net))
    env.insert("resource_group_datastores", datastore_id=ds)
    checks.append(("resource_group_datastores", "datastore_id = %d" % ds))
    env.insert("recipe_vms", recipe_id=recipe)
    checks.append(("recipe_vms", "recipe_id = %d" % recipe))
    env.insert("move_statuses", src_cluster_id=cid, ongoing=False)
    env.insert("move_statuses", dest_cluster_id=cid, ongoing=False)
    checks.append(("move_statuses", "(src_cluster_id = %d OR dest_cluster_id = %d)" % (cid, cid)))
    return checks


def key_files(env, cid):
    base = os.path.join(env.srv.home, ".ssh", "id_rsa_recipes_cluster_id_%d" % cid)
    return [base, base + ".pub"]


def test_delete_removes_the_cluster_and_everything_it_has(env):
    gone = env.cluster("gone")
    kept = env.cluster("kept")
    gone_checks = populate(env, gone)
    kept_checks = populate(env, kept)
    keys = {gone: "ssh-rsa AAAAgone gone@ctl", kept: "ssh-rsa AAAAkept kept@ctl"}
    for cid, key in keys.items():
        env.sql("UPDATE clusters SET public_key = '%s' WHERE id = %d" % (key, cid))
        for path in key_files(env, cid):
            with open(path, "w") as f:
                f.write("key\n")
    auth = os.path.join(env.srv.home, ".ssh", "authorized_keys")
    # A line that holds the deleted key inside it is another key and stays; the last line has
    # no line end.
    with open(auth, "w") as f:
        f.write(keys[gone] + "\n" + "from=\"x\" " + keys[gone] + "\n" + keys[kept])
    assert all(live(env, t, w) >= 1 for t, w in gone_checks)

    r = env.admin.delete("/api/clusters/%d" % gone)
    assert r.status_code == 204 and r.text == ""

    assert [(t, live(env, t, w)) for t, w in gone_checks if live(env, t, w)] == []
    assert all(live(env, t, w) >= 1 for t, w in kept_checks)
    assert live(env, "clusters", "id = %d" % gone) == 0
    assert env.rows("SELECT status, request_id LIKE 'req-%%' FROM clusters WHERE id = %d" % gone) == \
        [["Deleting Cluster", "1"]]
    assert status(env, kept) == "enabled"
    with open(auth) as f:
        assert f.read().split("\n") == ["from=\"x\" " + keys[gone], keys[kept]]
    assert [os.path.exists(p) for p in key_files(env, gone)] == [False, False]
    assert [os.path.exists(p) for p in key_files(env, kept)] == [True, True]

    # A second delete finds no cluster.
    r = env.admin.delete("/api/clusters/%d" % gone)
    assert r.status_code == 404 and error(r) == (10100106, "Could not delete cluster.", [])


def test_delete_refusals(env):
    cases = [
        # status, host, ongoing move from/to it, answer
        ("enabled", "orvella", "src", 409, 10100109),
        ("enabled", "orvella", "dest", 409, 10100109),
        ("disabled", "orvella", "src", 204, None),
        ("Creating VPC", "aws", None, 409, 10100109),
        ("Error Creating VPC", "aws", None, 409, 10100139),  # passes the checks, then lacks its provider
    ]
    for st, host, move, code, ecode in cases:
        cid = env.cluster("c-" + st.replace(" ", "-"), status=st)
        env.sql("UPDATE clusters SET host = '%s' WHERE id = %d" % (host, cid))
        nid = node(env, cid, "n-%d" % cid)
        if move:
            env.insert("move_statuses", ongoing=True, **{move + "_cluster_id": cid})
        r = env.admin.delete("/api/clusters/%d" % cid)
        assert r.status_code == code, (st, move, r.text)
        if ecode:
            assert error(r)[0] == ecode
        if ecode == 10100109:  # nothing changed
            assert status(env, cid) == st and live(env, "nodes", "id = %d" % nid) == 1

    r = env.admin.delete("/api/clusters/999")
    assert r.status_code == 404 and error(r) == (10100106, "Could not delete cluster.", [])
    r = env.admin.delete("/api/clusters/abc")
    assert r.status_code == 400 and error(r)[0] == 10100136
    # The server's own ID was made on the way.
    assert len(env.rows("SELECT value FROM infos WHERE name = 'UUID' AND deleted_at IS NULL")) == 1


def test_aws_cluster_row_stays_until_its_teardown(env):
    cid = env.cluster("aws-1")
    env.sql("UPDATE clusters SET host = 'AWS', execution_provider_id = 4 WHERE id = %d" % cid)
    node(env, cid, "n-1")
    r = env.admin.delete("/api/clusters/%d" % cid)
    assert r.status_code == 204
    assert live(env, "clusters", "id = %d" % cid) == 1
    assert live(env, "nodes", "cluster_id = %d" % cid) == 0
