"""kill -9 at every write step of the template roads (archive upload, single-file upload, clone,
delete), a restart, then the check: each road ends whole, or gone with nothing left behind (no
row, visible or not; no folder; the name free again). The start-up repair does the rest."""

import json
import os

import pytest
import requests

from accounts import ACCOUNTS_CONFIG, wait_admin
from templates_helpers import ARCHIVE_BASE, FILE_BASE, template_archive, tus_upload

CONFIG = dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST")
REPAIRED = "Recipe template folders checked after the restart."
# The last byte is stored and the upload's information says so; its finish has not begun.
COMPLETE = "tus.upload.complete"

# (road, crash point, outcome)
ROWS = [
    ("upload", COMPLETE, "gone"),
    ("upload", "templates.upload.unpacked", "gone"),
    ("upload", "templates.upload.moved", "gone"),
    ("upload", "templates.upload.row", "gone"),
    ("upload", "templates.upload.file_rows", "gone"),
    ("upload", "templates.upload.rights", "gone"),
    ("upload", "templates.upload.committed", "whole"),
    ("file", COMPLETE, "gone"),
    ("file", "templates.file.copied", "gone"),
    ("file", "templates.file.placed", "whole"),
    ("clone", "templates.clone.row", "gone"),
    ("clone", "templates.clone.copied", "gone"),
    ("clone", "templates.clone.file_rows", "gone"),
    ("clone", "templates.clone.committed", "whole"),
    ("delete", "templates.delete.set_aside", "whole"),
    ("delete", "templates.delete.rows", "gone"),
    ("delete", "templates.delete.removing@3", "gone"),
]


def archive(top="app"):
    return template_archive(top, {"ansible/site.yml": b"- hosts: all\n", "ansible/roles/r/main.yml": b"x\n",
                                  "files/a.txt": b"a\n"})


def upload(admin, name):
    return tus_upload(admin, ARCHIVE_BASE, archive(), {"name": "app.tar.gz", "recipe_name": name})


def by_name(admin, name):
    return next((t for t in admin.get("/api/recipes/templates").json() if t["name"] == name), None)


def tree(node, prefix=""):
    out = {prefix + node["name"]: node}
    for c in node["files"]:
        out.update(tree(c, prefix + node["name"] + "/"))
    return out


