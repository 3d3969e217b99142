"""The repository sync against a repository folder served by python3's http.server: rules (a) to
(d), checksums, prefix moves, removals, the repository routes, the scheduled sync, and new
templates made from the prototype that a repository brings."""

import base64
import json
import os
import re

import pytest

from accounts import ACCOUNTS_CONFIG, assign, login, make_role, make_user, wait_admin
from templates_helpers import ARCHIVE_BASE, RESOURCES, Repository, template_archive, tus_upload, wait_for

# The default repository points at a closed loopback port: its syncs fail at the download.
CONFIG = dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST")
pytestmark = pytest.mark.jorv_config(CONFIG)
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def by_name(admin):
    return {t["name"]: t for t in admin.get("/api/recipes/templates").json()}


SYNCED = "Recipes Templates Updated."


def sync(admin, jorv, expect, repos=1):
    """Asks for a sync and waits until `repos` more repository syncs have ended and the list
    matches `expect` (name -> prefix or None)."""
    before = len(jorv.log_lines(SYNCED))
    assert admin.put("/api/recipes/templates/update").status_code == 202

    def done():
        if len(jorv.log_lines(SYNCED)) < before + repos:
            return False
        got = by_name(admin)
        return all((got.get(n) or {}).get("recipe_prefix") == p if p else n not in got for n, p in expect.items())
    assert wait_for(done), (expect, by_name(admin))
    return by_name(admin)


def tree_paths(node, prefix=""):
    out = [prefix + node["name"]]
    for c in node["files"]:
        out += tree_paths(c, prefix + node["name"] + "/")
    return out


