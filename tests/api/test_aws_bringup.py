"""The bring-up of a cluster built on AWS, through the HTTP server against the AWS simulator, with
the manager VM a network namespace of the test running a real sshd at the address the simulated
EC2 reports for it: the server reaches it over real ssh and scp, copies the real corald and
rawctl with their configuration and scripts, and starts them there."""

import json
import os
import sys
import subprocess

import pytest

from accounts import wait_admin

from aws_bringup_env import build, close_env, make_env, node_of, status
from aws_env import REGION


@pytest.fixture
def bringup_env(jorv_factory, mariadb, tmp_path):
    e = make_env(jorv_factory, mariadb, tmp_path, vms=2)
    # The server's file names another interface: each build's copy gets the region's.
    conf = os.path.join(e.utils, "corald.conf")
    with open(conf) as f:
        e.server_conf = f.read().replace("bind_interface=eth0\n", "bind_interface=eth1\n")
    with open(conf, "w") as f:
        f.write(e.server_conf)
    yield e
    close_env(e)


def test_the_manager_vm_is_prepared_over_ssh_and_the_storage_step_fails_without_nodes(bringup_env):
    e = bringup_env
    pid = e.execution_provider()
    vm = e.vms[0]
    cid = build(e, pid, "aws1", vm)
    e.wait(lambda: status(e, cid).startswith("Error"), timeout=120, what="end of the bring-up")
    assert status(e, cid) == "Error Creating DK Nodes", e.srv.log()[-3000:]

    # Everything the later steps need is on the VM, in one folder.
    for f in ("rawctl", "corald", "corald.conf", "add_dk.py", "format_sn.sh", "sn_set_primary.sh",
              "manager_conf.json"):
        assert vm.exists("orvella/dkutils/" + f), f
    assert not vm.exists("orvella/dkutils/get_logs.sh")  # aws_debug is off
    # The daemon's file: the server's, with the segment's frame key and the region's interface,
    # readable by its owner only, as is the system copy made from it.
    conf = vm.read("orvella/dkutils/corald.conf")
    assert conf == e.server_conf.replace("bind_interface=eth1\n", "bind_interface=eth0\n")
    assert "hmac_key=%s\n" % e.frame_key in conf
    for path in (vm.path("orvella/dkutils/corald.conf"), vm.coral("etc/corald.conf")):
        assert os.stat(path).st_mode & 0o777 == 0o600, path
    # The server's own file is left as it was, and the build's copies are gone from its folder.
    with open(os.path.join(e.utils, "corald.conf")) as f:
        assert f.read() == e.server_conf
    assert sorted(os.listdir(e.utils)) == ["add_dk.py", "corald", "corald.conf", "format_sn.sh", "get_logs.sh",
                                           "rawctl", "sn_set_primary.sh"]
    # The system copy that rawctl reads holds no use_eoip line.
    with open(vm.coral("etc/corald.conf")) as f:
        assert "use_eoip" not in f.read()
    # The description of the cluster is that of the instances the build made.
    node = node_of(e, cid)
    mac0 = [n for n in node["NetworkInterfaces"] if n["Attachment"]["DeviceIndex"] == 0][0]["MacAddress"]
    desc = json.loads(vm.read("orvella/dkutils/manager_conf.json"))
    assert desc["nodes"][0]["dk_node_mac"] == mac0.replace(":", "")
    assert desc["controller_public_ip"] == e.rows("SELECT quenlor_ip FROM clusters WHERE id = %d" % cid)[0][0]
    assert vm.exists(".ssh/id_rsa") and vm.exists(".ssh/id_rsa.pub")
    # The daemon was started and answered: the storage step got as far as the consoles.
    assert "Waiting for the storage VM login prompt" in e.srv.log()
    trail = e.rows("SELECT level, description FROM alerts WHERE cluster_id = %d AND title = 'AWS cluster status' "
                   "ORDER BY id" % cid)
    assert trail[-3:] == [["Success", "Preparing Manager VM"], ["Success", "Preparing Storage Nodes"],
                          ["Failure", "Error Creating DK Nodes"]]
    assert e.rows("SELECT description FROM alerts WHERE cluster_id = %d ORDER BY id DESC LIMIT 1" % cid)[0][0] == \
        "Prepare storage nodes step finished with error."
    # The VM's host key was learned at the first contact.
    assert vm.addr in open(e.srv.config["ssh_known_hosts_file"]).read()
    assert e.admin.put("/api/maintenance").status_code == 200
    assert e.admin.delete("/api/maintenance").status_code == 200
    assert e.admin.delete("/api/clusters/%d" % cid).status_code == 204
    e.wait(lambda: e.aws.leftovers() == {}, timeout=30, what="teardown")


