"""The repository sync against hostile and slow repositories: a small HTTP server of the test's own
on loopback that serves endless or oversized files, an index full of links, and answers that
trickle a byte at a time. The sync fetches only the files its list names, each within its bound,
gives up on a peer that stops sending, stops when its repository is disabled or the server
stops, and never queues a second sync of one repository behind a running one."""

import hashlib
import http.server
import json
import os
import signal
import threading
import time

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from mariadb import free_port
from templates_helpers import template_archive, wait_for

CONFIG = dict(ACCOUNTS_CONFIG, recipe_url="http://127.0.0.1:9/LATEST")
pytestmark = pytest.mark.jorv_config(CONFIG)
SYNCED = "Recipes Templates Updated."


class HostileRepo:
    """A repository at /LATEST whose files are set per path: bytes, a generator of chunks (an
    endless answer), or ("trickle", data, seconds per byte). It records every path asked for and
    the bytes each answer sent before the client went away."""

    def __init__(self):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/LATEST" % self.port
        self.files = {}
        self.asked = []
        self.sent = {}
        self.open_answers = 0
        repo = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *a):
                pass

            def do_GET(self):
                path = self.path
                repo.asked.append(path)
                body = repo.files.get(path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                if isinstance(body, bytes):
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                repo.open_answers += 1
                try:
                    if isinstance(body, bytes):
                        chunks = [body]
                    elif isinstance(body, tuple):
                        _, data, pause = body
                        chunks = (data[i:i + 1] for i in range(len(data)))
                    else:
                        chunks = body()
                    for c in chunks:
                        self.wfile.write(c)
                        self.wfile.flush()
                        repo.sent[path] = repo.sent.get(path, 0) + len(c)
                        if isinstance(body, tuple):
                            time.sleep(pause)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                finally:
                    repo.open_answers -= 1

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def put_template(self, prefix, files, hash_text=None):
        data = template_archive(prefix, files)
        self.files["/LATEST/%s.tar.gz" % prefix] = data
        self.files["/LATEST/%s.hash" % prefix] = (hashlib.md5(data).hexdigest() + "\n" if hash_text is None
                                                  else hash_text).encode()

    def put_list(self, entries):
        self.files["/LATEST/recipes.json"] = json.dumps({"recipes": entries}).encode()

    def asked_since(self, n):
        return self.asked[n:]


def entry(name, prefix):
    return {"name": name, "recipe_prefix": prefix, "version": "1", "description": "d", "category": "c"}


def names(admin):
    return {t["name"] for t in admin.get("/api/recipes/templates").json()}


def add(admin, jorv, repo, name="r1"):
    before = len(jorv.log_lines(SYNCED))
    r = admin.post("/api/recipes/repositories", json={"name": name, "url": repo.url})
    assert r.status_code == 200, r.text
    assert wait_for(lambda: len(jorv.log_lines(SYNCED)) > before), jorv.log()[-3000:]
    return next(x["id"] for x in admin.get("/api/recipes/repositories").json() if x["name"] == name)


def sync_and_wait(admin, jorv, needle):
    """Asks for a sync and waits for one more log line holding `needle`; returns those lines."""
    before = len(jorv.log_lines(needle))
    assert admin.put("/api/recipes/templates/update").status_code == 202
    assert wait_for(lambda: len(jorv.log_lines(needle)) > before, timeout=30), jorv.log()[-3000:]
    return jorv.log_lines(needle)[before:]


def endless(piece):
    def chunks():
        while True:
            yield piece
    return chunks


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])