def test_repository_sync_rules(jorv, tmp_path):
    admin = wait_admin(jorv)
    repo = Repository(tmp_path)
    repo.start()
    try:
        # A local template that the repository will also list (rule d).
        data = template_archive("loc", {"a.txt": b"x"})
        _, r = tus_upload(admin, ARCHIVE_BASE, data, {"name": "loc.tar.gz", "recipe_name": "Local"})
        assert r.status_code == 204, r.text
        local = by_name(admin)["Local"]

        repo.put("web_1", "Web", {"ansible/site.yml": b"- hosts: all\n"})
        repo.put("bad..", "Bad", {})                        # (a) unusable prefix: skipped
        repo.entries[-1]["recipe_prefix"] = "../x"
        repo.put("local_1", "Local", {"b.txt": b"y"})       # (d) name of a local template
        repo.put("blank_1", "Blank", {"c.txt": b"z"}, hash_text="   \n")
        repo.publish()

        # The default repository is registered by the start-up tasks.
        assert wait_for(lambda: any(x["name"] == "orvella" for x in admin.get("/api/recipes/repositories").json()))
        for bad_name in ("user", "..", "a/b"):
            r = admin.post("/api/recipes/repositories", json={"name": bad_name, "url": repo.url})
            assert r.status_code == 400 and r.json()["code"] == 10113179
        assert admin.post("/api/recipes/repositories", json={"name": "r1", "url": "file:///etc"}).status_code == 400
        assert admin.post("/api/recipes/repositories", json={"name": "r1", "url": repo.url}).status_code == 200
        assert admin.post("/api/recipes/repositories", json={"name": "r1", "url": repo.url + "x"}).json()["code"] == 10113191
        assert admin.post("/api/recipes/repositories", json={"name": "orvella", "url": repo.url + "y"}).status_code == 403
        repos = admin.get("/api/recipes/repositories").json()
        r1 = next(x for x in repos if x["name"] == "r1")
        orvella = next(x for x in repos if x["name"] == "orvella")
        assert admin.put("/api/recipes/repositories/%d/disable" % orvella["id"]).status_code == 403

        got = sync(admin, jorv, {"Web": "web_1"})
        web = got["Web"]
        assert web["is_reserved"] and web["repo_name"] == "r1" and web["created_by"] == ""
        rec = admin.get("/api/recipes/templates/%d" % web["id"]).json()
        assert rec["recipe_template_files"][0]["name"] == "web_1"
        assert os.path.isfile(os.path.join(jorv.home, "recipes", "r1", "web_1", "ansible", "site.yml"))
        assert "Bad" not in got and not os.path.exists(os.path.join(jorv.home, "recipes", "x"))
        # (d) the local template keeps its own files.
        assert got["Local"]["recipe_prefix"] == local["recipe_prefix"] and not got["Local"]["is_reserved"]
        # A blank checksum never leaves a template without its files: it is not created.
        assert "Blank" not in got
        # Repository templates are read-only.
        assert admin.delete("/api/recipes/templates/%d" % web["id"]).status_code == 403

        # (c) a prefix change moves the template: old folder and rows go, the new archive unpacks.
        repo.put("web_2", "Web", {"ansible/site.yml": b"- hosts: all\n"})
        repo.publish()
        got = sync(admin, jorv, {"Web": "web_2"})
        wait_for(lambda: admin.get("/api/recipes/templates/%d" % got["Web"]["id"]).json().get("recipe_template_files"))
        rec = admin.get("/api/recipes/templates/%d" % got["Web"]["id"]).json()
        assert rec["recipe_template_files"][0]["name"] == "web_2"
        assert not os.path.exists(os.path.join(jorv.home, "recipes", "r1", "web_1"))

        # A missing .hash is a passing failure, and a blank one is no hash: either way the
        # template keeps its rows, rights and files.
        hash_path = os.path.join(repo.dir, "web_2.hash")
        for case, blank in (("missing", None), ("blank", "  \n")):
            if blank is None:
                os.unlink(hash_path)
            else:
                open(hash_path, "w").write(blank)
            sync(admin, jorv, {"Web": "web_2"})
            rec = admin.get("/api/recipes/templates/%d" % got["Web"]["id"]).json()
            assert "web_2/ansible/site.yml" in tree_paths(rec["recipe_template_files"][0]), (case, rec)
            assert rec["recipe_template_permissions"]["read"], case
            assert os.path.isfile(os.path.join(jorv.home, "recipes", "r1", "web_2", "ansible", "site.yml")), case

        # A second enabled repository listing the same name leaves the template where it is.
        other = Repository(tmp_path / "other")
        other.start()
        try:
            other.put("web_other", "Web", {"o.txt": b"o"})
            other.publish()
            assert admin.post("/api/recipes/repositories", json={"name": "r2", "url": other.url}).status_code == 200
            got = sync(admin, jorv, {"Web": "web_2"}, repos=2)
            assert got["Web"]["repo_name"] == "r1"
            assert os.path.isfile(os.path.join(jorv.home, "recipes", "r1", "web_2", "ansible", "site.yml"))
            assert not os.path.exists(os.path.join(jorv.home, "recipes", "r2", "web_other"))
            r2 = next(x for x in admin.get("/api/recipes/repositories").json() if x["name"] == "r2")
            assert admin.delete("/api/recipes/repositories/%d" % r2["id"]).status_code == 200
        finally:
            other.stop()

        # A prefix change whose checksum text equals the stored one still unpacks the archive
        # under the new prefix, since the move took the old files away.
        repo.put("web_4", "Web", {"ansible/site.yml": b"- hosts: all\n"})
        same = open(os.path.join(repo.dir, "web_4.hash")).read().strip()
        jorv.db.sql("UPDATE recipe_templates SET hash = '%s' WHERE id = %d" % (same, got["Web"]["id"]), database="jorv2")
        repo.publish()
        got = sync(admin, jorv, {"Web": "web_4"})
        rec = admin.get("/api/recipes/templates/%d" % got["Web"]["id"]).json()
        assert "web_4/ansible/site.yml" in tree_paths(rec["recipe_template_files"][0]), rec
        assert os.path.isfile(os.path.join(jorv.home, "recipes", "r1", "web_4", "ansible", "site.yml"))
        assert not os.path.exists(os.path.join(jorv.home, "recipes", "r1", "web_2"))

        # A corrupt archive (digest differs) removes the template; an omitted one goes as well.
        repo.put("web_2", "Web", {"ansible/site.yml": b"- hosts: all\n"}, hash_text="0" * 32)
        repo.publish()
        sync(admin, jorv, {"Web": None})
        repo.drop("Web")
        repo.publish()

        # Disabling takes the repository's templates out; the row stays "disabled".
        repo.put("web_3", "Web3", {"x": b"1"})
        repo.publish()
        sync(admin, jorv, {"Web3": "web_3"})
        assert admin.put("/api/recipes/repositories/%d/disable" % r1["id"]).status_code == 200
        assert "Web3" not in by_name(admin)
        assert next(x for x in admin.get("/api/recipes/repositories").json() if x["id"] == r1["id"])["status"] == "disabled"
        assert admin.delete("/api/recipes/repositories/%d" % r1["id"]).status_code == 200
        assert admin.put("/api/recipes/repositories/%d/enable" % r1["id"]).status_code == 404
    finally:
        repo.stop()


def add_repository(admin, jorv, repo, name="r1"):
    """Registers a repository and waits for the sync that enabling it starts."""
    before = len(jorv.log_lines(SYNCED))
    assert admin.post("/api/recipes/repositories", json={"name": name, "url": repo.url}).status_code == 200
    assert wait_for(lambda: len(jorv.log_lines(SYNCED)) > before), jorv.log()[-3000:]


