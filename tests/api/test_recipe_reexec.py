"""Re-execution on an installed recipe over HTTP: the refusals in their order, and the new
execution that becomes the one latest row of its chain, linked to the recipe's VMs."""

import pytest

from recipe_runs_helpers import Library, recipe_rows, role_user, wait_status
from storage_env import env, error, plain  # noqa: F401  (env is the fixture)

FINAL = {"ACTIVE", "RECIPE_PLAYBOOK_EXECUTION_ERROR", "JORV_TO_INSTANCE_CONNECTION_WARNING"}


def resources(vms):
    return {"infrastructure": {"networks": [], "datastores": [], "resource_group": {"name": "rg"}},
            "configuration": {"recipe_type": "Web", "instances": vms}}


def vm(name, **extra):
    v = {"instance_name": name, "networks": [], "cores": 1, "memory": 512, "name": "img", "user_name": "ubuntu"}
    v.update(extra)
    return v


class World:
    def __init__(self, env):
        self.env = env
        lib = Library(env)
        self.cid = env.cluster()
        self.rg = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.vms = []
        for q in (11, 12, 13):
            i = env.insert("instances", name="vm%d" % q, cluster_id=self.cid, quenlor_id=q, resource_group_id=self.rg,
                           state="ACTIVE", host_vars='{"port": "80"}', inventory_groups='["web"]', user_name="ubuntu")
            env.insert("instance_interfaces", instance_id=i, cluster_id=self.cid, quenlor_id=q, name="eth0",
                       ip="10.0.0.%d" % q)
            self.vms.append(i)
        self.web = lib.template("web", resources([vm("a"), vm("b")]))
        self.big = lib.template("big", resources([vm(x) for x in "abcd"]))
        self.other = lib.template("other", resources([vm("a"), vm("b", ansible_host_vars={"x": "1"})]))
        self.plain = lib.template("plain", resources([vm("a")]))
        self.hidden = lib.template("hidden", resources([vm("a")]), rights=())
        self.copy = env.insert("recipe_installed_templates", name="web", version="1.0", recipe_prefix="web")
        self.r1 = env.insert("recipes", template_id=self.copy, status="ACTIVE", cluster_id=self.cid,
                             resource_group_id=self.rg, created_resource_group=True, execution_name="e",
                             execution_uuid="u", error="", request_id="r", is_latest_execution=True,
                             latest_recipe_id=0, first_execution_template_id=self.copy)
        env.sql("UPDATE recipes SET latest_recipe_id=id")
        for i in self.vms:
            env.insert("recipe_vms", recipe_id=self.r1, vm_id=i)
        self.idle = role_user(env, "idle", "bob")
        lib.grant(self.web, "idle")  # it may read the template, not use the group

    def rerun(self, rid, tid, who=None):
        return (who or self.env.admin).post("/api/recipes/installed/%s/installed_templates/%s" % (rid, tid))


@pytest.fixture
def w(env):
    return World(env)


def test_refusals_write_nothing(w):
    e = w.env
    lonely = e.insert("recipes", template_id=w.copy, status="ERROR", cluster_id=w.cid, resource_group_id=w.rg,
                      execution_name="x", is_latest_execution=True, latest_recipe_id=0, first_execution_template_id=w.copy)
    cases = [
        ("x", w.web, None, 400, 10113286),
        (w.r1, "x", None, 400, 10113287),
        (w.r1, w.hidden, None, 404, 10113288),
        (424242, w.web, None, 404, 10113289),
        (lonely, w.web, None, 422, 10113293),
        (w.r1, w.big, None, 422, 10113298),
        (w.r1, w.other, None, 500, 10113297),
    ]
    for rid, tid, who, status, code in cases:
        r = w.rerun(rid, tid, who)
        assert r.status_code == status, (rid, tid, r.text)
        assert error(r)[0] == code, (rid, tid, r.text)
    r = w.rerun(w.r1, w.web, w.idle)
    assert r.status_code == 403 and plain(r) == ["User with Role:idledoes not have access on the RG"]

    # The state of the VMs, their addresses and what is stored of them.
    for change, status, code in [
            ("UPDATE instances SET state='SHUTOFF' WHERE quenlor_id=12", 500, 10113291),
            ("UPDATE instance_interfaces SET ip='11.1.1.15' WHERE quenlor_id=11", 404, 10113292),
            ("UPDATE instances SET host_vars='' WHERE quenlor_id=11", 500, 10113295),
            ("UPDATE instances SET inventory_groups='{}' WHERE quenlor_id=12", 500, 10113296)]:
        e.sql(change)
        r = w.rerun(w.r1, w.web)
        assert r.status_code == status and error(r)[0] == code, (change, r.text)
        e.sql("UPDATE instances SET state='ACTIVE', host_vars='{}', inventory_groups='[]'")
        e.sql("UPDATE instance_interfaces SET ip=CONCAT('10.0.0.', quenlor_id)")
    assert [int(x["id"]) for x in recipe_rows(e)] == [w.r1, lonely]
    assert e.rows("SELECT COUNT(*) FROM recipe_vms")[0][0] == "3"


def test_a_rerun_is_the_one_latest_row_of_its_chain(w):
    e = w.env
    r = w.rerun(w.r1, w.web)
    assert r.status_code == 204, r.text
    rows = recipe_rows(e)
    assert len(rows) == 2
    first, second = rows
    n2 = int(second["id"])
    assert (second["template_id"], second["first_execution_template_id"]) == (str(w.copy), str(w.copy))
    assert (second["cluster_id"], second["resource_group_id"], second["created_resource_group"]) == (
        str(w.cid), str(w.rg), "0")
    assert (second["is_latest_execution"], second["latest_recipe_id"]) == ("1", str(n2))
    assert second["execution_name"] == "e" and second["execution_uuid"] != "u"
    assert (first["is_latest_execution"], first["latest_recipe_id"]) == ("0", str(n2))
    assert e.rows("SELECT vm_id FROM recipe_vms WHERE recipe_id=%d ORDER BY id" % n2) == [[str(i)] for i in w.vms]
    wait_status(e, n2, FINAL)

    # Another template without host variables or groups, asked on the older execution: the new
    # row is the chain's only latest one.
    r = w.rerun(w.r1, w.plain)
    assert r.status_code == 204, r.text
    rows = recipe_rows(e)
    n3 = int(rows[-1]["id"])
    assert [(x["is_latest_execution"], x["latest_recipe_id"]) for x in rows] == [("0", str(n3))] * 2 + [("1", str(n3))]
    assert rows[-1]["first_execution_template_id"] == str(w.copy) and rows[-1]["template_id"] != str(w.copy)
    wait_status(e, n3, FINAL)
