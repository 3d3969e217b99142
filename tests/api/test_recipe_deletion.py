"""Recipe deletion over HTTP: a chain's rows, links, folders and installed copy without clean-up;
the clean-up of the VMs, group, datastores and networks a run made on the simulated cluster, with
its alerts and failed kinds; a cluster that cannot be reached; a second deletion at the same time."""

import os
import threading
import time

import pytest

from recipe_runs_helpers import alerts, recipe_rows, wait_status
from storage_env import StorageEnv, error


class World:
    """Copy "web"; a chain r1 (first run, made the group g1 with datastore 5 and network 6, VMs
    11 and 12), r2 and r3 (re-runs, r3 latest)."""

    def __init__(self, env):
        self.env = env
        self.cid = env.cluster()
        self.rg = env.insert("resource_groups", name="g1", cluster_id=self.cid, quenlor_id=1)
        self.vms = [env.insert("instances", name="vm%d" % q, cluster_id=self.cid, quenlor_id=q,
                               resource_group_id=self.rg, state="ACTIVE") for q in (11, 12)]
        self.ds = env.insert("datastores", name="ds", cluster_id=self.cid, quenlor_id="5")
        self.net = env.insert("networks", name="n", cluster_id=self.cid, quenlor_id="6")
        env.sim.update_state({
            "resource_groups": [{"id": 1, "name": "g1"}],
            "instances": [{"id": 11, "name": "vm11", "resource_group_id": 1}, {"id": 12, "name": "vm12",
                                                                              "resource_group_id": 1}],
            "datastores": [{"id": "5", "name": "ds"}], "networks": [{"id": "6", "name": "n"}]})
        self.copy = env.insert("recipe_installed_templates", name="web", version="1", recipe_prefix="webp")
        env.insert("recipe_installed_template_images", installed_template_id=self.copy, image="data:image/png;base64,")
        self.r1 = self.recipe(created=True)
        self.r2 = self.recipe()
        self.r3 = self.recipe()
        env.sql("UPDATE recipes SET latest_recipe_id=%d, is_latest_execution=(id=%d)" % (self.r3, self.r3))
        for rid in (self.r1, self.r2, self.r3):
            for vm in self.vms:
                env.insert("recipe_vms", recipe_id=rid, vm_id=vm)
            self.folder(rid)
        env.insert("recipe_datastores", recipe_id=self.r1, datastore_id=self.ds)
        env.insert("recipe_networks", recipe_id=self.r1, network_id=self.net)

    def recipe(self, created=False):
        return self.env.insert("recipes", template_id=self.copy, status="ACTIVE", cluster_id=self.cid,
                               resource_group_id=self.rg, created_resource_group=created, execution_name="e",
                               execution_uuid="u", error="", request_id="r", is_latest_execution=False,
                               latest_recipe_id=0, first_execution_template_id=self.copy)

    def folder(self, rid):
        d = self.path(rid)
        os.makedirs(d, exist_ok=True)
        open(os.path.join(d, "ansible.log"), "w").close()
        return d

    def path(self, rid):
        return os.path.join(self.env.srv.home, "recipes", "executions", "webp_installed_recipe_%d" % rid)

    def links(self, table, rid):
        return self.env.rows("SELECT COUNT(*) FROM %s WHERE recipe_id=%d AND deleted_at IS NULL" % (table, rid))[0][0]

    def delete(self, rid, query=""):
        return self.env.admin.delete("/api/recipes/installed/%d%s" % (rid, query))

    def act_as_pull(self, stop):
        """Removes the instance rows of the VMs the controller was asked to delete, as the
        instance pull would."""
        while not stop.is_set():
            for c in self.env.sim.get_calls(method="DELETE"):
                parts = c["path"].split("/")
                if len(parts) == 3 and parts[1] == "instances":
                    self.env.sql("DELETE FROM instances WHERE quenlor_id=%s" % parts[2])
            time.sleep(0.2)


@pytest.fixture
def w(jorv_factory, mariadb):
    # A VM wait of one round: the test removes the rows the pull would remove.
    env = StorageEnv(jorv_factory, mariadb, config={"delete_instance_timeout": 10})
    yield World(env)
    env.close()


