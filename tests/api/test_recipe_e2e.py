"""Deployments end to end through the HTTP server against the simulated controller and a real
container engine (podman's Docker API with a stand-in playbook image): two deployments at once
(one container at a time, both ACTIVE, each with its execution folder, inventory and one
playbook run), single-run mode with a target that fails before the rendezvous, the playbook
stage's failures, and a kill -9 of the server at each step of a run."""

import os
import threading
import time

import pytest

from podman import podman_engine  # noqa: F401  (fixture)
from recipe_infra_env import QUIET, RecipeEnv
from recipe_runs_helpers import Library, alerts, recipe_rows, wait_status
from test_recipe_run import World, template_resources, web_vm

ENDS = {"ERROR", "RECIPE_PLAYBOOK_EXECUTION_ERROR", "ACTIVE", "JORV_TO_INSTANCE_CONNECTION_WARNING"}
ORDER = ["BUILD", "CREATING_RESOURCE_GROUP", "DOWNLOADING_TEMPLATES", "CREATING_VMS", "WAITING_VMS_BE_ACTIVE", "INSTALLING_APPLICATIONS", "PREPARING ANSIBLE FILES",
         "WAITING_RESOUCE_AVAILABILITY", "INSTALLING_APPLICATIONS", "ACTIVE"]


def make_world(jorv_factory, mariadb, engine):
    config = dict(QUIET, docker_host=engine.host, docker_container_image=engine.image,
                  alpine_docker_image_id=engine.image_id)
    env = RecipeEnv(jorv_factory, mariadb, config=config)
    world = World(env)
    world.lib = Library(env)
    world.engine = engine
    return world


@pytest.fixture
def w(jorv_factory, mariadb, podman_engine):  # noqa: F811
    world = make_world(jorv_factory, mariadb, podman_engine)
    yield world
    world.env.close()


def folder(w, prefix, rid):
    return os.path.join(w.env.srv.home, "recipes", "executions", "%s_installed_recipe_%d" % (prefix, rid))


def wait_file(path, timeout=60):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        assert time.time() < deadline, path
        time.sleep(0.05)


def in_order(seen):
    """Whether the statuses seen follow the order of a run (some may have been too quick to see)."""
    i = 0
    for s in seen:
        while i < len(ORDER) and ORDER[i] != s:
            i += 1
        if i == len(ORDER):
            return False
        i += 1
    return True


def test_two_deployments_at_once_one_container_at_a_time(w):
    e = w.env
    tid = w.lib.template("waiter", template_resources(), playbook="wait\n")
    body = {"execution_name": "pair", "clusters_infrastructure": [{"cluster_id": w.cid,
                                                                    "resource_group_id": [w.rg, w.rg]}]}
    r = e.admin.post("/api/recipes/templates/%d" % tid, json=body)
    assert r.status_code == 207, r.text
    a, b = [x["id"] for x in r.json()]
    seen = {a: [], b: []}
    stop = threading.Event()

    def watch():
        # One more look after the stop, so the statuses the test waited for are among those seen.
        while True:
            last = stop.is_set()
            for row in recipe_rows(e, "id IN (%d, %d)" % (a, b)):
                rid = int(row["id"])
                if not seen[rid] or seen[rid][-1] != row["status"]:
                    seen[rid].append(row["status"])
            if last:
                return
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        # The first to reach the engine holds it while its playbook waits; the other waits for it.
        args = {rid: os.path.join(folder(w, "waiter", rid), "standin.args") for rid in (a, b)}
        deadline = time.time() + 120
        while not any(os.path.exists(p) for p in args.values()):
            assert time.time() < deadline, (seen, e.srv.log()[-3000:])
            time.sleep(0.05)
        first, second = (a, b) if os.path.exists(args[a]) else (b, a)
        wait_status(e, second, {"WAITING_RESOUCE_AVAILABILITY"})
        running = w.engine.podman("ps", "--no-trunc", "--format", "{{.ID}}").stdout.split()
        assert len(running) == 1, running
        assert not os.path.exists(args[second])
        open(os.path.join(folder(w, "waiter", first), "standin.go"), "w").close()
        wait_status(e, first, {"ACTIVE"})
        wait_file(args[second])
        open(os.path.join(folder(w, "waiter", second), "standin.go"), "w").close()
        wait_status(e, second, {"ACTIVE"})
    finally:
        stop.set()
        watcher.join()
    for rid in (a, b):
        assert in_order(seen[rid]) and seen[rid][-1] == "ACTIVE", seen
    for rid in (a, b):
        d = folder(w, "waiter", rid)
        with open(os.path.join(d, "ansible.log")) as f:
            assert f.read().count("standin playbook ran") == 1
        with open(os.path.join(d, "standin.hosts")) as f:
            hosts = f.read()
        assert "front" in hosts, hosts
        row = recipe_rows(e, "id=%d" % rid)[0]
        assert row["error"] == "" and alerts(e, rid) == []
    # Each run's connections were closed again.
    removed = [c["path"] for c in e.sim.get_calls(method="DELETE")]
    assert len(removed) == 2 and all(p.endswith("/jorv_connection") for p in removed)


