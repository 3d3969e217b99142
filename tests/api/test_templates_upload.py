"""Recipe templates through the HTTP server: archive and single-file uploads over tus, hostile
archives, and the routes that work on an uploaded template (get, edit, hide, clone, export,
logo, rights, resources, files, delete)."""

import base64
import io
import json
import os
import subprocess
import tarfile

import pytest

from accounts import ACCOUNTS_CONFIG, make_role, wait_admin
from templates_helpers import ARCHIVE_BASE, FILE_BASE, tar_gz, template_archive, tus_upload

pytestmark = pytest.mark.jorv_config(dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST",
                                          max_recipe_template_upload_size_mb=1,
                                          max_recipe_template_unpacked_size_mb=2,
                                          max_recipe_template_archive_members=500))


def user_folder(jorv):
    return os.path.join(jorv.home, "recipes", "user")


def tmp_folder(jorv):
    return os.path.join(jorv.home, "Downloads")


def upload(admin, name, top=None, **meta):
    data = template_archive(top or name, {"ansible/site.yml": b"- hosts: all\n"})
    return tus_upload(admin, ARCHIVE_BASE, data, dict({"name": (top or name) + ".tar.gz", "recipe_name": name}, **meta))


def template_by_name(admin, name):
    return next((t for t in admin.get("/api/recipes/templates").json() if t["name"] == name), None)


def tree_paths(node, prefix=""):
    out = [prefix + node["name"]]
    for c in node["files"]:
        out += tree_paths(c, prefix + node["name"] + "/")
    return out


HOSTILE = [
    ("absolute member", [("app", "d", None), ("/tmp/jorv-evil-abs", "f", b"x")]),
    ("dot-dot member", [("app", "d", None), ("app/../../jorv-evil-up", "f", b"x")]),
    ("link out", [("app", "d", None), ("app/metadata", "d", None), ("app/metadata/app.json", "f", b"{}"),
                  ("app/up", "l", "../..")]),
    ("hard link", [("app", "d", None), ("app/metadata", "d", None), ("app/metadata/app.json", "f", b"{}"),
                   ("app/pw", "h", "/etc/passwd")]),
    ("bomb", [("app", "d", None), ("app/metadata", "d", None), ("app/metadata/app.json", "f", b"{}"),
              ("app/big", "f", b"\0" * (3 << 20))]),
    ("too many members", [("app", "d", None), ("app/metadata", "d", None), ("app/metadata/app.json", "f", b"{}")] +
     [("app/f%d" % i, "f", b"") for i in range(500)]),
]


