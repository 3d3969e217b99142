"""The run of a deployment onto an existing group, through the HTTP server against the simulated
controller, up to the playbook stage: its statuses, its VMs and their connections, and a failure
at each step with that step's status, error text and alert."""

import json
import os

import pytest

from recipe_infra_env import QUIET, RecipeEnv, resources, template_network
from recipe_runs_helpers import alerts, recipe_rows, wait_status

ENDS = {"ERROR", "RECIPE_PLAYBOOK_EXECUTION_ERROR", "ACTIVE", "JORV_TO_INSTANCE_CONNECTION_WARNING"}


def web_vm(**kw):
    vm = {"instance_name": "web", "networks": ["app"], "root_disk_size": 10, "root_disk_datastore": "fast",
          "cores": 2, "memory": 1024, "name": "ubuntu", "user_name": "ubuntu",
          "ansible_host_vars": {"port": "80"}, "ansible_inventory_groups": ["front"]}
    vm.update(kw)
    return vm


def template_resources(*vms):
    return resources(networks=[template_network("app")],
                     datastores=[{"name": "fast", "number_disks_per_node": [1], "number_replicas": 1}],
                     instances=list(vms) or [web_vm()])


class World:
    """Cluster c1 with node-1, the group g (its 8 cores on node-1 at overcommit 2, the
    datastore "fast", the network "lan" that suits the template's "app"), the image "ubuntu"
    and the cluster's recipe key pair."""

    def __init__(self, env):
        self.env = env
        e = env
        self.cid = e.cluster()
        e.sql("UPDATE clusters SET ssh_key_pair_name='id_rsa_recipes_cluster_id_%d', host='orvella' WHERE id=%d"
              % (self.cid, self.cid))
        ssh = os.path.join(e.srv.home, ".ssh")
        os.makedirs(ssh, exist_ok=True)
        with open(os.path.join(ssh, "id_rsa_recipes_cluster_id_%d.pub" % self.cid), "w") as f:
            f.write("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOa recipes\n")
        self.node = e.node(self.cid, "node-1", dk_group_id="zkg-1", total_cores=8)
        self.net = e.network(self.cid, 11, "lan")
        self.ds = e.datastore(self.cid, "ds-q1", "fast", 100 * 1024, disks_on=["zkg-1"])
        self.rg = e.group(self.cid, 5, "g", networks=[self.net], datastores=[self.ds], overcommit_core=2,
                          real_cores=8)
        e.insert("images", cluster_id=self.cid, quenlor_id=40, name="ubuntu", status="enabled")
        e.sim.update_state({
            "cores": [{"id": "zkg-1_node-1_%d" % i, "number": i, "node_id": "node-1", "zkgroup_id": "zkg-1",
                       "resource_group_id": 5} for i in range(8)],
            "images": [{"id": 40, "name": "ubuntu", "status": "enabled"}],
            "image_download_delay": 0, "instance_transition_delay": 0})
        self.tid = e.template(template_resources())

    def deploy(self, tid=None, cid=None, rgs=None):
        body = {"execution_name": "run", "clusters_infrastructure": [
            {"cluster_id": cid or self.cid, "resource_group_id": rgs or [self.rg]}]}
        r = self.env.admin.post("/api/recipes/templates/%d" % (tid or self.tid), json=body)
        assert r.status_code == 200, r.text
        return r.json()[0]["id"]


@pytest.fixture
def w(jorv_factory, mariadb):
    env = RecipeEnv(jorv_factory, mariadb, config=dict(QUIET, create_instance_timeout_mins=0,
                                                        instances_get_ip_timeout=0))
    yield World(env)
    env.close()


