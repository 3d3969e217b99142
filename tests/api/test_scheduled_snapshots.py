"""Scheduled snapshots: creation with its refusals and validation, the served record, access by
role, deletion, and the registration that completes a schedule whose end has passed."""

import datetime

import pytest

from accounts import login, make_user
from storage_env import StorageEnv, error


def day(offset):
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=offset)).strftime("%Y-%m-%d")




class World:
    def __init__(self, env):
        self.env = env
        prov = env.insert("providers", name="p1", mode="GENERAL_STORAGE")
        self.cid = env.cluster()
        env.sql("UPDATE clusters SET general_storage_provider_id=%d, region='eu' WHERE id=%d" % (prov, self.cid))
        self.bare = env.cluster(name="bare", port=9)
        self.rg = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.rg2 = env.insert("resource_groups", name="g2", cluster_id=self.cid, quenlor_id=2)
        self.rg_bare = env.insert("resource_groups", name="g3", cluster_id=self.bare, quenlor_id=3)
        self.vm = env.insert("instances", cluster_id=self.cid, quenlor_id=30, resource_group_id=self.rg,
                             name="vm", uuid="u-30", state="ACTIVE")
        role = env.insert("roles", name="idle", status="enabled", number_users=0, permissions="")
        uid, pw = make_user(env.srv, env.admin, "bob")
        env.sql("UPDATE users SET role='idle' WHERE id=%d" % uid)
        self.idle = login(env.srv, "bob", pw)
        del role

    def body(self, **kw):
        b = {"resource_group_id": self.rg, "instance_id": self.vm, "start_date": day(1), "end_date": day(10),
             "time_12h": "10:00 AM", "frequency": "weekly", "weekly": {"days_of_week": ["1", "3", "5"]},
             "max_number_backups": 3}
        b.update(kw)
        return b

    def create(self, **kw):
        return self.env.admin.post("/api/scheduled_snapshots", json=self.body(**kw))


@pytest.fixture
def w(jorv_factory, mariadb):
    env = StorageEnv(jorv_factory, mariadb)
    yield World(env)
    env.close()


def test_a_weekly_schedule_is_created_served_and_deleted(w):
    env = w.env
    r = w.create()
    assert r.status_code == 201, r.text
    s = r.json()
    assert list(s) == ["id", "uuid", "resource_group_id", "cluster_region", "cluster_name", "instance_id",
                       "instance_name", "start_date", "end_date", "time_12h", "status", "error_message",
                       "last_run_date", "frequency", "daily", "weekly", "monthly", "max_number_backups"]
    assert (s["status"], s["cluster_region"], s["cluster_name"], s["instance_name"], s["last_run_date"]) == (
        "pending", "eu", "c1", "vm", None)
    assert (s["daily"], s["weekly"], s["monthly"]) == ({"every_day": 0}, {"days_of_week": ["1", "3", "5"]},
                                                       {"every_month": 0})
    assert env.rows("SELECT days_of_week, status FROM scheduled_snapshots") == [["1,3,5", "pending"]]
    assert env.rows("SELECT title, level FROM alerts WHERE object_type='Scheduled Snapshot'") == [
        ["Scheduled snapshot created", "Success"]]
    assert [x["id"] for x in env.admin.get("/api/scheduled_snapshots").json()] == [s["id"]]
    assert env.admin.get("/api/scheduled_snapshots/%d" % s["id"]).json()["uuid"] == s["uuid"]

    # A role without the group sees nothing and may neither read nor delete it.
    assert w.idle.get("/api/scheduled_snapshots").json() == []
    r = w.idle.get("/api/scheduled_snapshots/%d" % s["id"])
    assert r.status_code == 403 and error(r)[0] == 10112110
    assert w.idle.delete("/api/scheduled_snapshots/%d" % s["id"]).status_code == 403

    r = env.admin.delete("/api/scheduled_snapshots/%d" % s["id"])
    assert r.status_code == 204, r.text
    r = env.admin.get("/api/scheduled_snapshots/%d" % s["id"])
    assert r.status_code == 404 and error(r)[0] == 10112102


def test_refusals_of_a_creation(w):
    env = w.env
    cases = [
        ({"resource_group_id": 999}, 404, 10112104),
        ({"resource_group_id": w.rg_bare}, 404, 10112122),
        ({"resource_group_id": w.rg2}, 404, 10112106),
        ({"instance_id": 999}, 404, 10112106),
        # Validation: one code for all, the field errors left out of the answer.
        ({"start_date": day(0), "time_12h": "12:00 AM", "frequency": "once"}, 422, 10112107),
        ({"frequency": "daily", "daily": {"every_day": 2}, "end_date": None}, 422, 10112107),
        ({"frequency": "daily", "daily": {"every_day": 0}}, 422, 10112107),
        ({"frequency": "monthly", "monthly": {"every_month": 13}}, 422, 10112107),
        ({"weekly": {"days_of_week": ["7"]}}, 422, 10112107),
        ({"weekly": {"days_of_week": []}}, 422, 10112107),
        ({"frequency": "yearly"}, 422, 10112107),
        ({"time_12h": "13:00 PM"}, 422, 10112107),
        ({"start_date": "2031-02-30"}, 422, 10112107),
    ]
    for change, status, code in cases:
        r = w.create(**change)
        assert r.status_code == status and error(r) == (code, error(r)[1], []), (change, r.text)
    assert env.rows("SELECT id FROM scheduled_snapshots") == []
    assert len(env.rows("SELECT id FROM alerts WHERE title='Failed to create scheduled snapshot'")) == len(cases)
    # A role without the group gets the VM's 404 before anything about the group is looked at.
    r = w.idle.post("/api/scheduled_snapshots", json=w.body(resource_group_id=w.rg_bare))
    assert r.status_code == 404 and error(r)[0] == 10112106, r.text
    r = env.admin.post("/api/scheduled_snapshots", data="{")
    assert r.status_code == 400 and error(r)[0] == 10112103
    for method, code in (("get", 10112101), ("delete", 10112108)):
        r = getattr(env.admin, method)("/api/scheduled_snapshots/x")
        assert r.status_code == 400 and error(r)[0] == code

    # Five open schedules per VM; finished ones do not count.
    for _ in range(5):
        assert w.create().status_code == 201
    r = w.create()
    assert r.status_code == 409 and error(r)[0] == 10112105
    env.sql("UPDATE scheduled_snapshots SET status='completed' LIMIT 1")
    assert w.create(frequency="monthly", monthly={"every_month": 2}).status_code == 201


def test_a_schedule_whose_end_has_passed_completes_at_once(w):
    env = w.env
    # The validation only asks for a start ahead; the registration sees the end already past.
    r = w.create(frequency="daily", daily={"every_day": 1}, end_date=day(-3))
    assert r.status_code == 201 and r.json()["status"] == "pending", r.text
    sid = r.json()["id"]
    assert env.admin.get("/api/scheduled_snapshots/%d" % sid).json()["status"] == "completed"
