"""Database backups through the server: a real mysqldump of the test's MariaDB into the
archive with its hash, copies to the S3 simulator, the newest `db_total_backups` kept on the
disk and in the bucket exactly the copies of the archives the disk keeps (the bucket never
listed; a delete that a crash or the provider cut short done by the next run; a copy that ends
after its archive was pruned deleted too), the list and the restore command, a
failing copy as an alert; the dump's credentials in a private file only, the secret in no log;
the scheduled backup; a failed dump leaves nothing and is an alert; a kill -9 at each step of a
backup leaves it whole, gone, or an alert after the restart."""

import base64
import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from aws import AwsSim  # noqa: E402
from aws_env import boto_client  # noqa: E402
from jorv import key_pair_dir  # noqa: E402
from storage_env import error  # noqa: E402

PREFIX = "jorv2-db-"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def encrypt(secret):
    """The stored form of a provider's secret: base64 of RSA PKCS#1 v1.5 under the server's key."""
    pub = os.path.join(key_pair_dir(), "id_rsa_jorv.pub.pem")
    out = subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt",
                          "rsa_padding_mode:pkcs1"], input=secret.encode(), capture_output=True, check=True)
    return base64.b64encode(out.stdout).decode()


class Env:
    def __init__(self, jorv_factory, mariadb, tmp_path, keep, period=100000, crash=None):
        self.db = mariadb
        self.aws = AwsSim().start()
        self.aws.configure(page_size=1)  # every listing comes one key a page
        self.aws.create_bucket("jorv-db", "eu-west-1")
        self.folder = tmp_path / "backups"
        self.folder.mkdir()
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        cfg = dict(ACCOUNTS_CONFIG, db_backup_folder=str(self.folder), db_total_backups=keep,
                   db_backup_period_minutes=period, scripts_path="/opt/jorv/scripts", clusters_sync_period_seconds=3600)
        env = {"AWS_ENDPOINT_URL": self.aws.url, "TMPDIR": str(self.tmp)}
        if crash:
            env["JORV_CRASH_POINT"] = crash
        self.srv = jorv_factory(config=cfg, env=env)
        self.admin = wait_admin(self.srv)

    def provider(self, name, bucket, secret=None):
        details = json.dumps({"access_key_id": self.aws.access_key,
                              "secret_access_key": encrypt(secret or self.aws.secret_key), "bucket": bucket})
        out = self.db.sql("INSERT INTO providers (created_at, updated_at, mode, type, state, region, name, details) "
                          "VALUES (NOW(), NOW(), 'DB_STORAGE', 'S3', 'ready', 'eu-west-1', '%s', '%s'); "
                          "SELECT LAST_INSERT_ID();" % (name, details.replace("'", "''")), database="jorv2")
        return int(out[-1][0])

    def keys(self):
        return sorted(self.aws.state()["s3"]["jorv-db"]["objects"])

    def archives(self):
        return sorted(p for p in os.listdir(self.folder) if p.endswith(".tar.gz"))

    def wait(self, cond, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if cond():
                return
            time.sleep(0.05)
        raise AssertionError("%s: keys %s, archives %s\n%s" % (what, self.keys(), self.archives(), self.srv.log()[-3000:]))

    def alerts(self):
        return self.db.sql("SELECT sub_type, title, object_id, description FROM alerts ORDER BY id", database="jorv2")

    def backup_that_dies(self):
        """A backup requested of a server that its crash point kills."""
        try:
            self.admin.post("/api/db_backups")
        except Exception:
            pass  # the server died before it answered
        self.srv.proc.wait(timeout=60)
        assert "crash point reached" in self.srv.log()

    def restart(self):
        """The server started again, without its crash point."""
        self.srv.extra_env.pop("JORV_CRASH_POINT")
        self.srv.start()
        self.admin = wait_admin(self.srv)

    def close(self):
        self.aws.stop()


@pytest.fixture
def env(jorv_factory, mariadb, tmp_path):
    e = Env(jorv_factory, mariadb, tmp_path, keep=3)
    yield e
    e.close()


def test_backups_end_to_end(env):
    env.provider("p1", "jorv-db")
    assert env.admin.get("/api/db_backups").json() == []
    made = []
    for n in range(1, 6):
        r = env.admin.post("/api/db_backups")
        assert r.status_code == 200 and r.content == b"", r.text
        # Two backups in one second get two names.
        new = [a for a in env.archives() if a not in made]
        assert len(new) == 1, env.archives()
        made.append(new[0])
        env.wait(lambda: len(env.keys()) == min(n, 3) and any(k.endswith("/" + made[-1]) for k in env.keys())
                 and len(env.archives()) == min(n, 3), "backup %d" % n)
    newest = sorted(made, key=lambda a: int(a[len(PREFIX):-len(".tar.gz")]))[-3:]
    assert env.archives() == sorted(newest)
    keys = env.keys()
    assert [k.rsplit("/", 1)[1] for k in keys] == sorted(newest)
    folder, mac, _ = keys[0].rsplit("/", 2)
    assert folder == "/metadata/jorv_db_backups" and len(mac.split("_")) == 6, keys[0]
    # Pruning deleted the pruned archives' copies by name.
    assert env.aws.calls(service="s3", action="ListObjectsV2") == []

    # The archive: the dump, compressed, with its SHA-1 as sha1sum prints it.
    name = newest[-1][:-len(".tar.gz")]
    with tarfile.open(env.folder / newest[-1]) as t:
        assert sorted(t.getnames()) == sorted([".", "./%s.sql.gz" % name, "./%s.sql.gz.hash" % name])
        dump = t.extractfile("./%s.sql.gz" % name).read()
        digest = t.extractfile("./%s.sql.gz.hash" % name).read().decode()
    assert digest == hashlib.sha1(dump).hexdigest()
    sql = gzip.decompress(dump).decode()
    assert "CREATE DATABASE" in sql and "`jorv2`" in sql and "CREATE TABLE `users`" in sql
    stored = env.aws.state()["s3"]["jorv-db"]["objects"][keys[-1]]
    assert stored["sha256"] == hashlib.sha256((env.folder / newest[-1]).read_bytes()).hexdigest()
    # Nothing of the dump's credentials is left, and the secret never reaches the log.
    assert os.listdir(env.tmp) == []
    assert sorted(os.listdir(env.folder)) == sorted(newest)  # no working folder either
    assert env.aws.secret_key not in env.srv.log()

    listed = [b["name"] for b in env.admin.get("/api/db_backups").json()]
    assert listed == sorted(newest)
    r = env.admin.put("/api/db_backups/" + newest[0])
    assert r.status_code == 202, r.text
    assert r.json() == {"usage": "Please run the following command to restore a JORV DB backup after terminating JORV: "
                                 "/opt/jorv/scripts/restore_dbs.sh %s/%s %s/" % (env.folder, newest[0], env.folder)}
    for bad in (newest[0][:-len(".tar.gz")], made[0]):
        r = env.admin.put("/api/db_backups/" + bad)
        assert (r.status_code, error(r)) == (404, (10102102, "Could not restore from DB backup.Error: Could not find "
                                                             "backup %s to restore" % bad, []))


def test_the_scheduler_makes_a_backup_every_period(jorv_factory, mariadb, tmp_path):
    e = Env(jorv_factory, mariadb, tmp_path, keep=3, period=1)
    try:
        e.provider("p1", "jorv-db")
        # None at start-up; the first tick makes one and copies it, with no request.
        assert e.archives() == []
        e.wait(lambda: e.keys() and e.archives() and e.srv.log_lines("Uploaded "), "the scheduled backup", timeout=150)
        archive = e.archives()[0]
        assert any(k.endswith("/" + archive) for k in e.keys()), e.keys()
        uploaded = [l for l in e.srv.log_lines("Uploaded ") if archive in l]
        assert uploaded and re.search(r"sched-backup-" + UUID, uploaded[0]), uploaded
        assert e.srv.log_lines("Cron job DB backup (every 1m)")
    finally:
        e.close()


def test_a_failed_copy_is_an_alert_and_the_others_go_on(env):
    good = env.provider("good", "jorv-db")
    bad = env.provider("bad", "no-such-bucket")
    r = env.admin.post("/api/db_backups")
    assert r.status_code == 200, r.text
    env.wait(lambda: len(env.keys()) == 1, "copy to the good provider")
    rows = []
    for _ in range(200):
        rows = env.db.sql("SELECT object_type, sub_type, level, title, object_id, description FROM alerts",
                          database="jorv2")
        if rows:
            break
        time.sleep(0.05)
    archive = env.archives()[0]
    assert rows == [["DB Backup", "DB storage Provider", "Failure", "Failed to copy DB Backup to DB storage Provider",
                     str(bad), "Failed to copy %s to DB storage Provider: bad(%d)." % (archive, bad)]]
    assert good != bad


def test_a_copy_whose_upload_answer_never_ends_fails_at_the_cap(env):
    p = env.provider("p1", "jorv-db")
    env.aws.misbehave("PutObject", "endless")
    assert env.admin.post("/api/db_backups").status_code == 200
    alerts = "SELECT object_id FROM alerts WHERE title = 'Failed to copy DB Backup to DB storage Provider'"
    env.wait(lambda: env.db.sql(alerts, database="jorv2") == [[str(p)]], "the failed copy's alert")
    assert len(env.aws.calls(service="s3", action="PutObject")) == 1  # not asked for again
    assert "the answer is longer than 16777216 bytes" in env.srv.log()


def test_a_failing_dump_answers_500_leaves_nothing_and_is_an_alert(jorv_factory, mariadb, tmp_path):
    stand_in = tmp_path / "bin"
    stand_in.mkdir()
    dump = stand_in / "mysqldump"
    # The first argument names the option file; it must be private to the server's account. Part
    # of a dump is written before the failure.
    dump.write_text("#!/bin/sh\nf=\"${1#--defaults-extra-file=}\"\nstat -c %%a \"$f\" > '%s'\n"
                    "stat -c %%a \"$(dirname \"$f\")\" >> '%s'\necho 'CREATE TABLE half'\n"
                    "echo 'Access denied' >&2\nexit 2\n" % (tmp_path / "modes", tmp_path / "modes"))
    dump.chmod(0o755)
    folder = tmp_path / "backups"
    folder.mkdir()
    srv = jorv_factory(config=dict(ACCOUNTS_CONFIG, db_backup_folder=str(folder), db_backup_period_minutes=100000,
                                   clusters_sync_period_seconds=3600),
                       env={"PATH": "%s:%s" % (stand_in, os.environ["PATH"])})
    admin = wait_admin(srv)
    r = admin.post("/api/db_backups")
    assert r.status_code == 500
    code, message, _ = error(r)
    assert code == 10102101 and message.startswith("Could not create DB backup. Err: mysqldump: exit status 2"), message
    assert "Access denied" in message
    assert (tmp_path / "modes").read_text().split() == ["600", "700"]
    # Neither the working folder nor the part of the dump stays, so nothing is listed or pruned.
    assert os.listdir(folder) == []
    assert admin.get("/api/db_backups").json() == []
    rows = mariadb.sql("SELECT object_type, sub_type, level, title, description FROM alerts", database="jorv2")
    assert len(rows) == 1 and rows[0][:4] == ["DB Backup", "DB Backup", "Failure", "Failed to create DB Backup"], rows
    assert re.fullmatch(r"Failed to create %s\d+\.tar\.gz: mysqldump: exit status 2.*Access denied.*" % PREFIX,
                        rows[0][4], re.S), rows[0][4]


def whole(path):
    """The archive holds the dump and its hash, and the hash is the dump's."""
    with tarfile.open(path) as t:
        names = sorted(n for n in t.getnames() if n != ".")
        dump = t.extractfile(names[0]).read()
        digest = t.extractfile(names[1]).read().decode()
    return names[0].endswith(".sql.gz") and names[1].endswith(".sql.gz.hash") and \
        digest == hashlib.sha1(dump).hexdigest() and b"CREATE TABLE" in gzip.decompress(dump)


# A kill -9 at each step of a backup, then a start without the point: the backup is whole, or
# gone with nothing left, or its failed copy is an alert; the list and the pruning see finished
# archives only.
CRASHES = [
    # point, backups made before the one that dies, outcome
    ("backups.dump.written", 0, "gone"),
    ("backups.archive.written", 0, "gone"),
    ("backups.archive.named", 0, "whole"),
    ("backups.copy.started", 0, "copy failed"),
    ("backups.prune.removed", 1, "whole"),
]


@pytest.mark.parametrize("point,before,outcome", CRASHES, ids=[c[0] for c in CRASHES])
def test_a_crash_at_each_step_of_a_backup(jorv_factory, mariadb, tmp_path, point, before, outcome):
    e = Env(jorv_factory, mariadb, tmp_path, keep=1, crash=point)
    copies = outcome == "copy failed"
    try:
        pid = e.provider("p1", "jorv-db") if copies else 0
        for _ in range(before):
            assert e.admin.post("/api/db_backups").status_code == 200
        e.backup_that_dies()
        e.restart()

        def settled():
            # Nor does the dump's option file outlive the crash.
            return not [p for p in os.listdir(e.folder) if p.startswith(".")] and os.listdir(e.tmp) == [] and \
                not [p for p in os.listdir(e.folder) if os.path.isdir(e.folder / p)]
        e.wait(settled, "the start-up repair")
        archives = e.archives()
        assert sorted(os.listdir(e.folder)) == archives
        assert [b["name"] for b in e.admin.get("/api/db_backups").json()] == archives
        assert all(whole(e.folder / a) for a in archives), archives
        if outcome == "gone":
            assert archives == [] and e.alerts() == []
        elif outcome == "copy failed":
            assert len(archives) == 1 and e.keys() == []
            e.wait(lambda: e.alerts(), "the alert of the copy cut short")
            assert e.alerts() == [["DB storage Provider", "Failed to copy DB Backup to DB storage Provider", str(pid),
                                   "Failed to copy %s to DB storage Provider: p1(%d)." % (archives[0], pid)]]
        else:
            assert len(archives) >= 1 and e.alerts() == []
        # The next backup is made and pruned as usual.
        assert e.admin.post("/api/db_backups").status_code == 200
        e.wait(lambda: len(e.archives()) == 1 and (not copies or (
            len(e.keys()) == 1 and e.keys()[0].endswith("/" + e.archives()[0]))), "the next backup")
    finally:
        e.close()


def stamp_of(archive):
    return int(archive[len(PREFIX):-len(".tar.gz")])


def test_a_new_backup_is_named_after_the_newest_archive(jorv_factory, mariadb, tmp_path):
    # An archive named later than the clock (the clock stepped back, or a server started again
    # within the second of its last backup): the new backup must still be the newest, or keeping
    # the newest would prune the backup just made.
    e = Env(jorv_factory, mariadb, tmp_path, keep=1)
    try:
        e.provider("p1", "jorv-db")
        assert e.admin.post("/api/db_backups").status_code == 200
        e.wait(lambda: len(e.keys()) == 1, "the first copy")
        ahead = "%s%d.tar.gz" % (PREFIX, int(time.time()) + 3600)
        os.rename(e.folder / e.archives()[0], e.folder / ahead)
        assert e.admin.post("/api/db_backups").status_code == 200
        e.wait(lambda: len(e.archives()) == 1 and e.archives()[0] != ahead and
               any(k.endswith("/" + e.archives()[0]) for k in e.keys()), "the new backup kept")
        assert stamp_of(e.archives()[0]) == stamp_of(ahead) + 1
        assert not e.srv.log_lines("Failed to upload backup ")
    finally:
        e.close()


def test_pruning_deletes_the_copies_of_the_pruned_archives_only(env):
    env.provider("p1", "jorv-db")
    assert env.admin.post("/api/db_backups").status_code == 200
    env.wait(lambda: len(env.keys()) == 1, "the first copy")
    first = env.archives()[0]
    folder = env.keys()[0][:-len(first)]
    # Two older archives with their copies, and two copies whose archives left the disk another
    # way (moved by an operator), newer than those two.
    s3 = boto_client(env.aws, "s3", "eu-west-1")
    for t in (100, 200, 300, 400):
        s3.put_object(Bucket="jorv-db", Key="%s%s%d.tar.gz" % (folder, PREFIX, t), Body=b"old")
    for t in (100, 200):
        (env.folder / ("%s%d.tar.gz" % (PREFIX, t))).write_bytes(b"old")

    assert env.admin.post("/api/db_backups").status_code == 200
    new = [a for a in env.archives() if stamp_of(a) > stamp_of(first)]
    want = sorted(folder + a for a in ["%s%d.tar.gz" % (PREFIX, t) for t in (200, 300, 400)] + [first] + new)
    env.wait(lambda: env.keys() == want, "the copies of the kept archives and the moved ones")
    assert env.archives() == sorted(["%s200.tar.gz" % PREFIX, first] + new)
    deleted = [c["params"]["key"] for c in env.aws.calls(service="s3", action="DeleteObject")]
    assert deleted == ["%s%s100.tar.gz" % (folder, PREFIX)]
    assert env.aws.calls(service="s3", action="ListObjectsV2") == []


def test_a_copy_still_uploading_when_its_archive_is_pruned_goes_too(jorv_factory, mariadb, tmp_path):
    e = Env(jorv_factory, mariadb, tmp_path, keep=1)
    try:
        e.provider("p1", "jorv-db")
        e.aws.add_fault("PutObject", code=None, hold=True)  # the first copy waits
        assert e.admin.post("/api/db_backups").status_code == 200
        first = e.archives()[0]
        e.wait(lambda: e.aws.counts.get(("s3", "PutObject")) == 1, "the first upload held")
        assert e.admin.post("/api/db_backups").status_code == 200
        e.wait(lambda: first not in e.archives() and len(e.keys()) == 1, "the second backup, the first pruned")
        second = e.archives()[0]
        e.aws.release()
        e.wait(lambda: len(e.aws.calls(service="s3", action="DeleteObject")) == 2 and len(e.keys()) == 1,
               "the late copy deleted")
        assert e.keys()[0].endswith("/" + second)
    finally:
        e.close()


@pytest.mark.parametrize("cut", ["crash", "refused delete"])
def test_a_delete_left_owed_is_finished_by_the_next_run(jorv_factory, mariadb, tmp_path, cut):
    # A kill -9 between the archive's removal and its copy's, or a provider refusing the delete.
    e = Env(jorv_factory, mariadb, tmp_path, keep=1, crash="backups.prune.removed" if cut == "crash" else None)
    try:
        e.provider("p1", "jorv-db")
        assert e.admin.post("/api/db_backups").status_code == 200
        e.wait(lambda: len(e.keys()) == 1, "the first copy")
        first = e.keys()[0]
        if cut == "crash":
            e.backup_that_dies()
        else:
            e.aws.add_fault("DeleteObject", code="AccessDenied", status=403)
            assert e.admin.post("/api/db_backups").status_code == 200
            e.wait(lambda: e.srv.log_lines("Failed to delete backup "), "the refused delete")
        # The archive left the disk; its copy is still in the bucket.
        assert not [a for a in e.archives() if first.endswith("/" + a)] and first in e.keys()
        if cut == "crash":
            e.restart()
        assert e.admin.post("/api/db_backups").status_code == 200
        # Nothing is owed any more once the next run is over.
        e.wait(lambda: len(e.archives()) == 1 and e.keys() == [first.rsplit("/", 1)[0] + "/" + e.archives()[0]]
               and not [p for p in os.listdir(e.folder) if p.startswith(".")], "the next backup")
    finally:
        e.close()