def test_a_failure_at_each_step(w):
    e = w.env
    no_file = e.template(template_resources(), prefix="nofile")
    os.remove(os.path.join(e.srv.home, "recipes", "user", "nofile", "metadata", "nofile.json"))
    greedy = e.template(template_resources(web_vm(cores=100)), prefix="greedy")
    offline = e.template(template_resources(web_vm(networks=[])), prefix="offline")

    def repo_fault():
        e.sim.add_fault("error", method="POST", path="api/repositories")

    def vm_fault():
        e.sim.add_fault("error", method="POST", path="api/instances")

    def slow_vms():
        e.sim.update_state({"instance_transition_delay": 600})

    def no_slow_vms():
        e.sim.update_state({"instance_transition_delay": 0})

    def connection_error():
        e.sim.update_state({"jorv_connection_error": "no route to VM"})

    # (what, template, cluster, set-up, step of the alert, status, error text begins with)
    cases = [
        ("resources file", no_file, None, None, None, "ERROR", "REQUEST ID: "),
        ("cluster", None, 999, None, "Cluster existence", "ERROR", "REQUEST ID: "),
        ("app library", None, None, repo_fault, "Create AppLibrary Repo", "ERROR", "REQUEST ID: "),
        ("placement", greedy, None, None, "Verify Configuration", "ERROR", "REQUEST ID: "),
        ("provisioning", None, None, vm_fault, "Create Configuration", "ERROR", "REQUEST ID: "),
        ("never active", None, None, slow_vms, "Create instance", "ERROR",
         "Reached timeout while trying to create instance"),
        ("no address", offline, None, no_slow_vms, "Instance Network IP", "ERROR",
         "Reached timeout while trying to get Network IP of instance"),
        ("connections", None, None, connection_error, "Application install", "RECIPE_PLAYBOOK_EXECUTION_ERROR",
         "CreateJORVToInstancesConnections returns an error: "),
    ]
    for what, tid, cid, setup, step, status, text in cases:
        if setup:
            setup()
        rid = w.deploy(tid, cid)
        row = wait_status(e, rid, ENDS)
        assert row["status"] == status, (what, row)
        assert row["error"].startswith(text), (what, row["error"])
        if text == "REQUEST ID: ":
            assert row["error"].startswith("REQUEST ID: " + row["request_id"] + " "), (what, row["error"])
        got = alerts(e, rid)
        if step is None:
            assert got == [], (what, got)
        else:
            assert [a[:3] for a in got] == [[step, "Recipe Creation", "Failure"]], (what, got)
            assert got[0][3].startswith("Failed with error: "), (what, got)
    rows = recipe_rows(e)
    assert NO_RESOURCES_TEXT in rows[0]["error"]
    assert rows[1]["cluster_id"] == "0" or rows[1]["cluster_id"] == "999"
    assert "Failed to create repository on the cluster." in rows[2]["error"]


NO_RESOURCES_TEXT = "Could not find Recipe's resources."


def test_statuses_vms_and_connections_up_to_the_playbook(w):
    e = w.env
    rid = w.deploy()
    row = wait_status(e, rid, ENDS)
    # The run went through its statuses to the playbook stage (the container engine is another
    # suite's); what it made is linked to the row.
    assert row["cluster_id"] == str(w.cid) and row["resource_group_id"] == str(w.rg)
    assert row["created_resource_group"] == "0"
    [link] = e.rows("SELECT vm_id FROM recipe_vms WHERE recipe_id=%d" % rid)
    [vm] = e.rows("SELECT quenlor_id, user_name FROM instances WHERE id=%s" % link[0])
    posted = [c for c in e.sim.get_calls(method="POST") if c["path"] == "api/instances_jorv_connections"]
    assert len(posted) == 1
    info = json.loads(posted[0]["body"])["instance_info"]
    assert [(i["instance_id"], i["user_name"]) for i in info] == [(int(vm[0]), vm[1])]
    # Every connection opened for the run is closed again at its end.
    removed = [c["path"] for c in e.sim.get_calls(method="DELETE")]
    assert removed == ["api/instances/%s/jorv_connection" % vm[0]]
    assert e.rows("SELECT repo_name FROM repos WHERE cluster_id=%d" % w.cid) == [["appLibrary"]]
