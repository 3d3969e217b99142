"""The backup pull: what each kind of provider answer does to the rows, two clusters sharing one
provider, and the retention of a schedule's backups."""

import uuid

import pytest

from netns import wait_for
from storage_env import SIM_PASSWORD, SIM_USER, StorageEnv
from quenlor import QuenlorSim

VM_UUID = "0b0b0000-0000-4000-8000-0000000000aa"




def rec(tid, status="Enabled", job="", date="2024-01-01T00:00:00Z", reason="None", inst=VM_UUID):
    return {"id": tid, "uuid": "t-%d" % tid, "instance_uuid": inst, "remote_status": status, "filesize": 7,
            "job_uuid": job, "date": date, "reason_for_failure": reason}


class Env:
    def __init__(self, env):
        self.env = env
        self.prov = env.insert("providers", name="p1", mode="GENERAL_STORAGE")
        self.cid = self.cluster("c1", env.sim.port)
        self.rg = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.vm = env.insert("instances", cluster_id=self.cid, quenlor_id=30, resource_group_id=self.rg,
                             name="vm", uuid=VM_UUID, state="ACTIVE")

    def cluster(self, name, port):
        cid = self.env.cluster(name=name, port=port)
        self.env.sql("UPDATE clusters SET general_storage_provider_id=%d WHERE id=%d" % (self.prov, cid))
        return cid

    def rows(self):
        return [tuple(r) for r in self.env.rows(
            "SELECT uuid, remote_status, cluster_id, resource_group_id, instance_id FROM templates ORDER BY uuid")]

    def lists(self, sim):
        return len(sim.get_calls(method="GET", path="api/storage_provider/templates"))

    def pulls_after(self, sim, n=2):
        """Waits until the pull has asked the controller n more times."""
        start = self.lists(sim)
        wait_for(timeout=20, pred=lambda: self.lists(sim) >= start + n)


@pytest.fixture
def p(jorv_factory, mariadb):
    env = StorageEnv(jorv_factory, mariadb, config={"templates_sync_period_seconds": 1})
    yield Env(env)
    env.close()


def test_provider_answers_and_the_rows_they_leave(p):
    env, sim = p.env, p.env.sim
    sim.update_state({"templates": [rec(1), rec(2, "Error", reason="disk full"),
                                    rec(3, "Enabled", inst="no-such-vm")]})
    wait_for(timeout=20, pred=lambda: len(p.rows()) == 3)
    assert p.rows() == [("t-1", "Enabled", str(p.cid), str(p.rg), str(p.vm)),
                        ("t-2", "Error", str(p.cid), str(p.rg), str(p.vm)),
                        ("t-3", "Enabled", str(p.cid), "0", "0")]
    # First sight of a status: one alert each for the known VM, none for the unknown one.
    assert sorted(tuple(a) for a in env.rows(
        "SELECT object_id, level, title, description FROM alerts WHERE object_type='Template'")) == [
        ("1", "Success", "Step 5/5 for template.", "Enabled"), ("2", "Failure", "TemplateError", "disk full")]
    p.pulls_after(sim)
    assert len(env.rows("SELECT id FROM alerts WHERE object_type='Template'")) == 2

    # Answers that are not a list, or no answer: the backups stay.
    sim.update_state({"templates": []})
    for fault in ({"kind": "error", "status": 500}, {"kind": "not_json"}, {"kind": "drop", "apply": False}):
        sim.clear_faults()
        sim.add_fault(fault.pop("kind"), method="GET", path="api/storage_provider/templates", times=0, **fault)
        p.pulls_after(sim)
        assert len(p.rows()) == 3, fault
    # A list that lacks them: they go.
    sim.clear_faults()
    wait_for(timeout=20, pred=lambda: p.rows() == [])


def test_without_general_storage_providers_every_row_goes(p):
    env, sim = p.env, p.env.sim
    sim.update_state({"templates": [rec(1)]})
    wait_for(timeout=20, pred=lambda: len(p.rows()) == 1)
    env.sql("UPDATE providers SET mode='EXECUTION'")
    wait_for(timeout=20, pred=lambda: p.rows() == [])


def test_two_clusters_sharing_a_provider_keep_their_own_backups(p):
    env, sim = p.env, p.env.sim
    key = str(uuid.uuid4())
    sim2 = QuenlorSim(username=SIM_USER, password=SIM_PASSWORD).start()
    try:
        cid2 = p.cluster("c2", sim2.port)
        rg2 = env.insert("resource_groups", name="g2", cluster_id=cid2, quenlor_id=1)
        vm2 = env.insert("instances", cluster_id=cid2, quenlor_id=40, resource_group_id=rg2, name="vm2",
                         uuid=VM_UUID[:-2] + "bb", state="ACTIVE")
        sim.update_state({"storage_provider": key, "template_step_seconds": 0.2})
        sim2.update_state({"storage_provider": key, "template_step_seconds": 0.2,
                           "instances": [{"id": 40, "uuid": VM_UUID[:-2] + "bb", "name": "vm2"}]})
        r = env.admin.put("/api/instances/%d/create_backup" % vm2)
        assert r.status_code == 202, r.text
        tid, tuuid = r.json()["ID"], r.json()["UUID"]
        # The first cluster lists the shared store; the row stays with the cluster that holds it.
        wait_for(timeout=20, pred=lambda: env.rows("SELECT remote_status FROM templates") == [["Enabled"]])
        assert p.lists(sim) > 0
        assert env.rows("SELECT cluster_id, instance_id FROM templates") == [[str(cid2), str(vm2)]]
        r = env.admin.delete("/api/resource_groups/%d/templates/%d" % (rg2, tid))
        assert r.status_code == 204, r.text
        assert sim2.state["template_deletions"] == [tuuid]
        assert sim.state["template_deletions"] == []
    finally:
        sim2.stop()


def test_retention_keeps_the_newest_by_time(p):
    env, sim = p.env, p.env.sim
    job = str(uuid.uuid4())
    other = str(uuid.uuid4())
    for u, keep in ((job, 2), (other, 0)):
        env.insert("scheduled_snapshots", uuid=u, resource_group_id=p.rg, instance_id=p.vm, status="active",
                   frequency="daily", every_day=1, max_number_backups=keep, start_date_at="2030-01-01",
                   end_date_at="2030-12-31", time12_h="10:00 AM")
    # By text the "+05:00" date sorts last; by time it is the oldest.
    sim.update_state({"templates": [
        rec(1, job=job, date="2024-03-01T10:00:00+05:00"), rec(2, job=job, date="2024-03-01T06:00:00Z"),
        rec(3, job=job, date="2024-03-01T07:00:00Z"), rec(4, job=job, date="2024-03-01T08:00:00Z"),
        rec(5, job=other, date="2020-01-01T00:00:00Z"), rec(6, job=other, date="2020-01-02T00:00:00Z"),
        rec(7, job=other, date="2020-01-03T00:00:00Z")]})
    wait_for(timeout=20, pred=lambda: sorted(sim.state["template_deletions"]) == ["t-1", "t-2"])
    wait_for(timeout=20, pred=lambda: [r[0] for r in p.rows()] == ["t-3", "t-4", "t-5", "t-6", "t-7"])
    p.pulls_after(sim)
    assert sorted(sim.state["template_deletions"]) == ["t-1", "t-2"]