def test_template_uploads_and_the_routes_on_them(jorv):
    admin = wait_admin(jorv)
    users = user_folder(jorv)

    # Refusals at creation: extension, empty and unusable names, and no data is sent.
    _, r = tus_upload(admin, ARCHIVE_BASE, b"x", {"name": "app.tgz", "recipe_name": "App"})
    assert r.status_code == 406 and "Unacceptable file type." in r.text
    _, r = tus_upload(admin, ARCHIVE_BASE, b"x", {"name": "app.tar.gz", "recipe_name": ""})
    assert r.status_code == 400 and "File name cannot be empty." in r.text
    _, r = tus_upload(admin, ARCHIVE_BASE, b"x", {"name": "app.tar.gz", "recipe_name": "a/b"})
    assert r.status_code == 400
    r = admin.post(ARCHIVE_BASE, headers={"Tus-Resumable": "1.0.0", "Upload-Length": str(2 << 20),
                                          "Upload-Metadata": "name YS50YXIuZ3o=,recipe_name QQ=="})
    assert r.status_code == 413

    # Hostile archives: refused on the last PATCH, nothing left anywhere.
    for what, members in HOSTILE:
        data = tar_gz(members)
        loc, r = tus_upload(admin, ARCHIVE_BASE, data, {"name": "app.tar.gz", "recipe_name": "Evil " + what})
        assert r.status_code == 500 and "Could not extract recipe files." in r.text, (what, r.status_code, r.text)
        assert template_by_name(admin, "Evil " + what) is None, what
        assert os.listdir(users) == [], (what, os.listdir(users))
        uid = loc.rstrip("/").split("/")[-1]
        assert not os.path.exists(os.path.join(tmp_folder(jorv), uid)), what
        assert not os.path.exists(os.path.join(tmp_folder(jorv), uid + ".info")), what
        assert admin.head(loc, headers={"Tus-Resumable": "1.0.0"}).status_code in (404, 410)
    assert not os.path.exists("/tmp/jorv-evil-abs")

    # A good archive becomes a template with its rows, rights and files; its upload files go.
    loc, r = upload(admin, "App", top="app", version="2", description="demo", hide="yes")
    assert r.status_code == 204, r.text
    assert admin.head(loc, headers={"Tus-Resumable": "1.0.0"}).status_code in (404, 410)
    uid = loc.rstrip("/").split("/")[-1]
    assert not [f for f in os.listdir(tmp_folder(jorv)) if f.startswith(uid)]
    t = template_by_name(admin, "App")
    assert t and t["created_by"] == "admin" and t["hide"] is False and t["version"] == "2"
    prefix = t["recipe_prefix"]
    assert prefix.startswith("App_") and os.path.isfile(os.path.join(users, prefix, "metadata", prefix + ".json"))
    full = admin.get("/api/recipes/templates/%d" % t["id"]).json()
    paths = tree_paths(full["recipe_template_files"][0])
    assert prefix + "/ansible/site.yml" in paths and prefix + "/metadata/" + prefix + ".json" in paths
    perms = full["recipe_template_permissions"]
    assert all(perms[k] for k in ("read", "write", "exec", "clone", "export", "hide_unhide", "remove"))
    _, r = upload(admin, "App", top="app")
    assert r.status_code == 409 and "Recipe name App already exists." in r.text

    # A role made afterwards sees no local template.
    make_role(admin, "viewer")
    assert admin.get("/api/recipes/templates/roles/viewer/permissions").json()[0]["recipe_template_permissions"]["read"] is False

    # Single-file upload into the ansible folder: the file lands and is listed once.
    ansible = next(c for c in full["recipe_template_files"][0]["files"] if c["name"] == "ansible")
    meta = {"recipe_template_id": t["id"], "parent_folder_id": ansible["id"], "name": "vars.yml"}
    _, r = tus_upload(admin, FILE_BASE, b"a: 1\n", meta)
    assert r.status_code == 204, r.text
    assert open(os.path.join(users, prefix, "ansible", "vars.yml")).read() == "a: 1\n"
    _, r = tus_upload(admin, FILE_BASE, b"a: 2\n", meta)
    assert r.status_code == 204
    full = admin.get("/api/recipes/templates/%d" % t["id"]).json()
    assert tree_paths(full["recipe_template_files"][0]).count(prefix + "/ansible/vars.yml") == 1
    for bad, code in [({"parent_folder_id": 0}, 404), ({"recipe_template_id": "x"}, 400), ({"name": "../x"}, 400)]:
        _, r = tus_upload(admin, FILE_BASE, b"z", dict(meta, **bad))
        assert r.status_code == code, (bad, r.text)
    assert not os.path.exists(os.path.join(users, "x"))

    # Files: create, duplicate, rename, content, delete; the root row stays.
    tid = t["id"]
    r = admin.post("/api/recipes/templates/%d/files" % tid, json={"filename": "new.yml", "is_dir": False,
                                                                  "parent_folder_id": ansible["id"]})
    assert r.status_code == 204, r.text
    r = admin.post("/api/recipes/templates/%d/files" % tid, json={"filename": "new.yml", "is_dir": False,
                                                                  "parent_folder_id": ansible["id"]})
    assert r.status_code == 404 and r.json()["code"] == 10113259
    for bad in ("..", ".", "a/b", ""):
        r = admin.post("/api/recipes/templates/%d/files" % tid, json={"filename": bad, "parent_folder_id": ansible["id"]})
        assert r.status_code == 400 and r.json()["code"] == 10113209, bad
    r = admin.post("/api/recipes/templates/%d/files" % tid, json={"filename": "top.yml", "parent_folder_id": None})
    assert r.status_code == 404 and r.json()["code"] == 10113206
    full = admin.get("/api/recipes/templates/%d" % tid).json()
    root = full["recipe_template_files"][0]
    ansible = next(c for c in root["files"] if c["name"] == "ansible")
    new = next(c for c in ansible["files"] if c["name"] == "new.yml")
    assert admin.patch("/api/recipes/templates/%d/files/%d/name" % (tid, new["id"]),
                       json={"filename": "new.yml"}).json()["code"] == 10113276
    assert admin.patch("/api/recipes/templates/%d/files/%d/name" % (tid, root["id"]),
                       json={"filename": "moved"}).json()["code"] == 10113269
    assert admin.patch("/api/recipes/templates/%d/files/%d/name" % (tid, new["id"]),
                       json={"filename": "renamed.yml"}).status_code == 204
    assert os.path.isfile(os.path.join(users, prefix, "ansible", "renamed.yml"))
    site = next(c for c in ansible["files"] if c["name"] == "site.yml")
    assert admin.patch("/api/recipes/templates/%d/files/%d/content" % (tid, site["id"]),
                       json={"content": "changed\n"}).status_code == 204
    assert admin.get("/api/recipes/templates/%d/files/%d" % (tid, site["id"])).json()["content"] == "changed\n"
    assert admin.delete("/api/recipes/templates/%d/files/%d" % (tid, root["id"])).status_code == 400
    assert os.path.isdir(os.path.join(users, prefix))
    r = admin.put("/api/recipes/templates/%d/files/sync" % tid)
    assert r.status_code == 200 and r.json()["recipe_template_files"][0]["id"] == root["id"]
    # Rows of unchanged paths keep their IDs across a rescan after a change behind the server's back.
    open(os.path.join(users, prefix, "extra.txt"), "w").write("x")
    again = admin.put("/api/recipes/templates/%d/files/sync" % tid).json()["recipe_template_files"][0]
    assert again["id"] == root["id"] and "extra.txt" in [c["name"] for c in again["files"]]
    assert next(c for c in again["files"] if c["name"] == "ansible")["id"] == ansible["id"]

    # The resources file: read, validate, edit with a broken rule, content update warnings.
    assert admin.get("/api/recipes/templates/%d/resources_validate" % tid).status_code == 200
    res = admin.get("/api/recipes/templates/%d/resources" % tid).json()
    res["infrastructure"]["networks"] = [{"name": "n", "cidr": "192.168.1.0/24", "start_ip": "192.168.2.10"}]
    r = admin.put("/api/recipes/templates/%d/resources" % tid, json=res)
    assert r.status_code == 422 and [e["code"] for e in r.json()["errors"]] == [10113134], r.text
    assert admin.get("/api/recipes/templates/%d/resources" % tid).json()["infrastructure"]["networks"][0]["start_ip"] == "192.168.2.10"
    meta_row = next(c for c in root["files"] if c["name"] == "metadata")["files"][0]
    r = admin.patch("/api/recipes/templates/%d/files/%d/content" % (tid, meta_row["id"]),
                    json={"content": json.dumps(res)})
    assert r.status_code == 200 and r.json()["message"].startswith(prefix + ".json has been successfully updated.")

    # Edit, hide, proposed name, clone, logo.
    r = admin.put("/api/recipes/templates/%d" % tid, json={"recipe_name": "App2", "version": "3", "hide": True})
    assert r.status_code == 200 and r.json()["name"] == "App2" and r.json()["hide"] is True
    assert admin.put("/api/recipes/templates/%d/unhide" % tid).status_code == 204
    assert admin.get("/api/recipes/templates/%d/clone/name" % tid).json() == {"name": "App2 (copy)"}
    png = base64.b64encode(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0" + b"\0" * 40).decode()
    r = admin.post("/api/recipes/templates/%d/image" % tid, json={"image": "data:image/png;base64," + png, "size": 7})
    assert r.status_code == 200 and r.json()["recipe_template_image"]["image"].startswith("data:image/png;base64,")
    svg = base64.b64encode(b'<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>').decode()
    r = admin.post("/api/recipes/templates/%d/image" % tid, json={"image": "data:image/svg+xml;base64," + svg})
    assert r.status_code == 422 and r.json()["message"] == "Image provided is invalid"
    r = admin.post("/api/recipes/templates/%d/clone" % tid, json={"recipe_name": "Copy"})
    assert r.status_code == 200, r.text
    clone = r.json()
    assert clone["recipe_template_image"]["image"].startswith("data:image/png")
    assert admin.post("/api/recipes/templates/%d/clone" % tid, json={"recipe_name": "Copy"}).status_code == 409
    assert admin.delete("/api/recipes/templates/%d/image" % tid).status_code == 204
    assert admin.get("/api/recipes/templates/%d" % tid).json()["recipe_template_image"]["image"] == ""

    # Export: a gzip tar with the prefix as its only top folder, and no archive left behind.
    r = admin.put("/api/recipes/templates/%d/export" % tid)
    assert r.status_code == 200
    assert r.headers["Content-Type"].split(";")[0] in ("application/gzip", "application/x-gzip")
    assert prefix + ".tar.gz" in r.headers["Content-Type"] + r.headers.get("Content-Disposition", "")
    with tarfile.open(fileobj=io.BytesIO(r.content), mode="r:gz") as tf:
        tops = {m.name.strip("/").split("/")[0] for m in tf.getmembers()}
    assert tops == {prefix}
    assert not [f for f in os.listdir(users) if ".tar.gz" in f]

    # Rights: the bulk edit answers 207 for unknown templates and applies the rest.
    r = admin.put("/api/recipes/templates/roles/viewer/permissions",
                  json=[{"template_id": 999999, "read": True}, {"template_id": tid, "read": True}])
    assert r.status_code == 207 and [e["code"] for e in r.json()["errors"]] == [10113230]
    assert admin.get("/api/recipes/templates/%d/roles/viewer/permissions" % tid).json()["recipe_template_permissions"]["read"]

    # Delete removes rows and folder.
    assert admin.delete("/api/recipes/templates/%d" % clone["id"]).status_code == 204
    assert admin.get("/api/recipes/templates/%d" % clone["id"]).status_code == 404
    assert not os.path.exists(os.path.join(users, clone["recipe_prefix"]))


def node_upload(jorv, token, base, data, metadata, tmp_path, chunk=None):
    path = os.path.join(str(tmp_path), "upload.bin")
    with open(path, "wb") as f:
        f.write(data)
    script = os.path.join(os.path.dirname(__file__), "tus_client.js")
    env = dict(os.environ, NODE_PATH=os.path.join(os.path.dirname(__file__), "..", "node_modules"))
    args = ["node", script, jorv.url(base), token, path, json.dumps(metadata)] + ([str(chunk)] if chunk else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_tus_js_client_uploads_an_archive_and_a_file(jorv, tmp_path):
    admin = wait_admin(jorv)
    # Random content keeps the archive from compressing below a few chunks.
    data = template_archive("web", {"ansible/site.yml": b"- hosts: all\n", "files/blob": os.urandom(40000)})
    res = node_upload(jorv, admin.token, ARCHIVE_BASE, data, {"name": "web.tar.gz", "recipe_name": "Web"},
                      tmp_path, chunk=16384)
    assert res["ok"], res
    t = template_by_name(admin, "Web")
    folder = os.path.join(user_folder(jorv), t["recipe_prefix"])
    with tarfile.open(fileobj=io.BytesIO(data)) as tf:
        assert open(os.path.join(folder, "files", "blob"), "rb").read() == tf.extractfile("web/files/blob").read()

    # A refusal of the last request reaches the client with the hook's status and text.
    res = node_upload(jorv, admin.token, ARCHIVE_BASE, data, {"name": "web.tar.gz", "recipe_name": "Web"}, tmp_path)
    assert not res["ok"] and res["status"] == 409 and "Recipe name Web already exists." in res["body"], res

    rec = admin.get("/api/recipes/templates/%d" % t["id"]).json()
    files = next(c for c in rec["recipe_template_files"][0]["files"] if c["name"] == "files")
    res = node_upload(jorv, admin.token, FILE_BASE, b"hello\n",
                      {"recipe_template_id": str(t["id"]), "parent_folder_id": str(files["id"]), "name": "hello.txt"},
                      tmp_path)
    assert res["ok"], res
    assert open(os.path.join(folder, "files", "hello.txt")).read() == "hello\n"


def test_uploads_finished_at_once_never_share_an_unpack_folder(jorv):
    """Two uploads of one name finished together: one template with exactly its own files, the
    other refused as a taken name; two of different names: two templates, each its own files."""
    import threading
    import urllib.parse

    admin = wait_admin(jorv)

    def start(name, tag, n=400):
        files = {"ansible/%s-%04d.yml" % (tag, i): b"x\n" for i in range(n)}
        data = template_archive("app", files)
        meta = ",".join("%s %s" % (k, base64.b64encode(v.encode()).decode())
                        for k, v in {"name": "app.tar.gz", "recipe_name": name}.items())
        r = admin.post(ARCHIVE_BASE, headers={"Tus-Resumable": "1.0.0", "Upload-Length": str(len(data)),
                                              "Upload-Metadata": meta})
        assert r.status_code == 201, r.text
        loc = urllib.parse.urlsplit(r.headers["Location"]).path
        r = admin.patch(loc, data=data[:-1], headers={"Tus-Resumable": "1.0.0", "Upload-Offset": "0",
                                                      "Content-Type": "application/offset+octet-stream"})
        assert r.status_code == 204, r.text
        return loc, data, set(files)

    def finish_together(uploads):
        answers = [None] * len(uploads)
        go = threading.Barrier(len(uploads))

        def last(i, loc, data):
            go.wait()
            answers[i] = admin.patch(loc, data=data[-1:], headers={
                "Tus-Resumable": "1.0.0", "Upload-Offset": str(len(data) - 1),
                "Content-Type": "application/offset+octet-stream"})
        threads = [threading.Thread(target=last, args=(i, loc, data)) for i, (loc, data, _) in enumerate(uploads)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return answers

    def own_files(name):
        t = template_by_name(admin, name)
        folder = os.path.join(user_folder(jorv), t["recipe_prefix"], "ansible")
        return {"ansible/" + f for f in os.listdir(folder)}

    for round_ in range(3):
        name = "Race %d" % round_
        a, b = start(name, "a"), start(name, "b")
        answers = finish_together([a, b])
        codes = sorted(r.status_code for r in answers)
        assert codes == [204, 409], [(r.status_code, r.text) for r in answers]
        loser = next(r for r in answers if r.status_code == 409)
        assert "Recipe name %s already exists." % name in loser.text
        winner = a if answers[0].status_code == 204 else b
        assert own_files(name) == winner[2]

    a, b = start("Apart A", "a"), start("Apart B", "b")
    assert [r.status_code for r in finish_together([a, b])] == [204, 204]
    assert own_files("Apart A") == a[2] and own_files("Apart B") == b[2]
    # Only the templates' own folders are left in the user folder.
    prefixes = {t["recipe_prefix"] for t in admin.get("/api/recipes/templates").json()}
    assert set(os.listdir(user_folder(jorv))) == prefixes