@pytest.mark.jorv_config(dict(CONFIG, recipe_repo_list_max_entries=50, max_recipe_template_upload_size_mb=1))
def test_bounded_list_and_archives_and_only_listed_files(jorv):
    admin = wait_admin(jorv)
    with HostileRepo() as repo:
        repo.files["/LATEST/"] = ("".join('<a href="junk%d.bin">x</a>' % i for i in range(200))).encode()
        for i in range(200):
            repo.files["/LATEST/junk%d.bin" % i] = b"j" * 100000
        repo.put_template("keep_1", {"a.txt": b"a"})
        # Many entries that are refused log a few lines and one summary, not a line each.
        repo.put_list([entry("Keep", "keep_1")] + [entry("Bad%d" % i, "../b%d" % i) for i in range(40)])
        add(admin, jorv, repo)
        assert names(admin) == {"Keep"}
        # Only the list and the named template's checksum and archive were fetched.
        assert sorted(repo.asked) == ["/LATEST/keep_1.hash", "/LATEST/keep_1.tar.gz", "/LATEST/recipes.json"]
        assert len(jorv.log_lines("has an unusable prefix")) < 40
        summary = jorv.log_lines("Recipe template list of repository r1:")
        assert len(summary) == 1 and "41 entries, 1 created, 1 unpacked, 0 unchanged, 40 skipped" in summary[0], summary
        assert "more lines about entries not logged" in summary[0]

        # An unchanged checksum costs the list and the checksum only.
        n = len(repo.asked)
        sync_and_wait(admin, jorv, SYNCED)
        assert sorted(repo.asked_since(n)) == ["/LATEST/keep_1.hash", "/LATEST/recipes.json"]

        # Each refusal leaves the library as it was; an endless answer is cut at its bound.
        rss_before = rss_kb(jorv.proc.pid)
        cases = [
            ("endless list", endless(b'{"name": "x", "recipe_prefix": "y"}, ' * 1000), "larger than 4194304 bytes"),
            ("too many entries", json.dumps({"recipes": [entry("E%d" % i, "e%d" % i) for i in range(51)]}).encode(),
             "more than 50 entries"),
            ("not a list", b'{"recipes": {}}', "is not a list of templates"),
        ]
        for case, body, needle in cases:
            repo.sent.clear()
            repo.files["/LATEST/recipes.json"] = body
            sync_and_wait(admin, jorv, needle)
            assert names(admin) == {"Keep"}, case
            assert repo.sent.get("/LATEST/recipes.json", 0) < 32 << 20, (case, repo.sent)
        assert rss_kb(jorv.proc.pid) - rss_before < 200000, (rss_before, rss_kb(jorv.proc.pid))

        # An archive beyond the upload bound is cut there, and its template is not made.
        repo.files["/LATEST/big_1.tar.gz"] = endless(b"\0" * 65536)
        repo.files["/LATEST/big_1.hash"] = b"0" * 32
        repo.put_list([entry("Keep", "keep_1"), entry("Big", "big_1")])
        repo.sent.clear()
        sync_and_wait(admin, jorv, "big_1.tar.gz: larger than 1048576 bytes")
        assert wait_for(lambda: len(jorv.log_lines("Recipe template list of repository r1:")) == 3)
        assert names(admin) == {"Keep"}
        assert repo.sent["/LATEST/big_1.tar.gz"] < 32 << 20
        assert not os.path.exists(os.path.join(jorv.home, "recipes", "r1", "big_1"))
        assert os.listdir(os.path.join(jorv.home, "Downloads", ".repo-sync")) == []
        assert "/LATEST/" not in repo.asked


@pytest.mark.jorv_config(dict(CONFIG, recipe_repo_read_timeout_secs=2, recipe_repo_sync_timeout_secs=6))
def test_slow_repository_is_given_up(jorv):
    admin = wait_admin(jorv)
    with HostileRepo() as repo:
        repo.put_template("keep_1", {"a.txt": b"a"})
        repo.put_list([entry("Keep", "keep_1")])
        add(admin, jorv, repo)
        listed = repo.files["/LATEST/recipes.json"]
        cases = [
            # A byte every 5 s: given up after the read time-out.
            ("trickle", ("trickle", listed, 5.0), "less than a byte a second for 2 s"),
            # Fast enough for the read time-out, never done: the sync's own time ends it.
            ("endless drip", ("trickle", b" " * 100000, 0.1), "the sync's time is up"),
            # The list comes in time, the archive trickles past the sync's time.
            ("slow archive", None, "keep_1.tar.gz: the sync's time is up"),
        ]
        for case, body, needle in cases:
            if body is None:
                repo.files["/LATEST/recipes.json"] = listed
                data = template_archive("keep_1", {"a.txt": b"changed"})
                repo.files["/LATEST/keep_1.hash"] = hashlib.md5(data).hexdigest().encode()
                repo.files["/LATEST/keep_1.tar.gz"] = ("trickle", data, 0.2)
            else:
                repo.files["/LATEST/recipes.json"] = body
            sync_and_wait(admin, jorv, needle)
            assert names(admin) == {"Keep"}, case
        assert wait_for(lambda: repo.open_answers == 0, timeout=10)


