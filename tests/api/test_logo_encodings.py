"""SVG logos in encodings other than UTF-8 on both roads that store one (a template's logo, a
white label's logo): each is refused, and every SVG either road takes, opened by Chromium from a
loopback server, runs no script."""

import base64
import functools
import http.server
import os
import shutil
import subprocess
import threading

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from templates_helpers import ARCHIVE_BASE, template_archive, tus_upload

pytestmark = pytest.mark.jorv_config(dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST"))

# The script of each document sets a mark on its root; Chromium's DOM shows it once run.
MARK = '<script>document.documentElement.setAttribute("data-ran", "yes")</script>'


def svg(inner, enc=None):
    head = '<?xml version="1.0" encoding="%s"?>' % enc if enc else ""
    return head + '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">%s</svg>' % inner


# Read as UTF-8 the script is inside one comment; decoded as ISO-2022-JP the escape goes and the
# comment ends before it.
ISO2022 = svg("<!-- --\x1b(B>" + MARK + "<!-- -->", "ISO-2022-JP").encode("ascii")
TITLE = "<title>\u30ed\u30b4 \u65e5\u672c</title>"

HOSTILE = [
    ("ISO-2022-JP hiding a script", ISO2022),
    ("ISO-2022-JP escapes, nothing declared", svg("<title>\x1b$B$3$s\x1b(B</title>").encode("ascii")),
    ("UTF-16 LE with its mark", b"\xff\xfe" + svg(TITLE, "UTF-16").encode("utf-16-le")),
    ("UTF-16 BE with its mark", b"\xfe\xff" + svg(TITLE).encode("utf-16-be")),
    ("UTF-32 with its mark", svg(TITLE).encode("utf-32")),
    ("Shift_JIS", svg(TITLE, "Shift_JIS").encode("shift_jis")),
    ("EUC-JP", svg(TITLE, "EUC-JP").encode("euc_jp")),
    ("windows-1252 declared", svg("<title>caf\u00e9</title>", "windows-1252").encode("cp1252")),
    ("windows-1252 declared, ASCII text", svg("<title>x</title>", "windows-1252").encode("ascii")),
    ("overlong <", svg("<title>\x00</title>").encode().replace(b"\x00", b"\xc0\xbcscript\xc0\xbe")),
    ("surrogate", svg("<title>\x00</title>").encode().replace(b"\x00", b"\xed\xa0\x80")),
    ("beyond U+10FFFF", svg("<title>\x00</title>").encode().replace(b"\x00", b"\xf4\x90\x80\x80")),
    ("ESC in a comment", svg("<!-- \x1b -->").encode()),
]
DRAWINGS = [
    ("UTF-8, nothing declared", svg(TITLE).encode()),
    ("UTF-8 declared", svg(TITLE, "utf-8").encode()),
    ("UTF-8 with its mark", b"\xef\xbb\xbf" + svg(TITLE, "UTF-8").encode()),
    ("gradient", svg('<linearGradient id="g"/><rect fill="url(#g)"/><use xlink:href="#g"/>').encode()),
]


def data_url(b):
    return "data:image/svg+xml;base64," + base64.b64encode(b).decode()


def bytes_of(url):
    return base64.b64decode(url.split(",", 1)[1])


class Chromium:
    """Opens SVG documents in headless Chromium, each served from a loopback server of its own
    as image/svg+xml with no charset, and tells whether the document's script ran."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.count = 0

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def script_ran(self, document):
        exe = shutil.which("chromium") or "/usr/bin/chromium"
        if not os.path.exists(exe):
            pytest.fail("chromium is needed (./dev deps installs it)")
        self.count += 1
        name = "logo%d.svg" % self.count
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(document)
        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + os.path.join(self.folder, "profile%d" % self.count),
                "--dump-dom", "http://127.0.0.1:%d/%s" % (self.server.server_address[1], name)]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        out = subprocess.run(args, capture_output=True, text=True, timeout=120)
        assert "<svg" in out.stdout, out.stderr[-2000:]
        return 'data-ran="yes"' in out.stdout


@pytest.fixture
def chromium(tmp_path):
    c = Chromium(str(tmp_path / "served"))
    yield c
    c.close()


def test_svg_logos_are_utf8_only_and_run_no_script(jorv, chromium):
    admin = wait_admin(jorv)
    archive = template_archive("app", {"ansible/site.yml": b"- hosts: all\n"})
    _, r = tus_upload(admin, ARCHIVE_BASE, archive, {"name": "app.tar.gz", "recipe_name": "App"})
    assert r.status_code == 204, r.text
    [tid] = [t["id"] for t in admin.get("/api/recipes/templates").json() if t["name"] == "App"]

    # The harness sees a script that runs: the attack, opened as it is, sets its mark.
    assert chromium.script_ran(ISO2022)

    answers, taken = [], {}
    for n, (what, document) in enumerate(HOSTILE + DRAWINGS):
        url = data_url(document)
        white = admin.post("/api/white_label_logos", json={"name": "l%d" % n, "image": url, "encoding": ""})
        logo = admin.post("/api/recipes/templates/%d/image" % tid, json={"image": url})
        answers.append((what, white.status_code, logo.status_code))
        if white.status_code == 200:
            stored = admin.get("/api/white_label_logos/l%d" % n).json()["image"]
            taken[("white label", what)] = bytes_of(stored)
        if logo.status_code == 200:
            stored = admin.get("/api/recipes/templates/%d" % tid).json()["recipe_template_image"]["image"]
            taken[("template", what)] = bytes_of(stored)
        else:
            assert logo.json()["message"] == "Image provided is invalid", (what, logo.text)

    # Every SVG that was stored, on either road, as a browser opens it.
    ran = [key for key, document in taken.items() if chromium.script_ran(document)]
    assert ran == [], ran
    assert answers == [(what, 400, 422) for what, _ in HOSTILE] + [(what, 200, 200) for what, _ in DRAWINGS]
    assert sorted(taken) == sorted((road, what) for what, _ in DRAWINGS for road in ("white label", "template"))