def test_a_crash_at_any_step_of_a_template_road_ends_whole_or_gone(jorv_factory, mariadb):
    srv = jorv_factory(config=CONFIG)
    users = os.path.join(srv.home, "recipes", "user")
    uploads = os.path.join(srv.home, "Downloads")
    admin = wait_admin(srv)
    # What the file, clone and delete roads work on.
    for name in ["Base"] + ["Doomed %d" % i for i in range(len(ROWS))]:
        assert upload(admin, name)[1].status_code == 204
    base = by_name(admin, "Base")

    def rows_named(name):
        return int(mariadb.sql("SELECT COUNT(*) FROM recipe_templates WHERE name = '%s'" % name, "jorv2")[0][0])

    def check_folders():
        """The user folder holds the folders of the templates that have rows, and nothing else."""
        prefixes = {r[0] for r in mariadb.sql("SELECT prefix FROM recipe_templates WHERE repository_id IS NULL",
                                              "jorv2")}
        assert set(os.listdir(users)) == prefixes
        assert [f for f in os.listdir(uploads) if os.path.isfile(os.path.join(uploads, f))] == []

    def check_tree(t):
        """The served tree is the folder on disk, one row per entry."""
        rec = admin.get("/api/recipes/templates/%d" % t["id"]).json()
        served = set(tree(rec["recipe_template_files"][0]))
        root = os.path.join(users, t["recipe_prefix"])
        on_disk = {t["recipe_prefix"]}
        for d, dirs, files in os.walk(root):
            for n in dirs + files:
                on_disk.add(os.path.relpath(os.path.join(d, n), users))
        assert served == on_disk
        n = mariadb.sql("SELECT COUNT(*) FROM recipe_template_files WHERE template_id = %d" % t["id"], "jorv2")
        assert int(n[0][0]) == len(on_disk)
        return rec

    for i, (road, point, outcome) in enumerate(ROWS):
        srv.extra_env["JORV_CRASH_POINT"] = point
        srv.restart()
        admin = wait_admin(srv)
        name = "%s %d" % (road, i)
        try:
            if road == "upload":
                upload(admin, name)
            elif road == "file":
                rec = admin.get("/api/recipes/templates/%d" % base["id"]).json()
                files = tree(rec["recipe_template_files"][0])[base["recipe_prefix"] + "/files"]
                tus_upload(admin, FILE_BASE, ("new %d\n" % i).encode(),
                           {"recipe_template_id": base["id"], "parent_folder_id": files["id"], "name": "a.txt"})
            elif road == "clone":
                admin.post("/api/recipes/templates/%d/clone" % base["id"], json={"recipe_name": name})
            else:
                name = "Doomed %d" % i
                admin.delete("/api/recipes/templates/%d" % by_name(admin, name)["id"])
        except requests.ConnectionError:
            pass
        srv.proc.wait(30)
        assert "crash point reached" in srv.log(), (point, srv.log()[-2000:])
        if point == COMPLETE:
            # The crash left the whole upload in the store, hidden from everyone until the
            # restart deals with it.
            infos = [f for f in os.listdir(uploads) if f.endswith(".info")]
            assert len(infos) == 1, (road, os.listdir(uploads))
            info = json.load(open(os.path.join(uploads, infos[0])))
            assert info["Offset"] == info["Size"] == os.path.getsize(os.path.join(uploads, info["ID"])), info
        del srv.extra_env["JORV_CRASH_POINT"]
        srv.start()
        srv.wait_log(REPAIRED, timeout=60)
        admin = wait_admin(srv)
        what = (road, point, outcome)

        check_folders()
        if point == COMPLETE:
            assert srv.log_lines("Removed upload " + info["ID"]), what
        if road == "file":
            content = open(os.path.join(users, base["recipe_prefix"], "files", "a.txt")).read()
            assert (content == "new %d\n" % i) == (outcome == "whole"), (what, content)
            check_tree(base)
            continue
        t = by_name(admin, name)
        if outcome == "gone":
            assert t is None and rows_named(name) == 0, what
            if road in ("upload", "clone"):
                # The name is free again: the road can be taken anew.
                if road == "upload":
                    assert upload(admin, name)[1].status_code == 204, what
                else:
                    assert admin.post("/api/recipes/templates/%d/clone" % base["id"],
                                      json={"recipe_name": name}).status_code == 200, what
                check_tree(by_name(admin, name))
        else:
            assert t is not None and rows_named(name) == 1, what
            rec = check_tree(t)
            assert rec["recipe_template_permissions"]["remove"], what
            # The super administrator can remove what the road left.
            assert admin.delete("/api/recipes/templates/%d" % t["id"]).status_code == 204, what
        check_folders()

    # A row that an older build left without rights (no role could see, remove or reuse it): after
    # a restart the super administrator sees it and removes it, and the name is free again.
    mariadb.sql("INSERT INTO recipe_templates (created_at, updated_at, name, description, version, category, prefix,"
                " is_reserved, created_by, is_hidden, hash) VALUES (NOW(), NOW(), 'Leftover', '', '', '',"
                " 'Leftover_1', 0, 'admin', 0, '')", "jorv2")
    os.makedirs(os.path.join(users, "Leftover_1", "metadata"))
    # An export's archive that a crash kept from being sent and removed goes too.
    open(os.path.join(users, base["recipe_prefix"] + ".tar.gz.0123abcd0123abcd-7"), "wb").write(b"x")
    srv.restart()
    srv.wait_log(REPAIRED, timeout=60)
    admin = wait_admin(srv)
    t = by_name(admin, "Leftover")
    assert t is not None
    assert admin.delete("/api/recipes/templates/%d" % t["id"]).status_code == 204
    assert upload(admin, "Leftover")[1].status_code == 204
    check_folders()
