"""Deployment requests over HTTP: the refusals of the request, the entries and rows per target
in both modes, the answer's status, and the installed-template copy (one per name and version,
also for first deployments at the same moment, with its logo)."""

import base64
import os
import threading

import pytest

from recipe_runs_helpers import Library, recipe_rows, role_user, wait_status
from storage_env import env, error  # noqa: F401  (env is the fixture)

# The runs of this suite end at their first step: the templates have no resources file.
NO_RESOURCES = "Could not find Recipe's resources."
RG_REFUSAL = "You are not allowed to access the Resource Group and its resources."


class World:
    def __init__(self, env):
        self.env = env
        self.lib = Library(env)
        self.cid = env.cluster()
        self.g1 = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.g2 = env.insert("resource_groups", name="g2", cluster_id=self.cid, quenlor_id=2)
        self.tid = self.lib.template("web", {}, rights=("admin", "ops"), image=("logo.png", b"\x89PNG"))
        os.remove(os.path.join(env.srv.home, "recipes", "user", "web", "metadata", "web.json"))
        self.ops = role_user(env, "ops", "ann", rgs=[self.g1])

    def deploy(self, body, who=None, single=False, route=""):
        who = who or self.env.admin
        q = "?single_ansible_run=true" if single else ""
        return who.post("/api/recipes/templates/%d%s%s" % (self.tid, route, q), json=body)

    def target(self, rgs=(), apply=False, only=False):
        return {"cluster_id": self.cid, "resource_group_id": list(rgs), "create_rg_apply_recipe": apply,
                "create_rg_only": only}


@pytest.fixture
def w(env):
    return World(env)


def test_request_refusals(w):
    admin = w.env.admin
    # Both lists empty: refused before any right is looked at, and nothing is written.
    bare = w.lib.template("bare", {}, rights=())
    r = admin.post("/api/recipes/templates/%d" % bare, json={"execution_name": "x", "clusters_infrastructure": []})
    assert r.status_code == 422 and error(r)[:2] == (10113128, "Invalid Request data provided.")
    body = {"execution_name": "x", "clusters_infrastructure": [w.target([w.g1])]}
    r = admin.post("/api/recipes/templates/%d" % bare, json=body)
    assert r.status_code == 403, r.text
    assert error(r)[:2] == (10113169, "You are not allowed to access Recipe Template for execute.")
    cases = [("/api/recipes/templates/x", body, 400, 10113103),
             ("/api/recipes/templates/%d" % w.tid, {"clusters_infrastructure": "no"}, 400, 10113128),
             ("/api/recipes/templates/x/cluster_rg", body, 400, 10113113),
             ("/api/recipes/templates/%d/cluster_rg" % w.tid, {"execution_name": 5}, 400, 10113114)]
    for path, b, status, code in cases:
        r = admin.post(path, json=b)
        assert r.status_code == status and error(r)[0] == code, (path, r.text)
    assert w.ops.post("/api/recipes/templates/%d/cluster_rg" % w.tid, json=body).status_code == 403
    assert recipe_rows(w.env) == []