@pytest.mark.jorv_config(dict(CONFIG, recipe_templates_sync_time_mins=1))
def test_the_scheduler_tick_runs_the_sync(jorv, tmp_path):
    admin = wait_admin(jorv)
    # Both start-up syncs of the default repository (its enabling, then the start-up run) have
    # read the repository rows before the test's repository exists (the second skips the
    # repository when the first still runs).
    assert wait_for(lambda: len(jorv.log_lines("Download failed: http://127.0.0.1:9/")) +
                    len(jorv.log_lines("orvella is still running: this tick skips it")) >= 2), jorv.log()[-3000:]
    repo = Repository(tmp_path)
    repo.start()
    try:
        repo.put("first_1", "First", {"a.txt": b"1"})
        repo.publish()
        add_repository(admin, jorv, repo)
        assert "First" in by_name(admin)
        # Published after every sync so far: only a tick can bring it, with no request.
        repo.put("second_1", "Second", {"b.txt": b"2"})
        repo.publish()

        def unpacked():
            return [l for l in jorv.log_lines("Decompressing ") if "/second_1.tar.gz" in l]
        assert wait_for(unpacked, timeout=150), jorv.log()[-3000:]
        assert re.search("sched-recipes-" + UUID, unpacked()[0]), unpacked()
        assert wait_for(lambda: "Second" in by_name(admin))
        assert jorv.log_lines("Cron job: every 1m")
    finally:
        repo.stop()


def test_new_template_from_the_prototype(jorv, tmp_path):
    admin = wait_admin(jorv)
    users = os.path.join(jorv.home, "recipes", "user")
    body = {"recipe_name": "Mine", "version": "2", "description": "mine", "category": "c", "hide": True}
    # No repository has brought the prototype yet.
    r = admin.post("/api/recipes/templates", json=body)
    assert (r.status_code, r.json()["code"], r.json()["message"]) == (500, 10113165, "Prototype Recipe Template not found.")

    repo = Repository(tmp_path)
    repo.start()
    try:
        repo.put("proto_1", "Prototype Recipe Template", {"ansible/site.yml": b"- hosts: all\n"})
        repo.publish()
        add_repository(admin, jorv, repo)
    finally:
        repo.stop()
    assert by_name(admin) == {}  # the prototype itself is never listed

    for bad, status, code in [("{not json", 400, 10113163), ({"recipe_name": ""}, 400, 10113167),
                              ({"recipe_name": "a/b"}, 400, 10113167), ({"recipe_name": "a\\b"}, 400, 10113167),
                              ({"recipe_name": ".."}, 400, 10113167)]:
        r = admin.post("/api/recipes/templates", **({"data": bad} if isinstance(bad, str) else {"json": bad}))
        assert (r.status_code, r.json()["code"]) == (status, code), (bad, r.text)

    r = admin.post("/api/recipes/templates", json=body)
    assert r.status_code == 200, r.text
    t = r.json()
    prefix = t["recipe_prefix"]
    assert (t["name"], t["version"], t["description"], t["created_by"], t["is_reserved"], t["hide"], t["repo_name"]) == \
        ("Mine", "2", "mine", "admin", False, True, "") and prefix.startswith("Mine_")
    assert prefix + "/ansible/site.yml" in tree_paths(t["recipe_template_files"][0])
    # The resources file is the prototype's, under the new prefix.
    with open(os.path.join(users, prefix, "metadata", prefix + ".json")) as f:
        assert json.load(f) == RESOURCES
    r = admin.post("/api/recipes/templates", json=body)
    assert (r.status_code, r.json()["code"]) == (409, 10113164)

    # A refused logo leaves no row of any kind and no folder, and the name is free again at once.
    tables = ("recipe_templates", "recipe_template_files", "recipe_template_permissions", "recipe_template_images")

    def counts():
        return [jorv.db.sql("SELECT COUNT(*) FROM " + t, database="jorv2")[0][0] for t in tables]
    before = counts()
    svg = base64.b64encode(b'<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>').decode()
    r = admin.post("/api/recipes/templates", json={"recipe_name": "Logo", "image": "data:image/svg+xml;base64," + svg})
    assert r.status_code == 422, r.text
    assert counts() == before
    assert not [d for d in os.listdir(users) if d.startswith("Logo_")]
    assert admin.post("/api/recipes/templates", json={"recipe_name": "Logo"}).status_code == 200

    # Another role clones the prototype too, but cannot hide what it makes.
    role = make_role(admin, "dev")
    uid, pw = make_user(jorv, admin, "bob")
    assign(admin, role, uid)
    r = login(jorv, "bob", pw).post("/api/recipes/templates", json=dict(body, recipe_name="Bobs"))
    assert r.status_code == 200, r.text
    assert (r.json()["created_by"], r.json()["hide"]) == ("dev", False)
