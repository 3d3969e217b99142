"""VM backups against the simulated controller: creation with its ordered refusals, the mirror
that the backup pull keeps with its progress alerts, the listings, deletion, and two creations
racing for one cluster's single backup slot."""

import json
import threading

import pytest

from accounts import login, make_user
from netns import wait_for
from storage_env import StorageEnv, error

VM_UUID = "6f1c0000-0000-4000-8000-00000000aa30"




class World:
    """A cluster with a general storage provider, the group g1 (role "ops" may use it) holding
    VM 30 ("ACTIVE") and VM 31, and the group g2."""

    def __init__(self, env):
        self.env = env
        self.prov = env.insert("providers", name="p1", mode="GENERAL_STORAGE")
        self.cid = env.cluster()
        env.sql("UPDATE clusters SET general_storage_provider_id=%d WHERE id=%d" % (self.prov, self.cid))
        self.rg = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.rg2 = env.insert("resource_groups", name="g2", cluster_id=self.cid, quenlor_id=2)
        self.vm = env.insert("instances", cluster_id=self.cid, quenlor_id=30, resource_group_id=self.rg,
                             name="vm", uuid=VM_UUID, state="ACTIVE")
        self.vm2 = env.insert("instances", cluster_id=self.cid, quenlor_id=31, resource_group_id=self.rg,
                              name="vm2", uuid=VM_UUID[:-2] + "31", state="SHUTOFF")
        env.sim.update_state({"instances": [
            {"id": 30, "uuid": VM_UUID, "name": "vm", "resource_group_id": 1, "os_distro": "ubuntu"},
            {"id": 31, "uuid": VM_UUID[:-2] + "31", "name": "vm2", "resource_group_id": 1}]})
        role = env.insert("roles", name="ops", status="enabled", number_users=0, permissions="")
        env.insert("permissions", role_id=role, resource_group_id=self.rg)
        env.insert("roles", name="idle", status="enabled", number_users=0, permissions="")
        self.ops = self.user("ann", "ops")
        self.idle = self.user("bob", "idle")

    def user(self, name, role):
        uid, pw = make_user(self.env.srv, self.env.admin, name)
        self.env.sql("UPDATE users SET role='%s' WHERE id=%d" % (role, uid))
        return login(self.env.srv, name, pw)

    def create(self, session=None, vm=None, rg=None):
        session = session or self.env.admin
        vm = vm or self.vm
        path = ("/api/resource_groups/%d/instances/%d/create_backup" % (rg, vm)) if rg else (
            "/api/instances/%d/create_backup" % vm)
        return session.put(path)

    def rows(self):
        return self.env.rows("SELECT id, uuid, remote_status, cluster_id, resource_group_id, instance_id, job_uuid "
                             "FROM templates ORDER BY id")

    def posts(self):
        return [c for c in self.env.sim.get_calls(method="POST") if c["path"].endswith("/template")]


@pytest.fixture
def w(jorv_factory, mariadb):
    env = StorageEnv(jorv_factory, mariadb, config={"templates_sync_period_seconds": 1,
                                                    "template_status_update_interval_seconds": 1})
    env.sim.update_state({"template_step_seconds": 0.4})
    yield World(env)
    env.close()