def test_entries_rows_and_status_in_normal_mode(w):
    # An administrator's create-and-apply target and its two groups: three runs, three entries.
    r = w.deploy({"execution_name": "e1", "clusters_infrastructure": [w.target([w.g1, w.g2], apply=True, only=True)]})
    assert r.status_code == 207, r.text
    rows = recipe_rows(w.env)
    assert [(e["id"], e["status"], e["error"]) for e in r.json()] == [(int(x["id"]), s, None) for x, s in
                                                                      zip(rows, (202, 200, 200))]
    uuids = {x["execution_uuid"] for x in rows}
    assert len(uuids) == 3
    for x in rows:
        assert x["execution_name"] == "e1" and x["request_id"].startswith("req-")
        assert x["latest_recipe_id"] == x["id"] and x["is_latest_execution"] == "1"
        assert x["template_id"] == x["first_execution_template_id"]
    for x in rows:
        done = wait_status(w.env, int(x["id"]), {"ERROR"})
        assert NO_RESOURCES in done["error"] and done["error"].startswith("REQUEST ID: " + x["request_id"] + " ")
    assert [(x["cluster_id"], x["resource_group_id"]) for x in recipe_rows(w.env)] == [
        ("0", "0"), (str(w.cid), str(w.g1)), (str(w.cid), str(w.g2))]

    # Another role: the group it may use runs; the rest are refused entries without rows.
    r = w.deploy({"execution_name": "e2", "clusters_infrastructure": [w.target([w.g1, w.g2, w.g1], apply=True)]},
                 who=w.ops)
    assert r.status_code == 207
    entries = r.json()
    assert entries[0] == {"id": 0, "status": 403, "error": "Create RG and apply recipe is only supported by admin"}
    assert entries[1]["status"] == 200 and entries[3]["status"] == 200 and entries[1]["id"] != entries[3]["id"]
    assert entries[2]["id"] == 0 and entries[2]["status"] == 403 and RG_REFUSAL in entries[2]["error"]
    assert len(recipe_rows(w.env, "execution_name='e2'")) == 2

    # One entry: 200 when it runs, and no 200 for one that was refused.
    r = w.deploy({"execution_name": "e3", "clusters_infrastructure": [w.target([w.g1])]}, who=w.ops)
    assert r.status_code == 200 and r.json()[0]["status"] == 200
    r = w.deploy({"execution_name": "e4", "clusters_infrastructure": [w.target([w.g2])]}, who=w.ops)
    assert r.status_code == 207 and r.json()[0]["status"] == 403
    r = w.deploy({"execution_name": "e5", "clusters_infrastructure": [w.target(only=True)]}, who=w.ops)
    assert r.status_code == 207 and r.json() == [{"id": 0, "status": 403, "error": "Create RG is only supported by admin"}]

    # New AWS clusters: refused for other roles; for administrators the row waits for the
    # cluster's build, whose failure (here: no such provider) ends it "ERROR" with the bare text.
    aws = {"execution_provider_id": 999, "name": "n", "node_type": "t3", "region": "r", "availability_zone": "z",
           "number_of_nodes": 1, "create_rg_apply_recipe": True}
    r = w.deploy({"execution_name": "e6", "new_clusters_infrastructure": [aws]}, who=w.ops)
    assert r.json() == [{"id": 0, "status": 400, "error": "Create a new AWS cluster is only supported by admin"}]
    assert recipe_rows(w.env, "execution_name IN ('e5', 'e6')") == []
    r = w.deploy({"execution_name": "e7", "new_clusters_infrastructure": [aws]})
    assert r.status_code == 200 and r.json()[0]["status"] == 202, r.text
    rows = recipe_rows(w.env, "execution_name='e7'")
    assert [int(x["id"]) for x in rows] == [r.json()[0]["id"]]
    row = wait_status(w.env, int(rows[0]["id"]), {"ERROR"})
    assert row["error"] and not row["error"].startswith("REQUEST ID"), row
    # Without "create_rg_apply_recipe" only the cluster is built: no entry and no row.
    r = w.deploy({"execution_name": "e8", "new_clusters_infrastructure": [dict(aws, create_rg_apply_recipe=False)]})
    assert r.status_code == 200 and r.text == "null", r.text
    assert recipe_rows(w.env, "execution_name='e8'") == []


def test_single_run_answers_207(w):
    r = w.deploy({"execution_name": "s0", "clusters_infrastructure": []}, single=True)
    assert r.status_code == 207 and r.text == "null"
    assert w.env.rows("SELECT name FROM recipe_installed_templates") == [["web"]]
    r = w.deploy({"execution_name": "s1", "clusters_infrastructure": [w.target([w.g1, w.g1])]}, single=True,
                 who=w.ops)
    assert r.status_code == 207, r.text
    rows = recipe_rows(w.env, "execution_name='s1'")
    assert [e["id"] for e in r.json()] == [int(x["id"]) for x in rows] and len(rows) == 2
    assert len({x["execution_uuid"] for x in rows}) == 1
    for x in rows:
        wait_status(w.env, int(x["id"]), {"ERROR"})


def test_one_installed_copy_per_name_and_version(w):
    body = {"execution_name": "c", "clusters_infrastructure": [w.target([w.g1])]}
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(w.deploy(body).status_code)) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [200] * 6
    copies = w.env.rows("SELECT id, name, version, description, category, recipe_prefix FROM recipe_installed_templates")
    assert [c[1:] for c in copies] == [["web", "1.0", "about web", "cat", "web"]]
    images = w.env.rows("SELECT installed_template_id, image, size, dimensions FROM recipe_installed_template_images")
    assert images == [[copies[0][0], "data:image/png;base64," + base64.b64encode(b"\x89PNG").decode(), "4", "2X2"]]
    # Later edits of the template do not reach the copy that exists.
    w.env.sql("UPDATE recipe_templates SET description='new' WHERE id=%d" % w.tid)
    w.deploy(body)
    assert w.env.rows("SELECT description FROM recipe_installed_templates") == [["about web"]]
    # An image named without an extension, and one that cannot be read.
    plain = w.lib.template("plain", {}, image=("logo", b"GIF8"))
    gone = w.lib.template("gone", {}, image=("gone.png", b"x"))
    os.remove(os.path.join(w.env.srv.home, "recipes", "user", "gone", "metadata", "gone.png"))
    for tid in (plain, gone):
        assert w.env.admin.post("/api/recipes/templates/%d" % tid, json=body).status_code == 200
    rows = w.env.rows("SELECT t.name, i.image FROM recipe_installed_templates t LEFT JOIN "
                      "recipe_installed_template_images i ON i.installed_template_id = t.id WHERE t.name <> 'web' "
                      "ORDER BY t.id")
    assert rows == [["plain", "data:image/;base64," + base64.b64encode(b"GIF8").decode()], ["gone", "NULL"]]
