"""A read that fails (here: a table locked by another client, with a lock wait time-out of 2 s)
is answered with 500 and the database's error on every cluster, group, instance and schedule
route: never as an empty list or a missing record."""

import subprocess

import pytest

from storage_env import StorageEnv

CASES = [
    ("/api/clusters", "clusters"),
    ("/api/clusters/{cid}", "clusters"),
    ("/api/clusters/{cid}/resource_groups", "resource_groups"),
    ("/api/clusters/{cid}/nodes", "nodes"),
    ("/api/instances", "clusters"),
    ("/api/instances", "instances"),
    ("/api/scheduled_snapshots", "scheduled_snapshots"),
    ("/api/resource_groups/{rg}", "resource_groups"),
]


@pytest.fixture
def env(jorv_factory, mariadb):
    [[before]] = mariadb.sql("SELECT @@GLOBAL.lock_wait_timeout")
    # The server's connections take the global value when they open, so it is set first.
    mariadb.sql("SET GLOBAL lock_wait_timeout = 2")
    e = StorageEnv(jorv_factory, mariadb)
    try:
        yield e
    finally:
        e.close()
        mariadb.sql("SET GLOBAL lock_wait_timeout = %s" % before)


class TableLock:
    """Another client holding a write lock on one table until closed."""

    def __init__(self, mariadb, table):
        self.proc = subprocess.Popen(
            ["mariadb", "--no-defaults", "--socket=" + mariadb.socket, "-uroot", "-N", "-B", "--unbuffered", "jorv2"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.mariadb = mariadb
        self.proc.stdin.write("LOCK TABLES `%s` WRITE; SELECT CONNECTION_ID(); SELECT SLEEP(120);\n" % table)
        self.proc.stdin.flush()
        self.connection = int(self.proc.stdout.readline())

    def close(self):
        # The server keeps the lock while the client's statement runs, gone client or not.
        self.mariadb.sql("KILL %d" % self.connection)
        self.proc.kill()
        self.proc.wait()


def test_a_failed_read_is_a_500_with_the_database_error(env, mariadb):
    cid = env.cluster()
    rg = env.insert("resource_groups", name="g1", cluster_id=cid, quenlor_id=1)
    for path, table in CASES:
        url = path.format(cid=cid, rg=rg)
        assert env.admin.get(url).status_code == 200, (url, table)
        lock = TableLock(mariadb, table)
        try:
            r = env.admin.get(url)
        finally:
            lock.close()
        assert r.status_code == 500, (url, table, r.status_code, r.text)
        assert env.admin.get(url).status_code == 200, (url, table)  # the lock is gone again
        errors = r.json()["errors"]
        assert errors[0].startswith("DB: ") and "Lock wait timeout" in errors[0], (url, table, errors)