def test_a_backup_is_created_followed_to_enabled_listed_and_deleted(w):
    env = w.env
    r = w.create(w.ops, rg=w.rg)
    assert r.status_code == 202, r.text
    row = r.json()
    assert list(row)[:4] == ["ID", "CreatedAt", "UpdatedAt", "DeletedAt"] and row["DeletedAt"] is None
    # The status is the server's own (empty) whatever the controller said; no job.
    assert (row["RemoteStatus"], row["JobUUID"], row["ResourceGroupID"], row["InstanceID"], row["ClusterID"]) == (
        "", "", w.rg, w.vm, w.cid)
    assert row["Filesize"] == "1024" and row["InstanceUUID"] == VM_UUID
    assert [(c["path"], json.loads(c["body"])) for c in w.posts()] == [("api/instances/30/template", {"job_UUID": ""})]

    wait_for(timeout=20, pred=lambda: w.rows()[0][2] == "Enabled")
    titles = [t for (t,) in env.rows("SELECT title FROM alerts WHERE object_type='Template' ORDER BY id")]
    assert titles[-1] == "Step 5/5 for template." and len(titles) == len(set(titles))
    assert env.rows("SELECT level, description FROM alerts WHERE title='Step 5/5 for template.'") == [
        ["Success", "Enabled"]]

    listed = w.ops.get("/api/resource_groups/%d/templates" % w.rg).json()
    assert [(t["id"], t["filesize"], t["remote_status"]) for t in listed] == [(row["ID"], 1024, "Enabled")]
    one = w.ops.get("/api/resource_groups/%d/templates/%d" % (w.rg, row["ID"]))
    assert one.status_code == 200 and one.json()["uuid"] == row["UUID"]
    per_vm = w.ops.get("/api/templates", params={"vm_uuid": VM_UUID[-6:]}).json()
    assert [(g["id"], g["uuid"], g["name"], [t["id"] for t in g["templates"]]) for g in per_vm] == [
        (w.vm, VM_UUID, "vm", [row["ID"]])]
    assert per_vm[0]["templates"][0]["job_id"] is None and per_vm[0]["templates"][0]["job_uuid"] == ""

    # Through another group's path the backup is not found; through its own it goes, at the
    # controller first.
    r = env.admin.delete("/api/resource_groups/%d/templates/%d" % (w.rg2, row["ID"]))
    assert r.status_code == 404 and error(r)[0] == 10110110
    r = w.ops.delete("/api/resource_groups/%d/templates/%d" % (w.rg, row["ID"]))
    assert r.status_code == 204, r.text
    assert env.sim.state["template_deletions"] == [row["UUID"]]
    assert w.rows() == []


def test_creation_refusals_in_their_order(w):
    env = w.env
    cases = [
        # (set-up SQL, session, vm, rg, status, code)
        ("", w.idle, w.vm, w.rg, 403, 10109135),
        ("", w.env.admin, 999, None, 404, 10109207),
        ("", w.env.admin, w.vm, w.rg2, 404, 10109208),
        ("UPDATE clusters SET status='disabled'", w.env.admin, w.vm, None, 500, 10109137),
        ("UPDATE clusters SET general_storage_provider_id=NULL", w.env.admin, w.vm, None, 422, 10109133),
        ("UPDATE instances SET state='BUILD' WHERE quenlor_id=30", w.env.admin, w.vm, None, 422, 10109194),
        ("INSERT INTO move_statuses (created_at, updated_at, instance_id, src_cluster_id, dest_cluster_id, ongoing) "
         "VALUES (NOW(), NOW(), %d, %d, 77, 1)" % (w.vm, w.cid), w.env.admin, w.vm, None, 409, 10109139),
    ]
    for setup, session, vm, rg, status, code in cases:
        if setup:
            env.sql(setup)
        r = w.create(session, vm=vm, rg=rg)
        assert r.status_code == status and error(r)[0] == code, (setup, r.text)
        env.sql("UPDATE clusters SET status='enabled', general_storage_provider_id=%d; "
                "UPDATE instances SET state='ACTIVE' WHERE quenlor_id=30; DELETE FROM move_statuses" % w.prov)
    assert w.posts() == [] and w.rows() == []
    alerts = env.rows("SELECT title, cluster_id FROM alerts WHERE object_type='Instance'")
    assert ["Failed to Create Instance Backup", "0"] in alerts and len(alerts) == len(cases)

    # Reads: access before existence, so a role learns nothing of groups it may not use.
    for session, path, status, code in (
            (w.idle, "/api/resource_groups/999/templates", 403, 10100002),
            (env.admin, "/api/resource_groups/999/templates", 404, 10110102),
            (w.idle, "/api/resource_groups/999/templates/1", 403, 10100002),
            (env.admin, "/api/resource_groups/999/templates/1", 404, 10110105),
            (env.admin, "/api/resource_groups/%d/templates/1" % w.rg, 404, 10110106),
            (env.admin, "/api/resource_groups/x/templates", 400, 10110101),
            (env.admin, "/api/resource_groups/1/templates/x", 400, 10110104),
            (env.admin, "/api/resource_groups/1/instances/x/create_backup", 400, 10109132)):
        r = session.put(path) if path.endswith("create_backup") else session.get(path)
        assert r.status_code == status and error(r)[0] == code, (path, r.text)

    r = env.admin.put("/api/maintenance")
    assert r.status_code in (200, 204), r.text
    r = w.create()
    assert r.status_code == 503 and error(r)[0] == 10104101
    env.admin.delete("/api/maintenance")


