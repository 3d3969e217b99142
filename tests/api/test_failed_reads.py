"""A read that fails is answered with 500 and the database's error, never as an empty list, a
default value or a missing record: a table locked by another client (with a lock wait time-out
of 2 s) on the cluster, group, instance and schedule routes; a table renamed away on the
template, recipe, message, provider, domain and logo routes, the tables of a served record's
parts included; a database that is down."""

import subprocess

import pytest
import requests

from storage_env import StorageEnv
from templates_helpers import ARCHIVE_BASE, template_archive, tus_upload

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
    e = StorageEnv(jorv_factory, mariadb, config={"recipe_url": "http://127.0.0.1:9/LATEST"})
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


# The route, and the table that is renamed away while it is asked. The template routes are asked
# of an existing template, with its rights row missing too.
RENAMED = [
    ("/api/recipes/templates", "recipe_templates"),
    ("/api/recipes/templates", "recipe_template_permissions"),
    ("/api/recipes/installed", "recipe_installed_templates"),
    ("/api/recipes/templates/roles/admin/permissions", "recipe_templates"),
    ("/api/clusters/tessik/messages", "tessik_messages"),
    ("/api/clusters/{c}/tessik/messages", "tessik_messages"),
    ("/api/clusters/{c}/templates_repos", "repos"),
    ("/api/providers", "providers"),
    ("/api/providers/modes_availability", "providers"),
    ("/api/domain", "infos"),
    ("/api/templates", "templates"),
    ("/api/resource_groups", "resource_groups"),
    ("/api/white_label_logos/x", "white_labels"),
    # The parts of a served template record: its rights, logo and files.
    ("/api/recipes/templates/roles/admin/permissions", "recipe_template_permissions"),
    ("/api/recipes/templates/roles/ops/permissions", "recipe_template_permissions"),
    ("/api/recipes/templates", "recipe_template_images"),
    ("/api/recipes/templates/{t}", "recipe_template_images"),
    ("/api/recipes/templates/{t}", "recipe_template_files"),
    # The parts of an installed template's entry and of its recipes.
    ("/api/recipes/installed", "recipes"),
    ("/api/recipes/installed", "recipe_vms"),
    ("/api/recipes/installed", "instances"),
    ("/api/recipes/installed", "clusters"),
    ("/api/recipes/installed", "resource_groups"),
    ("/api/recipes/installed", "recipe_installed_template_images"),
] + [(path, table)
     for path in ("/api/recipes/templates/{t}", "/api/recipes/templates/{t}/resources",
                  "/api/recipes/templates/{t}/compatible_assets", "/api/recipes/templates/{t}/clone/name",
                  "/api/recipes/templates/{t}/roles/admin/permissions", "/api/recipes/templates/{t}/files/{f}",
                  "/api/recipes/templates/{t}/resources_validate")
     for table in ("recipe_templates", "recipe_template_permissions")] + [
    ("/api/recipes/templates/{t}/files/{f}", "recipe_template_files"),
    # Where a template can go: the clusters, their groups and the provider it names.
    ("/api/recipes/templates/{t}/compatible_assets", "clusters"),
    ("/api/recipes/templates/{t}/compatible_assets", "resource_groups"),
    ("/api/recipes/templates/{t}/compatible_assets", "providers"),
]


class Renamed:
    def __init__(self, env, table):
        self.env, self.table = env, table

    def __enter__(self):
        self.env.sql("RENAME TABLE `%s` TO `%s_away`" % (self.table, self.table))

    def __exit__(self, *exc):
        self.env.sql("RENAME TABLE `%s_away` TO `%s`" % (self.table, self.table))


def test_a_read_of_a_missing_table_is_a_500_with_the_database_error(env):
    data = template_archive("app", {"ansible/site.yml": b"- hosts: all\n"})
    _, r = tus_upload(env.admin, ARCHIVE_BASE, data, {"name": "app.tar.gz", "recipe_name": "app"})
    assert r.status_code == 204, r.text
    [tid] = [t["id"] for t in env.admin.get("/api/recipes/templates").json() if t["name"] == "app"]
    fid = env.admin.get("/api/recipes/templates/%d" % tid).json()["recipe_template_files"][0]["id"]
    env.insert("white_labels", name="x", image="AAAA", size=3, dimensions="1x1", encoding="image/png")
    cid = env.cluster()
    # An installed template with one recipe on one machine of a group.
    rg = env.insert("resource_groups", name="g1", cluster_id=cid, quenlor_id=1)
    vm = env.insert("instances", name="vm1", cluster_id=cid, quenlor_id=11, resource_group_id=rg, state="ACTIVE")
    copy = env.insert("recipe_installed_templates", name="web", version="1", description="", category="",
                      recipe_prefix="webp")
    recipe = env.insert("recipes", template_id=copy, status="ACTIVE", cluster_id=cid, resource_group_id=rg,
                        created_resource_group=False, execution_name="one", execution_uuid="u", error="",
                        request_id="req", is_latest_execution=True, latest_recipe_id=0,
                        first_execution_template_id=copy)
    env.sql("UPDATE recipes SET latest_recipe_id=%d WHERE id=%d" % (recipe, recipe))
    env.insert("recipe_vms", recipe_id=recipe, vm_id=vm)
    assert [c["name"] for c in env.admin.get("/api/recipes/installed").json()] == ["web"]
    for path, table in RENAMED:
        url = path.format(t=tid, c=cid, f=fid)
        assert env.admin.get(url).status_code == 200, (url, table)
        with Renamed(env, table):
            r = env.admin.get(url)
        assert r.status_code == 500, (url, table, r.status_code, r.text)
        errors = r.json()["errors"]
        assert errors[0].startswith("DB: ") and "%s' doesn't exist" % table in errors[0], (url, table, errors)


def test_a_logo_asked_while_the_database_is_down_is_a_500(env, mariadb):
    mariadb.proc.terminate()
    mariadb.proc.wait(timeout=60)
    try:
        r = requests.get(env.srv.url("/api/white_label_logos/x"), timeout=30)
    finally:
        mariadb._launch()
    assert r.status_code == 500 and r.json()["errors"][0].startswith("DB: "), r.text
