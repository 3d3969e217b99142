"""Links planted in a template folder behind the server's back (as a playbook run in a
container that mounts the folder could plant them) never let a file route reach outside the
template: nothing outside is read, written, renamed, created or deleted; links that stay inside
are served."""

import base64
import hashlib
import json
import os

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from templates_helpers import ARCHIVE_BASE, FILE_BASE, template_archive, tus_upload

pytestmark = pytest.mark.jorv_config(dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST"))

PNG = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0" + b"\0" * 40


def snapshot(root):
    """Every entry below root with its kind and content digest."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            if os.path.islink(p):
                out[p] = "link:" + os.readlink(p)
            elif os.path.isdir(p):
                out[p] = "dir"
            else:
                out[p] = hashlib.md5(open(p, "rb").read()).hexdigest()
    return out


def nodes(tree, prefix=""):
    """{path: node} of a served file tree."""
    out = {}
    for n in tree:
        p = prefix + n["name"]
        out[p] = n
        out.update(nodes(n["files"], p + "/"))
    return out


def test_links_planted_in_a_template_never_lead_a_file_route_outside(jorv, tmp_path):
    admin = wait_admin(jorv)
    outside = tmp_path / "outside"
    (outside / "d").mkdir(parents=True)
    (outside / "secret.txt").write_text("SECRET\n")
    (outside / "d" / "f.txt").write_text("OUTSIDE FILE\n")
    (outside / "meta").mkdir()
    (outside / "res.json").write_text(json.dumps({"infrastructure": {"cluster_name": "OUTSIDE"}}))

    data = template_archive("app", {"ansible/site.yml": b"- hosts: all\n", "ansible/sub/f.txt": b"inside\n"})
    _, r = tus_upload(admin, ARCHIVE_BASE, data, {"name": "app.tar.gz", "recipe_name": "Links"})
    assert r.status_code == 204, r.text
    t = next(t for t in admin.get("/api/recipes/templates").json() if t["name"] == "Links")
    tid, prefix = t["id"], t["recipe_prefix"]
    folder = os.path.join(jorv.home, "recipes", "user", prefix)
    (outside / "meta" / (prefix + ".json")).write_text("{}")
    png = "data:image/png;base64," + base64.b64encode(PNG).decode()
    assert admin.post("/api/recipes/templates/%d/image" % tid, json={"image": png, "size": 1}).status_code == 200

    # Planted the way a playbook would: links made directly in the folder on disk.
    ansible = os.path.join(folder, "ansible")
    os.symlink(str(outside / "secret.txt"), os.path.join(ansible, "abs"))
    os.symlink(os.path.relpath(str(outside / "secret.txt"), ansible), os.path.join(ansible, "climb"))
    os.symlink("site.yml", os.path.join(ansible, "inlink"))
    os.symlink("../metadata", os.path.join(ansible, "indir"))
    rows = nodes(admin.put("/api/recipes/templates/%d/files/sync" % tid).json()["recipe_template_files"])
    # A folder the rows know, swapped for a link to a folder outside after the rescan.
    sub = os.path.join(ansible, "sub")
    os.unlink(os.path.join(sub, "f.txt"))
    os.rmdir(sub)
    os.symlink(str(outside / "d"), sub)
    # The resources file and the logo become links out.
    meta = os.path.join(folder, "metadata")
    os.unlink(os.path.join(meta, prefix + ".json"))
    os.symlink(str(outside / "res.json"), os.path.join(meta, prefix + ".json"))
    os.unlink(os.path.join(meta, prefix + ".png"))
    os.symlink(str(outside / "secret.txt"), os.path.join(meta, prefix + ".png"))
    before = snapshot(str(outside))

    def row(name):
        return rows[prefix + "/ansible/" + name]["id"]

    base = "/api/recipes/templates/%d" % tid
    files = base + "/files/%d"
    cases = [
        # (what, method, path, body, status, code)
        ("read abs", "GET", files % row("abs"), None, 404, 10113202),
        ("read climbing", "GET", files % row("climb"), None, 404, 10113202),
        ("read through a folder link", "GET", files % row("sub/f.txt"), None, 404, 10113202),
        ("content abs", "PATCH", files % row("abs") + "/content", {"content": "x"}, 500, 10113274),
        ("content climbing", "PATCH", files % row("climb") + "/content", {"content": "x"}, 500, 10113274),
        ("content through a folder link", "PATCH", files % row("sub/f.txt") + "/content", {"content": "x"}, 500, 10113274),
        ("edit abs", "PUT", files % row("abs"), {"content": "x", "filename": "abs"}, 500, 10113214),
        ("rename through a folder link", "PATCH", files % row("sub/f.txt") + "/name", {"filename": "g.txt"}, 500, 10113270),
        ("delete through a folder link", "DELETE", files % row("sub/f.txt"), None, 404, 10113205),
        ("create file through a folder link", "POST", base + "/files",
         {"filename": "new.txt", "is_dir": False, "parent_folder_id": row("sub")}, 500, 10113210),
        ("create folder through a folder link", "POST", base + "/files",
         {"filename": "newdir", "is_dir": True, "parent_folder_id": row("sub")}, 500, 10113215),
        ("resources read", "GET", base + "/resources", None, 500, 10113106),
        ("resources validate", "GET", base + "/resources_validate", None, 500, 10113106),
        ("resources edit", "PUT", base + "/resources", {"infrastructure": {}, "configuration": {}}, 500, 10113112),
        ("logo write", "POST", base + "/image", {"image": png, "size": 1}, 500, 10129117),
    ]
    for what, method, path, body, status, code in cases:
        r = admin.request(method, path, json=body)
        assert (r.status_code, r.json().get("code")) == (status, code), (what, r.status_code, r.text)
        assert "SECRET" not in r.text and "OUTSIDE" not in r.text, what
    # The served record shows no logo rather than the file the link names.
    assert admin.get(base).json()["recipe_template_image"]["image"] == ""

    # A file upload into the swapped folder lands nowhere.
    _, r = tus_upload(admin, FILE_BASE, b"up\n", {"recipe_template_id": tid, "parent_folder_id": row("sub"),
                                                  "name": "up.txt"})
    assert r.status_code == 500 and "Could not move file." in r.text, r.text
    assert snapshot(str(outside)) == before

    # A clone renames the copy's resources file through the copy only: with the metadata folder
    # a link out, the file outside keeps its name.
    os.unlink(os.path.join(meta, prefix + ".png"))
    os.unlink(os.path.join(meta, prefix + ".json"))
    os.rmdir(meta)
    os.symlink(str(outside / "meta"), meta)
    before = snapshot(str(outside))
    r = admin.post(base + "/clone", json={"recipe_name": "Links copy"})
    assert r.status_code == 500, r.text
    assert snapshot(str(outside)) == before

    # Links that stay inside are served and written through.
    assert admin.get(files % row("inlink")).json()["content"] == "- hosts: all\n"
    assert admin.patch(files % row("inlink") + "/content", json={"content": "changed\n"}).status_code == 204
    assert open(os.path.join(ansible, "site.yml")).read() == "changed\n"
    assert admin.get(files % row("indir")).status_code == 404  # a folder's link is no file to read

    # Deleting a link removes the link, never what it names.
    assert admin.delete(files % row("sub")).status_code == 204
    assert admin.delete(files % row("abs")).status_code == 204
    assert not os.path.lexists(sub) and not os.path.lexists(os.path.join(ansible, "abs"))
    assert snapshot(str(outside)) == before


def test_a_clone_copies_no_link_that_leads_out(jorv):
    admin = wait_admin(jorv)
    data = template_archive("app", {"ansible/site.yml": b"- hosts: all\n"})
    _, r = tus_upload(admin, ARCHIVE_BASE, data, {"name": "app.tar.gz", "recipe_name": "Source"})
    assert r.status_code == 204, r.text
    t = next(t for t in admin.get("/api/recipes/templates").json() if t["name"] == "Source")
    user = os.path.join(jorv.home, "recipes", "user")
    ansible = os.path.join(user, t["recipe_prefix"], "ansible")
    os.symlink("site.yml", os.path.join(ansible, "inlink"))
    for planted in (os.path.join(jorv.home, ".ssh"), "../../../../.ssh"):
        os.symlink(planted, os.path.join(ansible, "keys"))
        before = sorted(os.listdir(user))
        r = admin.post("/api/recipes/templates/%d/clone" % t["id"], json={"recipe_name": "Copy"})
        assert r.status_code == 500, (planted, r.status_code, r.text)
        assert sorted(os.listdir(user)) == before, planted
        os.unlink(os.path.join(ansible, "keys"))
    # Without the link out, the clone is made and keeps the link that stays inside.
    r = admin.post("/api/recipes/templates/%d/clone" % t["id"], json={"recipe_name": "Copy"})
    assert r.status_code == 200, r.text
    c = next(t for t in admin.get("/api/recipes/templates").json() if t["name"] == "Copy")
    assert os.readlink(os.path.join(user, c["recipe_prefix"], "ansible", "inlink")) == "site.yml"
