"""Installed recipes over HTTP: the list grouped by installed template with what each role may
see, and the Ansible log of one recipe (whole, its tail, and the refusals)."""

import os
import re

import pytest

from accounts import login, make_user
from storage_env import env, error  # noqa: F401  (env is the fixture)


class World:
    """Copy "web" (with a logo) holds r1 in g1 (role "ops" may use g1), r3 in g2 and r4 whose
    group is not made yet; copy "db" holds r2 in g2 only."""

    def __init__(self, env):
        self.env = env
        self.cid = env.cluster()
        self.g1 = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.g2 = env.insert("resource_groups", name="g2", cluster_id=self.cid, quenlor_id=2)
        self.vm = env.insert("instances", name="vm1", cluster_id=self.cid, quenlor_id=11, resource_group_id=self.g1,
                             state="ACTIVE")
        self.web = env.insert("recipe_installed_templates", name="web", version="1.0", description="d",
                              category="c", recipe_prefix="webp")
        env.insert("recipe_installed_template_images", installed_template_id=self.web, image="data:image/png;base64,AA",
                   size=4, dimensions="1X1", encoding="base64")
        self.db = env.insert("recipe_installed_templates", name="db", version="2", description="", category="",
                             recipe_prefix="dbp")
        self.r1 = self.recipe(self.web, self.g1, "one")
        self.r2 = self.recipe(self.db, self.g2, "two")
        self.r3 = self.recipe(self.web, self.g2, "three")
        self.r4 = self.recipe(self.web, 0, "four", cluster=0)
        env.insert("recipe_vms", recipe_id=self.r1, vm_id=self.vm)
        env.insert("recipe_vms", recipe_id=self.r1, vm_id=9999)  # a VM that is gone
        # r1 was re-run from the copy "db": its chain's latest is r2.
        env.sql("UPDATE recipes SET latest_recipe_id=%d, is_latest_execution=0 WHERE id=%d" % (self.r2, self.r1))
        role = env.insert("roles", name="ops", status="enabled", number_users=0, permissions="")
        env.insert("permissions", role_id=role, resource_group_id=self.g1)
        env.insert("roles", name="idle", status="enabled", number_users=0, permissions="")
        self.ops = self.user("ann", "ops")
        self.idle = self.user("bob", "idle")

    def recipe(self, copy, rg, name, cluster=None):
        rid = self.env.insert("recipes", template_id=copy, status="ACTIVE", cluster_id=self.cid if cluster is None else cluster,
                              resource_group_id=rg, created_resource_group=False, execution_name=name,
                              execution_uuid="u", error="", request_id="req-" + name, is_latest_execution=True,
                              latest_recipe_id=0, first_execution_template_id=copy)
        self.env.sql("UPDATE recipes SET latest_recipe_id=%d WHERE id=%d" % (rid, rid))
        return rid

    def user(self, name, role):
        uid, pw = make_user(self.env.srv, self.env.admin, name)
        self.env.sql("UPDATE users SET role='%s' WHERE id=%d" % (role, uid))
        return login(self.env.srv, name, pw)

    def log_file(self, prefix, rid, text):
        d = os.path.join(self.env.srv.home, "recipes", "executions", "%s_installed_recipe_%d" % (prefix, rid))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "ansible.log"), "w") as f:
            f.write(text)


@pytest.fixture
def w(env):
    return World(env)


def ids(answer):
    return {c["name"]: [r["id"] for r in c["installed_recipes"]] for c in answer}


def test_the_list_by_role(w):
    r = w.env.admin.get("/api/recipes/installed")
    assert r.status_code == 200, r.text
    body = r.json()
    assert ids(body) == {"web": [w.r1, w.r3, w.r4], "db": [w.r2]}
    web = body[0]
    assert list(web) == ["id", "name", "version", "description", "category", "logo", "prefix",
                         "recipe_template_image", "installed_recipes"]
    assert web["recipe_template_image"] == {"image": "data:image/png;base64,AA", "size": 4, "dimensions": "1X1",
                                            "encoding": "base64"}
    assert body[1]["recipe_template_image"] == {"image": "", "size": 0, "dimensions": "", "encoding": ""}
    one = web["installed_recipes"][0]
    assert list(one) == ["id", "execution_date", "execution_name", "cluster", "status", "error_description", "vms",
                         "rg", "support_assets_deletion", "request_id", "is_latest_execution", "latest_recipe_id",
                         "latest_recipe_template_name"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+", one["execution_date"]), one
    assert one["cluster"] == {"id": w.cid, "name": "c1", "host": ""}
    assert one["vms"] == [{"id": w.vm, "name": "vm1"}]
    assert one["rg"] == {"id": w.g1, "name": "g1"}
    assert one["support_assets_deletion"] is True
    assert (one["latest_recipe_id"], one["latest_recipe_template_name"]) == (w.r2, "db")
    four = web["installed_recipes"][2]
    assert four["cluster"] == {"id": 0, "name": "", "host": ""} and four["rg"] == {"id": 0, "name": ""}
    assert four["vms"] == [] and four["support_assets_deletion"] is False

    # Other roles see the recipes of the groups granted to them, and no copy without one.
    assert ids(w.ops.get("/api/recipes/installed").json()) == {"web": [w.r1]}
    r = w.idle.get("/api/recipes/installed")
    assert r.status_code == 200 and r.json() == []
    # A group that goes takes its recipes out of the role's list, not out of the administrators'.
    w.env.sql("UPDATE resource_groups SET deleted_at=NOW() WHERE id=%d" % w.g1)
    assert w.ops.get("/api/recipes/installed").json() == []
    assert ids(w.env.admin.get("/api/recipes/installed").json())["web"] == [w.r1, w.r3, w.r4]


def test_the_log_whole_tail_and_refusals(w):
    w.log_file("webp", w.r1, "a\nb\nc\nd\n")
    admin = w.env.admin
    for query, text in [("", "a\nb\nc\nd\n"), ("?lines=0", "a\nb\nc\nd\n"), ("?lines=-3", "a\nb\nc\nd\n"),
                        ("?lines=2", "c\nd\n")]:
        r = admin.get("/api/recipes/installed/%d/ansible_logs%s" % (w.r1, query))
        assert r.status_code == 200, (query, r.text)
        assert r.json() == {"logs": text}, query
    r = w.ops.get("/api/recipes/installed/%d/ansible_logs?lines=1" % w.r1)
    assert r.status_code == 200 and r.json() == {"logs": "d\n"}

    w.env.sql("DELETE FROM recipe_installed_templates WHERE id=%d" % w.db)
    cases = [
        (admin, "x/ansible_logs", 400, 10113129),
        (admin, "%d/ansible_logs?lines=" % w.r1, 400, 10113130),
        (admin, "%d/ansible_logs?lines=two" % w.r1, 400, 10113130),
        (admin, "424242/ansible_logs", 404, 10113158),
        (w.ops, "%d/ansible_logs" % w.r3, 403, 10100002),
        (admin, "%d/ansible_logs" % w.r2, 404, 10113161),  # its copy is gone
        (admin, "%d/ansible_logs" % w.r3, 404, 10113159),  # no playbook ran
    ]
    for who, path, status, code in cases:
        r = who.get("/api/recipes/installed/" + path)
        assert r.status_code == status, (path, r.text)
        assert r.json()["code"] == code, (path, r.text)