def test_single_run_with_a_target_that_fails(w):
    e = w.env
    # A second group without the datastore the template's VM needs: its run fails at placement.
    bare = e.group(w.cid, 6, "bare", networks=[w.net], overcommit_core=2, real_cores=8)
    tid = w.lib.template("single", template_resources())
    body = {"execution_name": "one", "clusters_infrastructure": [{"cluster_id": w.cid,
                                                                   "resource_group_id": [bare, w.rg]}]}
    r = e.admin.post("/api/recipes/templates/%d?single_ansible_run=true" % tid, json=body)
    assert r.status_code == 207, r.text
    failed, ok = [x["id"] for x in r.json()]
    assert wait_status(e, failed, ENDS)["status"] == "ERROR"
    row = wait_status(e, ok, ENDS)
    assert (row["status"], row["error"]) == ("ACTIVE", "")
    with open(os.path.join(folder(w, "single", ok), "ansible.log")) as f:
        assert f.read().count("standin playbook ran") == 1
    assert not os.path.exists(os.path.join(folder(w, "single", failed), "ansible.log"))
    assert e.admin.get("/api/recipes/installed/%d/ansible_logs" % failed).status_code == 404
    assert "standin playbook ran" in e.admin.get("/api/recipes/installed/%d/ansible_logs?lines=5" % ok).json()["logs"]
    # The collector closed the connections the runs opened.
    assert [c["path"].endswith("/jorv_connection") for c in e.sim.get_calls(method="DELETE")] == [True]


def test_the_playbook_stages_failures(w):
    e = w.env
    broken = w.lib.template("broken", template_resources(), playbook="exit 3\n")
    rid = w.deploy(broken)
    row = wait_status(e, rid, ENDS)
    assert row["status"] == "RECIPE_PLAYBOOK_EXECUTION_ERROR" and row["error"], row
    assert [a[:3] for a in alerts(e, rid)] == [["Application install", "Recipe Creation", "Failure"]]
    assert len(e.sim.get_calls(method="DELETE")) == 1

    # The playbook works but a connection is not removed: a warning with the removal's text.
    e.sim.add_fault("error", method="DELETE", path="api/instances/{id}/jorv_connection", times=0)
    fine = w.lib.template("fine", template_resources())
    rid = w.deploy(fine)
    row = wait_status(e, rid, ENDS)
    [link] = e.rows("SELECT vm_id FROM recipe_vms WHERE recipe_id=%d" % rid)
    assert row["status"] == "JORV_TO_INSTANCE_CONNECTION_WARNING"
    assert row["error"] == "Failed to delete Instance %s connection" % link[0]
    assert alerts(e, rid) == []


# A kill -9 of the server at each step of a run, then a start without the point: no row stays in
# a running status, the playbook container is stopped and removed with its output kept, and the
# VMs' connections back to the server (ports on the cluster) are removed.
RUN_CRASHES = [
    # point, playbook, status after the restart, connections removed
    ("recipes.run.rows_written", "", "ERROR", 0),  # before the request is answered
    ("recipes.run.vms_created", "", "ERROR", 0),
    ("recipes.run.connected", "", "RECIPE_PLAYBOOK_EXECUTION_ERROR", 1),
    ("recipes.container.started", "wait\n", "RECIPE_PLAYBOOK_EXECUTION_ERROR", 1),  # a playbook that never ends
    ("recipes.container.ended", "", "RECIPE_PLAYBOOK_EXECUTION_ERROR", 1),
]


@pytest.mark.parametrize("point,playbook,status,removed", RUN_CRASHES, ids=[c[0] for c in RUN_CRASHES])
def test_a_crash_at_each_step_of_a_run(jorv_factory, mariadb, podman_engine, monkeypatch,  # noqa: F811
                                       point, playbook, status, removed):
    monkeypatch.setenv("JORV_CRASH_POINT", point)
    w = make_world(jorv_factory, mariadb, podman_engine)
    e = w.env
    try:
        prefix = point.replace(".", "_")
        tid = w.lib.template(prefix, template_resources(), playbook=playbook)
        try:
            w.deploy(tid)
        except Exception:
            pass  # the server died before it answered
        e.srv.proc.wait(timeout=120)
        [[rid]] = e.rows("SELECT MAX(id) FROM recipes")
        rid = int(rid)
        assert "crash point reached" in e.srv.log()
        ours = ["ps", "-a", "-q", "--filter", "label=jorv.recipe-id=%d" % rid]
        keys = os.path.join(e.srv.home, "recipes", "executions", ".keys")
        if "container" in point:
            assert w.engine.podman(*ours).stdout.split(), "the container outlives the server"
            assert os.listdir(keys), "the key pair copies outlive the server"
        monkeypatch.delenv("JORV_CRASH_POINT")
        e.srv.start()
        row = wait_status(e, rid, ENDS)
        assert (row["status"], row["error"].split(" ", 3)[-1] if status == "ERROR" else row["error"]) == (
            status, "The run was cut short by a restart of the server."), row
        step = "Application install" if removed else "Server restart"
        assert [a[:3] for a in alerts(e, rid)] == [[step, "Recipe Creation", "Failure"]]
        deadline = time.time() + 60
        while w.engine.podman(*ours).stdout.split():
            assert time.time() < deadline, "the container is not removed"
            time.sleep(0.1)
        if "container" in point:
            with open(os.path.join(folder(w, prefix, rid), "ansible.log")) as f:
                assert "---- container" in f.read()
            # Nor do the copies of the cluster's key pair that the container was given stay.
            assert os.listdir(keys) == []
        # The connections back to the server, which hold ports on the cluster, are removed.
        deadline = time.time() + 30
        while len(e.sim.get_calls(method="DELETE")) < removed:
            assert time.time() < deadline, e.srv.log()[-3000:]
            time.sleep(0.1)
        deleted = [c["path"] for c in e.sim.get_calls(method="DELETE")]
        assert len(deleted) == removed and all(p.endswith("/jorv_connection") for p in deleted), deleted
    finally:
        e.close()