def manager_address(e, cid):
    ec2 = e.boto("ec2")
    for res in ec2.describe_instances(Filters=[{"Name": "tag:ClusterID", "Values": [str(cid)]}])["Reservations"]:
        for i in res["Instances"]:
            if any(t["Key"] == "Name" and t["Value"].startswith("manager_") for t in i.get("Tags", [])):
                return i.get("PublicIpAddress")


def test_two_builds_at_once_each_get_their_own_files(bringup_env):
    import threading
    e = bringup_env
    pid = e.execution_provider()
    e.aws.preset_addresses(public=[vm.addr for vm in e.vms])
    answers = {}

    def create(name):
        answers[name] = e.admin.post("/api/clusters/create", json={
            "name": name, "execution_provider_id": pid, "region": REGION,
            "vm_node_types": [{"node_type": "primary", "vm_type": "m5.xlarge"}]})

    threads = [threading.Thread(target=create, args=(n,)) for n in ("left", "right")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r.status_code == 202 for r in answers.values()), {n: r.text for n, r in answers.items()}
    ids = [r.json()["id"] for r in answers.values()]
    for cid in ids:
        e.wait(lambda: status(e, cid).startswith("Error"), timeout=120, what="end of the bring-up")
    keys = set()
    for cid in ids:
        [vm] = [v for v in e.vms if v.addr == manager_address(e, cid)]
        node = node_of(e, cid)
        mac0 = [n for n in node["NetworkInterfaces"] if n["Attachment"]["DeviceIndex"] == 0][0]["MacAddress"]
        assert json.loads(vm.read("orvella/dkutils/manager_conf.json"))["nodes"][0]["dk_node_mac"] == \
            mac0.replace(":", "")
        keys |= {line for line in vm.read("orvella/dkutils/corald.conf").splitlines() if line.startswith("hmac_key")}
    assert keys == {"hmac_key=" + e.frame_key}  # the segment's one key on every manager VM


