"""Helpers of the recipe template suites: archives built in memory, a raw tus client and a
repository folder served by python3's http.server.

    data = template_archive("app", {"ansible/site.yml": b"- hosts: all\\n"})
    loc, r = tus_upload(session, ARCHIVE_BASE, data, {"name": "app.tar.gz", "recipe_name": "App"})
    repo = Repository(tmp_path)               # writes recipes.json, <prefix>.tar.gz and .hash
    repo.put("web_1", "Web", files={...}); repo.publish(); repo.url
"""

import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "pylib"))
from mariadb import free_port  # noqa: E402

ARCHIVE_BASE = "/api/recipes/templates/upload/"
FILE_BASE = "/api/recipes/templates/files/upload/"

RESOURCES = {"infrastructure": {"networks": [], "resource_group": {"name": "rg"}},
             "configuration": {"recipe_type": "ansible", "instances": []}}


def tar_gz(members):
    """members: list of (name, kind, payload): kind "f" file bytes, "d" folder, "l" symlink
    target, "h" hard link target."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as t:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            if kind == "d":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif kind == "l":
                info.type = tarfile.SYMTYPE
                info.linkname = payload
                t.addfile(info)
            elif kind == "h":
                info.type = tarfile.LNKTYPE
                info.linkname = payload
                t.addfile(info)
            else:
                info.size = len(payload)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(payload))
    return buf.getvalue()


def template_archive(top, files=None, resources=None, extra=None):
    members = [(top, "d", None), (top + "/metadata", "d", None),
               (top + "/metadata/" + top + ".json", "f", json.dumps(resources or RESOURCES).encode())]
    for path, content in (files or {}).items():
        members.append((top + "/" + path, "f", content))
    return tar_gz(members + (extra or []))


def b64(v):
    return base64.b64encode(str(v).encode()).decode()


def tus_upload(s, base, data, metadata, chunk=None):
    """Creates an upload and sends its bytes; returns (the upload's path, last answer)."""
    meta = ",".join("%s %s" % (k, b64(v)) for k, v in metadata.items())
    r = s.post(base, headers={"Tus-Resumable": "1.0.0", "Upload-Length": str(len(data)), "Upload-Metadata": meta})
    if r.status_code != 201:
        return None, r
    loc = urllib.parse.urlsplit(r.headers["Location"]).path
    chunk = chunk or len(data) or 1
    offset = 0
    while True:
        part = data[offset:offset + chunk]
        r = s.request("PATCH", loc, data=part, headers={"Tus-Resumable": "1.0.0", "Upload-Offset": str(offset),
                                                          "Content-Type": "application/offset+octet-stream"})
        if r.status_code != 204:
            return loc, r
        offset += len(part)
        if offset >= len(data):
            return loc, r


class Repository:
    """A recipe template repository in a folder, served by python3 -m http.server on loopback."""

    def __init__(self, root):
        self.dir = os.path.join(str(root), "repo", "LATEST")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/LATEST" % self.port
        self.entries = []
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
                                      "--directory", os.path.dirname(self.dir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import socket
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("http.server did not start")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)

    def put(self, prefix, name, files=None, version="1", description="d", hash_text=None, archive=None):
        data = archive if archive is not None else template_archive(prefix, files)
        with open(os.path.join(self.dir, prefix + ".tar.gz"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.dir, prefix + ".hash"), "w") as f:
            f.write(hashlib.md5(data).hexdigest() + "\n" if hash_text is None else hash_text)
        self.entries = [e for e in self.entries if e["name"] != name]
        self.entries.append({"name": name, "recipe_prefix": prefix, "version": version, "description": description,
                             "category": "c"})

    def drop(self, name):
        self.entries = [e for e in self.entries if e["name"] != name]

    def publish(self):
        with open(os.path.join(self.dir, "recipes.json"), "w") as f:
            json.dump({"recipes": self.entries}, f)


def wait_for(cond, timeout=60):
    """Polls cond until it gives a true value; the last value otherwise."""
    deadline = time.time() + timeout
    while True:
        v = cond()
        if v or time.time() > deadline:
            return v
        time.sleep(0.2)