def test_one_ongoing_backup_blocks_the_vm_and_the_cluster_limit_blocks_others(w):
    env = w.env
    env.sim.update_state({"template_step_seconds": 30})
    assert w.create().status_code == 202
    r = w.create()
    assert r.status_code == 409 and error(r)[0] == 10109138
    # Another VM of the cluster: the limit of one parallel backup, checked after the state.
    r = w.create(vm=w.vm2)
    assert r.status_code == 409 and error(r)[0] == 10109140
    # In progress: not deletable.
    tid = int(w.rows()[0][0])
    env.sql("UPDATE templates SET remote_status='disabled'")
    r = env.admin.delete("/api/resource_groups/%d/templates/%d" % (w.rg, tid))
    assert r.status_code == 409 and error(r)[0] == 10110111


def test_two_creations_at_once_start_one_backup(w):
    env = w.env
    env.sim.update_state({"template_step_seconds": 30})
    env.sim.add_fault("delay", method="POST", path="api/instances/30/template", delay=1.0)
    out = []
    ts = [threading.Thread(target=lambda: out.append(w.create())) for _ in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert sorted(r.status_code for r in out) == [202, 409], [r.text for r in out]
    assert len(w.posts()) == 1
    assert len(w.rows()) == 1


def test_controller_failures_of_a_creation(w):
    env = w.env
    env.sim.add_fault("error", method="POST", path="api/instances/30/template", status=422,
                      body={"code": 4711, "message": "no room", "errors": [
                          {"code": 1, "message": "full", "field": "disk", "detail": ""}]})
    r = w.create()
    # The controller's own code, not raised, answered 500.
    assert r.status_code == 500 and error(r) == (4711, "no room", [1]), r.text
    env.sim.add_fault("drop", method="POST", path="api/instances/30/template", apply=False, times=2)
    r = w.create()
    assert r.status_code == 500 and error(r)[0] == 10109142
    assert w.rows() == []


def test_a_vm_uuid_with_wildcards_matches_only_itself(w):
    env = w.env
    env.sim.update_state({"templates": [
        {"id": 1, "uuid": "t-1", "instance_uuid": "ab%cd", "remote_status": "Enabled", "filesize": 5,
         "date": "2024-01-01T00:00:00Z", "reason_for_failure": "None"},
        {"id": 2, "uuid": "t-2", "instance_uuid": "abXcd", "remote_status": "Enabled", "filesize": 5,
         "date": "2024-01-02T00:00:00Z", "reason_for_failure": "None"}]})
    wait_for(timeout=20, pred=lambda: len(w.rows()) == 2)
    got = env.admin.get("/api/templates", params={"vm_uuid": "b%c"}).json()
    assert [g["uuid"] for g in got] == ["ab%cd"]
    # Both belong to no known VM: one group of two, named after the first.
    assert [(g["uuid"], len(g["templates"])) for g in env.admin.get("/api/templates").json()] == [("ab%cd", 2)]
    # Backups of no known VM belong to no group the role may use.
    assert w.idle.get("/api/templates").json() == []