def test_storage_vms_are_set_up_through_their_consoles_and_a_silent_controller_ends_the_run(bringup_env):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim", "zelkova"))
    from control import Zelkova, command
    e = bringup_env
    vm = e.vms[0]
    pid = e.execution_provider()
    cid = build(e, pid, "aws1", vm)
    node = node_of(e, cid)
    mac = [n for n in node["NetworkInterfaces"] if n["Attachment"]["DeviceIndex"] == 0][0]["MacAddress"]
    # The node holds the segment's frame key, the one the operator set in the server's file.
    ctl = os.path.join(vm.tmp, "zk.sock")
    sim = subprocess.Popen(command(vm.host_if, e.frame_key, ctl, eoip=True, interval=1), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        zk = Zelkova(ctl)
        zk.add_node(id=int(mac.replace(":", "")[4:], 16), macs=[mac], model={"console": "orvella-sn login: "})
        e.wait(lambda: status(e, cid).startswith("Error") or status(e, cid) == "Controller is Not Alive",
               timeout=120, what="end of the bring-up")
        assert status(e, cid) == "Controller is Not Alive", e.srv.log()[-3000:]
        node_model = zk.call(cmd="get_node", id=int(mac.replace(":", "")[4:], 16))["node"]["model"]
        assert node_model.get("console_in") == ["1 root\n", "1 reboot\n"]
        # get_logs.sh (copied when aws_debug is on) collects the node's logs through rawctl.
        import shutil
        shutil.copy(os.path.join(e.utils, "get_logs.sh"), vm.path("orvella/dkutils/get_logs.sh"))
        hexmac = mac.replace(":", "")
        r = subprocess.run(["ssh", "-i", e.srv.config["jorv_private_key_path"], "-o", "BatchMode=yes",
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "ubuntu@" + vm.addr, "cd orvella/dkutils; sudo ./get_logs.sh " + hexmac],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        logs = vm.path("orvella/dkutils/logs/" + hexmac)
        got = {n.split("-2")[0]: open(os.path.join(logs, n)).read() for n in os.listdir(logs)}
        assert sorted(got) == ["controller", "hypervisor", "storage-vm"]
        assert "orvella-sn login:" in got["storage-vm"]
        assert not [n for n in os.listdir(vm.path("orvella/dkutils")) if n.startswith(".get_logs-")]
        zk.close()
    finally:
        sim.terminate()
        sim.wait(10)
    # The shipped storage scripts say what a site must provide; the step goes on past them.
    log = e.srv.log()
    assert "format_sn.sh: formatting a storage node is not provided here" in log
    assert "sn_set_primary.sh: making a storage node primary is not provided here" in log
    trail = e.rows("SELECT level, description FROM alerts WHERE cluster_id = %d AND title = 'AWS cluster status' "
                   "ORDER BY id" % cid)
    assert trail[-2:] == [["Success", "Preparing Quenlor Controller"], ["Failure", "Controller is Not Alive"]]
    assert e.rows("SELECT description FROM alerts WHERE cluster_id = %d ORDER BY id DESC LIMIT 1" % cid)[0][0] == \
        "Prepare controller step finished with error."


def test_a_bring_up_killed_after_a_step_is_marked_failed_and_deleted_without_leftovers(bringup_env):
    e = bringup_env
    pid = e.execution_provider()
    e.srv.extra_env["JORV_CRASH_POINT"] = "aws.bringup.manager_vm"
    e.srv.restart()
    e.admin = wait_admin(e.srv)
    cid = build(e, pid, "aws1", e.vms[0])
    e.wait(lambda: not e.srv.alive(), timeout=120, what="the crash")
    assert "crash point reached" in e.srv.log()
    assert status(e, cid) == "Preparing Manager VM"
    del e.srv.extra_env["JORV_CRASH_POINT"]
    e.srv.start()
    e.admin = wait_admin(e.srv)
    # No process runs the bring-up any more: the start-up repair shows it failed.
    e.wait(lambda: status(e, cid) == "Error Creating ManagerVM", what="the repair")
    last = e.rows("SELECT level, description FROM alerts WHERE cluster_id = %d ORDER BY id DESC LIMIT 1" % cid)[0]
    assert last[0] == "Failure" and "The server stopped" in last[1]
    assert e.admin.put("/api/maintenance").status_code == 200
    assert e.admin.delete("/api/maintenance").status_code == 200
    assert e.admin.delete("/api/clusters/%d" % cid).status_code == 204
    e.wait(lambda: e.rows("SELECT COUNT(*) FROM clusters WHERE id = %d AND deleted_at IS NULL" % cid)[0][0] == "0",
           timeout=60, what="teardown")
    assert e.aws.leftovers() == {}


SCRIPT_REFUSALS = [
    # (case, script and arguments, the file's manager_conf.json, what it says)
    ("get_logs: no MAC", ["get_logs.sh"], None, "usage: get_logs.sh <mac>"),
    ("get_logs: MAC with colons", ["get_logs.sh", "0a:1b:2c:3d:4e:5f"], None, "not a MAC of twelve hex digits"),
    ("get_logs: short MAC", ["get_logs.sh", "0a1b2c3d4e5"], None, "not a MAC of twelve hex digits"),
    ("add_dk: no description", ["add_dk.py"], None, "cannot read"),
    ("add_dk: no nodes", ["add_dk.py"], {"nodes": []}, "lists no nodes"),
    ("add_dk: bad MAC", ["add_dk.py"], {"nodes": [{"dkid": "2c3d4e5f", "dk_node_mac": "0a1b2c3d4e5"}]},
     "\"dk_node_mac\" is not twelve hex digits"),
    ("add_dk: id not of the MAC", ["add_dk.py"], {"nodes": [{"dkid": "2c3d4e50", "dk_node_mac": "0a1b2c3d4e5f"}]},
     "\"dkid\" is not the end of \"dk_node_mac\""),
]


@pytest.mark.parametrize("case,argv,desc,says", SCRIPT_REFUSALS, ids=[c[0] for c in SCRIPT_REFUSALS])
def test_the_manager_vm_scripts_refuse_bad_input_with_a_message(tmp_path, case, argv, desc, says):
    from aws_env import install_manager_utils
    folder, _ = install_manager_utils(tmp_path)
    if desc is not None:
        with open(os.path.join(folder, "manager_conf.json"), "w") as f:
            json.dump(desc, f)
    r = subprocess.run([os.path.join(folder, argv[0])] + argv[1:], cwd=folder, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 1 and says in r.stderr, (r.returncode, r.stderr)
    # Nothing was sent: no rawctl run, no copy of the key left behind.
    assert not [n for n in os.listdir(folder) if n.startswith((".rawctl-", ".get_logs-")) or n == "logs"]
