"""Template archives whose headers change names or link targets (pax global and extended
headers, GNU long name and long link records, old-style tar links): each upload is refused, or
unpacked exactly as its check read it, and no link in the template folder leads out of it."""

import gzip
import io
import json
import os
import tarfile
import time

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from templates_helpers import ARCHIVE_BASE, RESOURCES, tus_upload

pytestmark = pytest.mark.jorv_config(dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST"))

LONG = "d" * 120  # beyond the 100 bytes of a tar header's name field


def base_members(top):
    return [(top, "d", None, None), (top + "/metadata", "d", None, None),
            (top + "/metadata/" + top + ".json", "f", json.dumps(RESOURCES).encode(), None),
            (top + "/ansible", "d", None, None), (top + "/ansible/inv", "d", None, None),
            (top + "/ansible/inv/hosts", "f", b"# hosts\n", None)]


def tar_gz(members, fmt=tarfile.PAX_FORMAT, global_headers=None):
    """members: (name, kind, payload, pax headers of the member); kind "f", "d", "l" or "h"."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=fmt, pax_headers=global_headers or {}) as t:
        for name, kind, payload, pax in members:
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            info.pax_headers = dict(pax or {})
            if kind == "f":
                info.size, info.mode = len(payload), 0o644
                t.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE}[kind]
            info.mode = 0o755
            info.linkname = payload or ""
            t.addfile(info)
    return buf.getvalue()


def v7_tar_gz(members):
    """The old tar layout: no ustar magic, type "2" a symbolic link and "1" a hard link."""
    out = b""
    for name, kind, payload, _ in members:
        data = payload if kind == "f" else b""
        flag = {"f": b"0", "d": b"5", "l": b"2", "h": b"1"}[kind]
        if kind == "d" and not name.endswith("/"):
            name += "/"
        h = bytearray(512)
        h[0:len(name)] = name.encode()
        h[100:108] = b"%07o\0" % (0o755 if kind == "d" else 0o644)
        h[108:116] = b"%07o\0" % 0
        h[116:124] = b"%07o\0" % 0
        h[124:136] = b"%011o\0" % len(data)
        h[136:148] = b"%011o\0" % int(time.time())
        h[156:157] = flag
        if kind in "lh":
            h[157:157 + len(payload)] = payload.encode()
        h[148:156] = b" " * 8
        h[148:156] = b"%06o\0 " % sum(h)
        out += bytes(h) + data + b"\0" * (-len(data) % 512)
    return gzip.compress(out + b"\0" * 1024)


def cases(ssh):
    top = "app"
    b = base_members(top)
    a = top + "/ansible/"
    return [
        # (name, archive, expected links/files below the template folder, or None: refused)
        ("pax global linkpath", tar_gz(b + [(a + "inventory", "l", "inv", None)], global_headers={"linkpath": ssh}),
         {"ansible/inventory": ("l", "inv")}),
        ("pax global path", tar_gz(b + [(a + "site.yml", "f", b"- hosts: all\n", None)],
                                   global_headers={"path": ssh + "/planted"}),
         {"ansible/site.yml": ("f", b"- hosts: all\n"), "ansible/inv/hosts": ("f", b"# hosts\n")}),
        ("pax linkpath out", tar_gz(b + [(a + "inventory", "l", "inv", {"linkpath": ssh})]), None),
        ("pax path climbs", tar_gz(b + [(a + "ok", "f", b"x", {"path": top + "/../../planted"})]), None),
        ("pax path renames", tar_gz(b + [(a + "ok", "f", b"x", {"path": a + "renamed"})]),
         {"ansible/renamed": ("f", b"x"), "ansible/ok": None}),
        ("GNU long name", tar_gz(b + [(a + LONG, "d", None, None), (a + LONG + "/f.txt", "f", b"long\n", None)],
                                 fmt=tarfile.GNU_FORMAT),
         {"ansible/" + LONG + "/f.txt": ("f", b"long\n")}),
        ("GNU long name climbs", tar_gz(b + [(a + LONG + "/../../../../planted", "f", b"x", None)],
                                        fmt=tarfile.GNU_FORMAT), None),
        ("GNU long link", tar_gz(b + [(a + LONG, "d", None, None), (a + LONG + "/f.txt", "f", b"long\n", None),
                                      (a + "long", "l", LONG + "/f.txt", None)], fmt=tarfile.GNU_FORMAT),
         {"ansible/long": ("l", LONG + "/f.txt")}),
        ("GNU long link out", tar_gz(b + [(a + "inventory", "l", "/" * 100 + ssh, None)], fmt=tarfile.GNU_FORMAT),
         None),
        ("old-style link", v7_tar_gz(b + [(a + "inventory", "l", "inv", None)]), {"ansible/inventory": ("l", "inv")}),
        ("old-style link out", v7_tar_gz(b + [(a + "inventory", "l", ssh, None)]), None),
        ("old-style hard link", v7_tar_gz(b + [(a + "pw", "h", top + "/ansible/inv/hosts", None)]), None),
    ]


def links_leading_out(folder):
    """Every link below folder whose target is absolute, climbs, or resolves outside."""
    real = os.path.realpath(folder)
    out = []
    for d, dirs, files in os.walk(folder):
        for n in dirs + files:
            p = os.path.join(d, n)
            if not os.path.islink(p):
                continue
            t = os.readlink(p)
            resolved = os.path.realpath(p)
            if t.startswith("/") or ".." in t.split("/") or not (resolved == real or resolved.startswith(real + "/")):
                out.append((p, t))
    return out


def test_archive_headers_never_change_what_the_check_read(jorv):
    admin = wait_admin(jorv)
    ssh = os.path.join(jorv.home, ".ssh")
    keys = sorted(os.listdir(ssh))
    user = os.path.join(jorv.home, "recipes", "user")
    wrong = []
    for i, (what, data, want) in enumerate(cases(ssh)):
        name = "Headers %d" % i
        _, r = tus_upload(admin, ARCHIVE_BASE, data, {"name": "app.tar.gz", "recipe_name": name})
        t = next((t for t in admin.get("/api/recipes/templates").json() if t["name"] == name), None)
        if want is None:
            if r.status_code != 500 or "Could not extract recipe files." not in r.text or t is not None:
                wrong.append((what, "not refused", r.status_code, r.text))
        elif r.status_code != 204 or t is None:
            wrong.append((what, "refused", r.status_code, r.text))
        else:
            folder = os.path.join(user, t["recipe_prefix"])
            for link in links_leading_out(folder):
                wrong.append((what, "link out", link))
            for rel, kind in want.items():
                p = os.path.join(folder, rel)
                if kind is None:
                    got = os.path.lexists(p) and "present"
                elif kind[0] == "l":
                    got = os.path.islink(p) and os.readlink(p)
                else:
                    got = not os.path.islink(p) and os.path.isfile(p) and open(p, "rb").read()
                if got != (kind[1] if kind else False):
                    wrong.append((what, rel, got))
        if sorted(os.listdir(ssh)) != keys:
            wrong.append((what, "key folder changed"))
    assert wrong == [], "\n".join(map(repr, wrong))
    # No unpack folder or stray member is left beside the templates.
    assert all(n.startswith("Headers ") for n in os.listdir(user)), os.listdir(user)
    assert not os.path.lexists(os.path.join(jorv.home, "recipes", "planted"))