def test_deletion_without_cleanup(w):
    # An older execution with cleanup asked: only that execution goes.
    assert w.delete(w.r2, "?cleanup=true").status_code == 204
    assert [int(r["id"]) for r in recipe_rows(w.env)] == [w.r1, w.r3]
    assert w.links("recipe_vms", w.r2) == "0" and not os.path.exists(w.path(w.r2))
    # "yes" is no truth value: the latest execution goes with its chain, and nothing on the cluster.
    assert w.delete(w.r3, "?cleanup=yes").status_code == 204
    assert recipe_rows(w.env) == []
    assert [os.path.exists(w.path(r)) for r in (w.r1, w.r3)] == [False, False]
    assert [w.links("recipe_vms", r) for r in (w.r1, w.r3)] == ["0", "0"]
    assert w.links("recipe_datastores", w.r1) == "0"
    assert w.env.rows("SELECT COUNT(*) FROM recipe_installed_templates")[0][0] == "0"
    assert w.env.rows("SELECT COUNT(*) FROM recipe_installed_template_images")[0][0] == "0"
    assert w.env.sim.get_calls(method="DELETE") == []
    admin = w.env.admin
    assert error(admin.delete("/api/recipes/installed/x"))[:2] == (10113126, "Invalid Recipe ID provided.")
    r = admin.delete("/api/recipes/installed/%d" % w.r3)
    assert r.status_code == 404 and error(r)[:2] == (10113127, "Recipe not found.")


def test_cleanup_removes_what_the_run_made(w):
    # r1 alone: the chain is cut so that r1 is its own latest.
    w.env.sql("UPDATE recipes SET latest_recipe_id=id, is_latest_execution=1 WHERE id=%d" % w.r1)
    w.env.sim.add_fault("error", method="DELETE", path="api/networks/{id}", status=422)
    stop = threading.Event()
    pull = threading.Thread(target=w.act_as_pull, args=(stop,))
    pull.start()
    try:
        assert w.delete(w.r1, "?cleanup=1").status_code == 204
        row = wait_status(w.env, w.r1, {"DELETING_ERROR"}, timeout=90)
    finally:
        stop.set()
        pull.join()
    assert row["error"] == " DELETING_NETWORKS_ERROR"
    deleted = sorted(c["path"] for c in w.env.sim.get_calls(method="DELETE"))
    assert deleted == ["api/datastores/5", "api/instances/11", "api/instances/12", "api/networks/6",
                       "api/resource_groups/1"]
    assert w.links("recipe_vms", w.r1) == "0" and w.links("recipe_datastores", w.r1) == "0"
    assert w.links("recipe_networks", w.r1) == "1"
    assert alerts(w.env, w.r1) == [
        ["Instance", "Recipe Deletion", "Success", "All instances deleted successfully."],
        ["Resource Group", "Recipe Deletion", "Success", "Resource Group deleted successfully."],
        ["Datastore", "Recipe Deletion", "Success", "Datastore %d deleted successfully." % w.ds],
        ["Network", "Recipe Deletion", "Failure", "Network %d did not delete successfully." % w.net]]
    # The retry tries only the network that is left, and the recipe goes.
    w.env.sim.update_state({"resource_groups": [{"id": 1, "name": "g1"}]})
    assert w.delete(w.r1, "?cleanup=true").status_code == 204
    deadline = time.time() + 30
    while recipe_rows(w.env, "id=%d" % w.r1) and time.time() < deadline:
        time.sleep(0.1)
    assert recipe_rows(w.env, "id=%d" % w.r1) == []
    later = [c["path"] for c in w.env.sim.get_calls(method="DELETE")][5:]
    assert later == ["api/resource_groups/1", "api/networks/6"]


def test_cleanup_of_a_cluster_it_cannot_reach_keeps_the_recipe(w):
    w.env.sql("UPDATE recipes SET latest_recipe_id=id, is_latest_execution=1 WHERE id=%d" % w.r1)
    w.env.sql("UPDATE clusters SET status='disabled'")
    assert w.delete(w.r1, "?cleanup=true").status_code == 204
    row = wait_status(w.env, w.r1, {"DELETING_ERROR", "DELETED"})
    assert row["status"] == "DELETING_ERROR"
    assert sorted(row["error"].split()) == ["DELETING_DATASTORES_ERROR", "DELETING_NETWORKS_ERROR",
                                           "DELETING_RESOURCE_GROUP_ERROR", "DELETING_VMS_ERROR"]
    assert w.links("recipe_vms", w.r1) == "2"
    assert alerts(w.env, w.r1) == [["Instance", "Recipe Deletion", "Failure",
                                    "Cluster is not enabled, you need to fix the connection."]]
    assert w.env.sim.get_calls(method="DELETE") == []


def test_a_second_deletion_at_the_same_time_is_refused(w):
    w.env.sql("UPDATE recipes SET latest_recipe_id=id, is_latest_execution=1 WHERE id=%d" % w.r1)
    # The controller takes its time over the first VM, so the clean-up is still running.
    w.env.sim.add_fault("delay", method="DELETE", path="api/instances/{id}", delay=3, times=0)
    assert w.delete(w.r1, "?cleanup=true").status_code == 204
    r = w.delete(w.r1)
    assert r.status_code == 409, r.text
    assert error(r)[:2] == (10113300, "The recipe is being deleted already.")
    # The VMs never leave the mirror here: the first clean-up ends on its VM wait.
    row = wait_status(w.env, w.r1, {"DELETING_ERROR"}, timeout=60)
    assert row["error"] == " DELETING_VMS_ERROR"
