"""The secure domain through the server, with stand-in scripts in `scripts_path`: set (the
domain normalised, the add script waited for, every own-hardware cluster secured), refused,
removed (every such cluster revoked), and a failing script reported."""

import os
import stat
import time

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from storage_env import error, plain

SCRIPTS = ("add_secure_domain.sh", "remove_secure_domain.sh", "secure_expose_cluster.sh",
           "revoke_secure_expose_cluster.sh")


class Env:
    def __init__(self, jorv_factory, mariadb, tmp_path):
        self.db = mariadb
        self.scripts = tmp_path / "scripts"
        self.scripts.mkdir()
        self.log = tmp_path / "scripts.log"
        for name in SCRIPTS:
            p = self.scripts / name
            # Each run writes its name and arguments; a file "<name>.fail" makes it fail.
            p.write_text("#!/bin/sh\necho \"%s $*\" >> '%s'\n[ -e \"$0.fail\" ] && { echo broken >&2; exit 4; }\nexit 0\n"
                         % (name, self.log))
            p.chmod(p.stat().st_mode | stat.S_IEXEC)
        cfg = dict(ACCOUNTS_CONFIG, scripts_path=str(self.scripts), cluster_web_conf_template_file="tmpl.conf",
                   clusters_sync_period_seconds=3600)
        self.srv = jorv_factory(config=cfg)
        self.admin = wait_admin(self.srv)

    def sql(self, text):
        return self.db.sql(text, database="jorv2")

    def cluster(self, name, port, host):
        self.sql("INSERT INTO clusters (created_at, updated_at, name, status, port, host) VALUES "
                 "(NOW(), NOW(), '%s', 'enabled', %d, '%s')" % (name, port, host))

    def runs(self, script=None):
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return sorted(l for l in lines if script is None or l.startswith(script + " "))

    def wait_runs(self, script, n):
        for _ in range(400):
            if len(self.runs(script)) >= n:
                return self.runs(script)
            time.sleep(0.025)
        raise AssertionError(self.runs())

    def fail(self, script, on=True):
        f = self.scripts / (script + ".fail")
        if on:
            f.write_text("")
        elif f.exists():
            f.unlink()


@pytest.fixture
def env(jorv_factory, mariadb, tmp_path):
    return Env(jorv_factory, mariadb, tmp_path)


def test_set_and_remove(env):
    env.cluster("own1", 9001, "orvella")
    env.cluster("own2", 9002, "orvella")
    env.cluster("cloud", 9003, "aws")
    assert env.admin.get("/api/domain").json() == {"domain": ""}
    r = env.admin.post("/api/domain", json={"domain": "https://my-jorv.example.com/", "email": "ops.team+x@example.org"})
    assert r.status_code == 202, r.text
    assert env.admin.get("/api/domain").json() == {"domain": "my-jorv.example.com"}
    assert env.runs("add_secure_domain.sh") == ["add_secure_domain.sh my-jorv.example.com ops.team+x@example.org"]
    assert env.wait_runs("secure_expose_cluster.sh", 2) == [
        "secure_expose_cluster.sh 9001 11001 my-jorv.example.com tmpl.conf",
        "secure_expose_cluster.sh 9002 11002 my-jorv.example.com tmpl.conf"]
    r = env.admin.post("/api/domain", json={"domain": "other.example.com", "email": "a@b.co"})
    assert (r.status_code, error(r)) == (409, (10103113, "Domain already exists.", []))

    cases = [
        ({"domain": "https://my-jorv.example.com"}, 422, (10103108, "Validations failed during removing domain.", [10103107])),
        ({"domain": ""}, 422, (10103108, "Validations failed during removing domain.", [10103106])),
        ({"domain": "other.example.com"}, 422, (10103112, "Invalid domain field provided.", [])),
    ]
    for body, status, want in cases:
        r = env.admin.delete("/api/domain", json=body)
        assert (r.status_code, error(r)) == (status, want), body
    # A failing removal script is answered and the domain stays.
    env.fail("remove_secure_domain.sh")
    r = env.admin.delete("/api/domain", json={"domain": "my-jorv.example.com"})
    assert r.status_code == 500 and "exit status 4" in plain(r)[0], r.text
    assert env.admin.get("/api/domain").json() == {"domain": "my-jorv.example.com"}
    env.fail("remove_secure_domain.sh", on=False)
    r = env.admin.delete("/api/domain", json={"domain": "my-jorv.example.com"})
    assert r.status_code == 202, r.text
    assert env.admin.get("/api/domain").json() == {"domain": ""}
    assert env.wait_runs("revoke_secure_expose_cluster.sh", 2) == [
        "revoke_secure_expose_cluster.sh 9001 11001 tmpl.conf", "revoke_secure_expose_cluster.sh 9002 11002 tmpl.conf"]
    r = env.admin.delete("/api/domain", json={"domain": "my-jorv.example.com"})
    assert (r.status_code, error(r)) == (404, (10103111, "Domain not found.", []))


def test_a_failing_add_script_is_reported_and_leaves_no_domain(env):
    env.cluster("own1", 9001, "orvella")
    env.fail("add_secure_domain.sh")
    r = env.admin.post("/api/domain", json={"domain": "my-jorv.example.com", "email": "a@example.org"})
    assert r.status_code == 500 and "exit status 4: broken" in plain(r)[0], r.text
    assert env.admin.get("/api/domain").json() == {"domain": ""}
    assert env.runs("secure_expose_cluster.sh") == []


def test_refused_domains_and_addresses(env):
    cases = [
        ({}, [10103101, 10103102]),
        ({"domain": "a.example.com", "email": "a@example.org"}, [10103104]),          # one-letter label
        ({"domain": "ab.ex-ample.com", "email": "a@example.org"}, [10103104]),        # "-" after the dot
        ({"domain": "ab.cd.ef.gh", "email": "a@example.org"}, [10103104]),               # four labels
        ({"domain": "-ab.example.com", "email": "a@example.org"}, [10103104]),        # an option to the script
        ({"domain": "ab:c.example.com", "email": "a@example.org"}, [10103104]),
        ({"domain": "ab.example.com;reboot", "email": "a@example.org"}, [10103104]),
        ({"domain": "ab.example.com", "email": "-x@example.org"}, [10103103]),
        ({"domain": "ab.example.com", "email": "a b@example.org"}, [10103103]),
        ({"domain": "ab.example.com", "email": "a@example.o"}, [10103103]),
        ({"domain": "ab.example.com", "email": "a@exa$mple.org"}, [10103103]),
    ]
    for body, fields in cases:
        r = env.admin.post("/api/domain", json=body)
        assert (r.status_code, error(r)) == (422, (10103105, "Validations failed during adding domain.", fields)), body
    r = env.admin.post("/api/domain", data="{")
    assert (r.status_code, error(r)) == (400, (10103109, "Invalid Request data provided.", []))
    assert env.runs() == []
    # Accepted forms: "_" in the first label, two labels after it, capitals.
    r = env.admin.post("/api/domain", json={"domain": "http://My_Host.Example.org/", "email": "A.b%c@x-y.example.org"})
    assert r.status_code == 202, r.text
    assert env.admin.get("/api/domain").json() == {"domain": "My_Host.Example.org"}
