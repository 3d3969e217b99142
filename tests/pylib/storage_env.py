"""The set-up of the storage suites: a simulated controller, a server that logs in to it, the
default administrator, and cluster rows written straight into the database.

    from storage_env import env                    # the fixture: a StorageEnv for the test
    env.sim, env.srv, env.admin                    # QuenlorSim, JorvServer, admin session
    cid = env.cluster()                            # an "enabled" cluster on the simulator's port
    env.rows("SELECT id, name FROM flavors")      # rows as lists of texts
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from quenlor import QuenlorSim  # noqa: E402

SIM_USER = "admin"
SIM_PASSWORD = "sim-password-1"


class StorageEnv:
    def __init__(self, jorv_factory, mariadb, config=None):
        self.db = mariadb
        self.sim = QuenlorSim(username=SIM_USER, password=SIM_PASSWORD).start()
        # The asset sync would rewrite the rows a test writes: it waits unless a test asks for it.
        cfg = dict(ACCOUNTS_CONFIG, controller_username=SIM_USER, controller_password=SIM_PASSWORD,
                   clusters_sync_period_seconds=3600)
        cfg.update(config or {})
        self.srv = jorv_factory(config=cfg)
        self.admin = wait_admin(self.srv)

    def close(self):
        self.sim.stop()

    def sql(self, text):
        return self.db.sql(text, database="jorv2")

    def rows(self, query):
        return self.sql(query)

    def cluster(self, name="c1", status="enabled", port=None):
        """Writes a cluster row and returns its ID."""
        port = self.sim.port if port is None else port
        out = self.sql("INSERT INTO clusters (created_at, updated_at, name, status, port) VALUES "
                       "(NOW(), NOW(), '%s', '%s', %d); SELECT LAST_INSERT_ID();" % (name, status, port))
        return int(out[-1][0])

    def insert(self, table, **values):
        """Writes one row (values as given, texts quoted) and returns its ID."""
        cols = ["created_at", "updated_at"] + list(values)
        vals = ["NOW()", "NOW()"] + [_lit(v) for v in values.values()]
        out = self.sql("INSERT INTO `%s` (%s) VALUES (%s); SELECT LAST_INSERT_ID();"
                       % (table, ", ".join("`%s`" % c for c in cols), ", ".join(vals)))
        return int(out[-1][0])


@pytest.fixture
def env(jorv_factory, mariadb):
    e = StorageEnv(jorv_factory, mariadb)
    yield e
    e.close()


def _lit(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, (int, float)):
        return str(v)
    return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"


def error(r):
    """(code, message, field error codes) of a coded JSON error answer."""
    body = r.json()
    return body["code"], body["message"], [e["code"] for e in body["errors"]]


def plain(r):
    """The texts of a plain error answer."""
    body = r.json()
    assert body["result"] == "FAILURE", body
    return body["errors"]
