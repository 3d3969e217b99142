"""kill -9 of the server at each step of a repository sync's writes (the list kept, a new
template's row, its archive downloaded, unpacked, moved into place), then a restart: the
template is whole or gone with nothing left behind (no download folder, no half-unpacked folder,
no rows of a template that is not there), and the next sync brings it in whole."""

import os

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from templates_helpers import Repository, wait_for

CONFIG = dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST")
pytestmark = pytest.mark.jorv_config(CONFIG)
SYNCED = "Recipes Templates Updated."
ORPHANS = ["SELECT COUNT(*) FROM %s WHERE template_id NOT IN (SELECT id FROM recipe_templates)" % t
           for t in ("recipe_template_files", "recipe_template_permissions", "recipe_template_images")]

# (point, whether the template was there before, what the restart finds: "old" is the template
# whole with its earlier files, "gone" is no trace of it)
CASES = [
    ("templates.repo_sync.listed", False, "gone"),
    ("templates.repo_sync.row", False, "gone"),
    ("templates.repo_sync.downloaded", False, "gone"),
    ("templates.repo_sync.unpacked", False, "gone"),
    ("templates.repo_sync.moved", False, "gone"),
    ("templates.repo_sync.downloaded", True, "old"),
    ("templates.repo_sync.unpacked", True, "old"),
    ("templates.repo_sync.moved", True, "gone"),
]


def template(admin, name):
    return next((t for t in admin.get("/api/recipes/templates").json() if t["name"] == name), None)


def file_paths(admin, tid):
    rec = admin.get("/api/recipes/templates/%d" % tid).json()

    def walk(node, prefix=""):
        out = [prefix + node["name"]]
        for c in node["files"]:
            out += walk(c, prefix + node["name"] + "/")
        return out
    return sorted(p for root in rec["recipe_template_files"] for p in walk(root))


def check_whole(jorv, admin, name, prefix, content):
    t = template(admin, name)
    assert t and t["recipe_prefix"] == prefix, (name, t)
    assert file_paths(admin, t["id"]) == [prefix, prefix + "/a.txt", prefix + "/metadata",
                                          prefix + "/metadata/" + prefix + ".json"]
    rec = admin.get("/api/recipes/templates/%d" % t["id"]).json()
    assert rec["recipe_template_permissions"]["read"]
    with open(os.path.join(jorv.home, "recipes", "r1", prefix, "a.txt"), "rb") as f:
        assert f.read() == content


def check_nothing_left(jorv, live_prefixes):
    downloads = os.path.join(jorv.home, "Downloads", ".repo-sync")
    assert not os.path.exists(downloads) or os.listdir(downloads) == [], os.listdir(downloads)
    assert sorted(os.listdir(os.path.join(jorv.home, "recipes", "r1"))) == sorted(live_prefixes + ["recipes.json"])
    assert [int(jorv.db.sql(q, database="jorv2")[0][0]) for q in ORPHANS] == [0, 0, 0]


def test_a_killed_sync_leaves_whole_or_nothing(jorv, tmp_path):
    admin = wait_admin(jorv)
    repo = Repository(tmp_path)
    repo.start()
    try:
        repo.put("base_1", "Base", {"a.txt": b"base"})
        repo.publish()
        before = len(jorv.log_lines(SYNCED))
        assert admin.post("/api/recipes/repositories", json={"name": "r1", "url": repo.url}).status_code == 200
        assert wait_for(lambda: len(jorv.log_lines(SYNCED)) > before), jorv.log()[-3000:]
        live = ["base_1"]
        for i, (point, existed, outcome) in enumerate(CASES):
            name, prefix = "T%d" % i, "t%d_1" % i
            if existed:
                repo.put(prefix, name, {"a.txt": b"old"})
                repo.publish()
                before = len(jorv.log_lines(SYNCED))
                assert admin.put("/api/recipes/templates/update").status_code == 202
                assert wait_for(lambda: len(jorv.log_lines(SYNCED)) > before)
                check_whole(jorv, admin, name, prefix, b"old")
            repo.put(prefix, name, {"a.txt": b"new"})
            repo.publish()

            # The start-up sync reaches the point and the process dies there.
            jorv.stop()
            jorv.extra_env["JORV_CRASH_POINT"] = point
            jorv.start(wait=False)
            assert jorv.proc.wait(timeout=60) == -9, (point, jorv.log()[-3000:])
            assert "crash point reached" in jorv.log(), point

            # Restarted with the repository out of reach, so that what the start-up left is seen.
            repo.stop()
            del jorv.extra_env["JORV_CRASH_POINT"]
            jorv.start()
            admin = wait_admin(jorv)
            assert wait_for(lambda: jorv.log_lines("Download failed: " + repo.url)), jorv.log()[-3000:]
            if outcome == "old":
                check_whole(jorv, admin, name, prefix, b"old")
                check_nothing_left(jorv, live + [prefix])
            else:
                assert template(admin, name) is None, (point, existed)
                check_nothing_left(jorv, live)
            check_whole(jorv, admin, "Base", "base_1", b"base")

            # The next sync repairs it.
            repo.start()
            before = len(jorv.log_lines(SYNCED))
            assert admin.put("/api/recipes/templates/update").status_code == 202
            assert wait_for(lambda: len(jorv.log_lines(SYNCED)) > before), jorv.log()[-3000:]
            check_whole(jorv, admin, name, prefix, b"new")
            live.append(prefix)
            check_nothing_left(jorv, live)
    finally:
        repo.stop()