def test_disable_and_stop_during_a_trickling_sync(jorv):
    admin = wait_admin(jorv)
    with HostileRepo() as repo:
        repo.put_template("keep_1", {"a.txt": b"a"})
        repo.put_list([entry("Keep", "keep_1")])
        rid = add(admin, jorv, repo)
        assert names(admin) == {"Keep"}
        repo.files["/LATEST/recipes.json"] = ("trickle", repo.files["/LATEST/recipes.json"], 5.0)
        n = len(repo.asked)
        assert admin.put("/api/recipes/templates/update").status_code == 202
        assert wait_for(lambda: repo.open_answers == 1)
        # Further requests while it runs queue no job: they make it run once more at most.
        for _ in range(5):
            assert admin.put("/api/recipes/templates/update").status_code == 202
        assert wait_for(lambda: len(jorv.log_lines("is running: it runs again when it ends")) == 5)

        # Disabling answers at once, stops the sync and takes its templates out when it ends.
        t0 = time.time()
        r = admin.put("/api/recipes/repositories/%d/disable" % rid, timeout=10)
        assert r.status_code == 200 and time.time() - t0 < 5, (r.status_code, time.time() - t0)
        assert next(x for x in admin.get("/api/recipes/repositories").json() if x["id"] == rid)["status"] == "disabled"
        assert wait_for(lambda: repo.open_answers == 0 and "Keep" not in names(admin), timeout=10)
        assert jorv.log_lines("/LATEST/recipes.json: stopped")
        assert repo.asked_since(n) == ["/LATEST/recipes.json"]  # the asked-for reruns were dropped

        # SIGTERM ends the server within seconds while a sync trickles.
        assert admin.put("/api/recipes/repositories/%d/enable" % rid).status_code == 200
        assert wait_for(lambda: repo.open_answers == 1)
        t0 = time.time()
        jorv.proc.send_signal(signal.SIGTERM)
        jorv.proc.wait(timeout=30)
        assert time.time() - t0 < 10, time.time() - t0
        assert jorv.proc.returncode == 0, jorv.log()[-3000:]


def test_a_tick_skips_a_repository_whose_sync_runs(jorv_factory):
    with HostileRepo() as repo:
        repo.put_template("keep_1", {"a.txt": b"a"})
        repo.put_list([entry("Keep", "keep_1")])
        repo.files["/LATEST/recipes.json"] = ("trickle", repo.files["/LATEST/recipes.json"], 5.0)
        # At start-up the default repository's first sync (from its enabling) still trickles when
        # the scheduler's start-up run comes: that run skips it and queues nothing.
        srv = jorv_factory(config=dict(CONFIG, recipe_url=repo.url))
        assert srv.wait_log("orvella is still running: this tick skips it", timeout=30)
        assert repo.asked == ["/LATEST/recipes.json"] and repo.open_answers == 1
        srv.stop()


def test_prefixes_with_control_characters_are_skipped(jorv):
    """An entry whose prefix holds a control character is skipped before anything is fetched for
    it: a NUL would cut its URL to another file's, a line break would split the request line.
    The other entries sync as before."""
    admin = wait_admin(jorv)
    with HostileRepo() as repo:
        repo.put_template("web", {"a.txt": b"x"})
        # What a URL cut at the control character asks for answers with a usable checksum.
        repo.files["/LATEST/web"] = repo.files["/LATEST/web.hash"]
        bad = ["web\x00", "web\x00/../web", "web\nx", "web\rx", "web\tx", "web\x1bx", "web\x7f"]
        repo.put_list([entry("Good", "web")] + [entry("Bad%d" % i, p) for i, p in enumerate(bad)])
        add(admin, jorv, repo)
        assert names(admin) == {"Good"}
        assert jorv.db.sql("SELECT COUNT(*) FROM recipe_templates WHERE name LIKE 'Bad%'", database="jorv2") == [["0"]]
        assert set(repo.asked) == {"/LATEST/recipes.json", "/LATEST/web.hash", "/LATEST/web.tar.gz"}, repo.asked
        assert len(jorv.log_lines("has an unusable prefix")) == len(bad), jorv.log()[-3000:]
