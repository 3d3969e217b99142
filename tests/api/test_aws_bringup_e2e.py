"""A cluster built on AWS, from the request to "enabled" and back: the manager VM and the
controller are network namespaces of the test with real sshds (the controller's `osd`, `ping` and
API process are stand-ins), the storage node answers through the node simulator, the tunnel's
server end forwards to the controller simulator, and the cluster's deletion removes every AWS
object the build made. The manager VM gets the files as scripts/manager_utils/install.sh installs
them, with the segment's frame key that the test set in the server's corald.conf and gives the
node. Then a failure at each step of the bring-up after the storage nodes."""

import contextlib
import json
import os
import socket
import subprocess
import sys

import pytest

from aws_bringup_env import build, close_env, mac0, make_env, node_of, status
from aws_env import REGION, everything_billed_is_tagged, locked_mode_released
from controller_vm import ControllerVM
from storage_env import error

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim", "zelkova"))
from control import Zelkova, command  # noqa: E402

VM_TYPE = "m5d.xlarge"  # two instance-store disks: one of them counts beside the EBS volume
VOLUMES = [{"ebs_type": "gp3", "size": 100}]
# The primary's interfaces from index 4 on are the controller's external networks.
NETWORKS = [{"id": 100 + i, "name": "vnet%d" % i, "virtual": True, "vnet_id": str(i)} for i in range(4, 15)]
DISK = {"zkgroup_id": "zkg-1", "ip": "10.0.0.10", "datastore": "", "total_mb": 102400, "used_mb": 0,
        "vendor": "Amazon", "hardware_id": "", "state": "ready", "performance": 0, "reserved": False,
        "is_initialised": True}
DISKS = [dict(DISK, id="disk-ebs", device="/dev/nvme1n1", serial_number="vol0123456789abcdef0"),
         dict(DISK, id="disk-nvme", device="/dev/nvme2n1", serial_number="AWS22C5D1E07A8B9C0F")]
FAILED = "Failed to create AWS cluster"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def e2e(jorv_factory, mariadb, tmp_path):
    port = free_port()
    # The tunnel's port is the one port of the range; the server's address is that of its side
    # of the manager VM's link.
    e = make_env(jorv_factory, mariadb, tmp_path, config={"min_cluster_port": port, "max_cluster_port": port + 1},
                 config_of=lambda vms: {"eth_id": vms[0].host_if})
    e.tunnel_port, e.tmp = port, tmp_path
    e.sim.update_state({"disks": DISKS})
    yield e
    close_env(e)


@contextlib.contextmanager
def controller(e, api=True):
    with ControllerVM(e.tmp, e.vms[0], e.sim.port, api=api) as c:
        c.set_osd(networks=NETWORKS)
        yield c


@contextlib.contextmanager
def storage_node(e, cid, consoles):
    """The cluster's node in the node simulator, holding the segment's frame key (the one of the
    server's corald.conf, never one read off the manager VM)."""
    vm = e.vms[0]
    mac = mac0(node_of(e, cid))
    ctl = os.path.join(vm.tmp, "zk.sock")
    sim = subprocess.Popen(command(vm.host_if, e.frame_key, ctl, eoip=True, interval=1), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        zk = Zelkova(ctl)
        nid = int(mac.replace(":", "")[4:], 16)
        zk.add_node(id=nid, macs=[mac], model={"console": "orvella-sn login: ", "consoles": consoles})
        zk.model = lambda: zk.call(cmd="get_node", id=nid)["node"]["model"]
        yield zk
        zk.close()
    finally:
        sim.terminate()
        sim.wait(10)


def start(e, c, consoles=None):
    """Builds the cluster with the controller at the primary's interface 1; the controller's osd
    knows the node's chassis."""
    pid = e.execution_provider()
    # The private addresses of the manager's interface and the node's first two.
    cid = build(e, pid, "aws1", e.vms[0], vm_type=VM_TYPE, volumes=VOLUMES,
                private=["10.0.0.40", "10.0.0.41", c.addr])
    node = node_of(e, cid)
    dkid = mac0(node).replace(":", "")[4:]
    c.set_osd(networks=NETWORKS, nodes=[{"id": dkid, "chassis_id": "ch-7"}])
    return cid, node


def authorized_keys(e):
    return os.path.join(e.srv.home, ".ssh", "authorized_keys")


def alerts(e, cid):
    return e.rows("SELECT level, title, description FROM alerts WHERE cluster_id = %d ORDER BY id" % cid)


def status_trail(e, cid):
    return [[lvl, d] for lvl, t, d in alerts(e, cid) if t == "AWS cluster status"]


def delete_and_expect_nothing_left(e, cid):
    assert e.admin.delete("/api/clusters/%d" % cid).status_code == 204
    e.wait(lambda: e.rows("SELECT COUNT(*) FROM clusters WHERE id = %d AND deleted_at IS NULL" % cid)[0][0] == "0",
           timeout=60, what="row deleted")
    e.wait(lambda: e.aws.leftovers() == {}, timeout=30, what="teardown")


def test_a_cluster_is_built_to_enabled_and_deleted_without_leftovers(e2e):
    e = e2e
    vm = e.vms[0]
    # The disk answer waits, so that the bring-up is held at its disk step a while.
    e.sim.update_state({"disks_hold": True})
    with controller(e) as c:
        cid, node = start(e, c)
        with storage_node(e, cid, {"2": "root@controller:~# "}) as zk:
            e.wait(lambda: c.tunnel_calls(), timeout=120, what="the tunnel")
            # No deletion while the bring-up still uses the cluster.
            r = e.admin.delete("/api/clusters/%d" % cid)
            assert (r.status_code, error(r)[0]) == (409, 10100109), r.text
            e.sim.update_state({"disks_hold": False})
            e.wait(lambda: status(e, cid) == "enabled" or status(e, cid).startswith("Error"), timeout=120,
                   what="end of the bring-up")
            e.wait(lambda: any(a[1] == "AWS cluster is created" for a in alerts(e, cid)) or
                   status(e, cid).startswith("Error"), timeout=60, what="the announcement")
            assert status(e, cid) == "enabled", e.srv.log()[-5000:]
            consoles = zk.model()["console_in"]
            # add_dk.py made the node known to the daemon: its request reached the node, signed
            # with the segment's key, and the daemon then listed the node.
            e.wait(lambda: vm.exists("orvella/dkutils/add_dk.log") and
                   "every node is known to the daemon" in vm.read("orvella/dkutils/add_dk.log"),
                   timeout=60, what="add_dk.py")
            mac = mac0(node).replace(":", "")
            add_dk = [f for f in zk.call(cmd="frames")["frames"] if f["op"] == 186]
            assert add_dk and all(f["digest_ok"] and f["text"] == "%s %s" % (mac[4:], mac) for f in add_dk), add_dk
        trail = status_trail(e, cid)
        assert trail == [["Success", s] for s in (
            "Creating VPC", "Creating Subnet", "Creating Security Group", "Creating Manager Instance",
            "Creating DKNodes", "Preparing Manager VM", "Preparing Storage Nodes", "Preparing Quenlor Controller",
            "Completing Cluster Creation")]
        assert alerts(e, cid)[-1] == ["Success", "AWS cluster is created", "New aws1 AWS Cluster is now available"]
        assert not [a for a in alerts(e, cid) if a[0] == "Failure"]

        # The consoles: the storage VM's login and reboot, then the controller's keys and its
        # trust of the manager VM's key.
        manager_key = vm.read(".ssh/id_rsa.pub").strip()
        assert consoles == ["1 root\n", "1 reboot\n", "2 mv /root/temp_ssh_files /root/.ssh\n",
                            "2 echo %s >> .ssh/authorized_keys\n" % manager_key]
        # The controller's networks, racks and chassis as the bring-up set them over SSH.
        calls = c.osd_calls()
        assert calls[0] == ["get_networks", "--json"]
        assert [x for x in calls if x[0] == "edit_network"] == [
            ["edit_network", "--id=%d" % (100 + i), "--name=ENA_NIC_%d" % i, "--physicals=%d" % i, "--is_external"]
            for i in range(4, 15)]
        zones = [z["ZoneName"] for z in e.boto("ec2").describe_availability_zones()["AvailabilityZones"]]
        racks = [x for x in calls if x[0] == "create_rack"]
        assert racks == [["create_rack", "--json", "--name=" + z, "--units=4", "--order=1"] for z in zones]
        rack_of_node = zones.index(node["Placement"]["AvailabilityZone"]) + 1
        assert [x for x in calls if x[0] == "edit_chassis"] == [
            ["edit_chassis", "--id=ch-7", "--rack_id=%d" % rack_of_node, "--position=1"]]
        # The tunnel: asked for at the server's address and drawn port, its key trusted and kept.
        [row] = e.rows("SELECT ip, port, public_key, ssh_key_pair_name FROM clusters WHERE id = %d" % cid)
        assert c.tunnel_calls() == [{"path": "/api/jorv2", "body": {"ip": row[0], "port": e.tunnel_port}}]
        assert row[0] == vm.peer and int(row[1]) == e.tunnel_port and row[2] == c.public_key
        with open(authorized_keys(e)) as f:
            assert c.public_key in f.read().splitlines()
        # The default datastores: persistent from the EBS disk, non-persistent from the NVMe one.
        made = {ds["name"]: ds for ds in e.sim.state["datastores"]}
        assert sorted(made) == ["non-persistent", "persistent"]
        on = {d["id"]: d["datastore"] for d in e.sim.state["disks"]}
        assert on == {"disk-ebs": made["persistent"]["id"], "disk-nvme": made["non-persistent"]["id"]}
        # The key pair of the cluster.
        assert row[3] == "id_rsa_recipes_cluster_id_%d" % cid
        assert os.path.exists(os.path.join(e.srv.home, ".ssh", row[3]))
        # A one-node cluster needs no manager VM once it is up.
        ec2 = e.boto("ec2")
        states = {i["InstanceId"]: i["State"]["Name"] for r in ec2.describe_instances()["Reservations"]
                  for i in r["Instances"]}
        assert states[node["InstanceId"]] == "running"
        assert sorted(states.values()) == ["running", "terminated"]
        locked_mode_released(e)
        everything_billed_is_tagged(e, cid)
        key_only_in_the_vms_own_copies(e)
    delete_and_expect_nothing_left(e, cid)


def key_only_in_the_vms_own_copies(e):
    """The frame key is in no log line and no file of the manager VM but its daemon's two
    copies, both readable by their owner only."""
    key = e.frame_key.encode()
    assert key not in e.srv.log(since_start=False).encode()
    vm = e.vms[0]
    holders = []
    for top, _, files in os.walk(vm.tmp):
        for name in files:
            path = os.path.join(top, name)
            try:
                with open(path, "rb") as f:
                    if key in f.read():
                        holders.append(path)
            except OSError:
                continue
    assert sorted(holders) == sorted([vm.path("orvella/dkutils/corald.conf"), vm.coral("etc/corald.conf")])
    for path in holders:
        assert os.stat(path).st_mode & 0o777 == 0o600, path


def _fail_controller(e, c):
    e.vms[0].pings.fail_from(1)  # the manager VM's first ping of the controller


def _fail_networks(e, c):
    c.osd_fail("get_networks")


def _fail_racks(e, c):
    # The controller's fourth ping from the manager VM is the racks step's check that it is up.
    e.vms[0].pings.fail_from(4)


def _fail_node_ping(e, c):
    c.pings.fail_from(1)  # the controller's ping of the storage node


def _fail_tunnel(e, c):
    c.tunnel_fault("bad_key")


def _fail_disks(e, c):
    e.sim.update_state({"disks": DISKS[:1]})


STEP_FAILURES = [
    # (case, fault, controller API process running, row status, failure alert)
    ("controller", _fail_controller, True, "Controller is Not Alive", "Prepare controller step finished with error."),
    ("networks", _fail_networks, True, "Error preparing Networks", "Prepare networks step finished with error."),
    ("racks", _fail_racks, True, "Error Preparing Racks", "Prepare Racks step finished with error."),
    ("health: no controller API", None, False, "Error Checking cluster's health",
     "Wait cluster to be ready step finished with error."),
    ("health: node unreachable", _fail_node_ping, True, "Error Checking cluster's health",
     "Wait cluster to be ready step finished with error."),
    ("tunnel", _fail_tunnel, True, "Error Creating Reverse Tunnel", "Reverse tunnel step finished with error."),
    ("disks", _fail_disks, True, "Error Disks existence", "Wait Disk Existence step finished with error."),
    ("key pair", None, True, "Error Creating SSH pair keys", "Failed to create SSH key pair for cluster."),
]


@pytest.mark.parametrize("case,fault,api,want,alert", STEP_FAILURES, ids=[c[0] for c in STEP_FAILURES])
def test_a_failing_bring_up_step_ends_with_its_status_and_alert(e2e, case, fault, api, want, alert):
    e = e2e
    with controller(e, api=api) as c:
        if fault:
            fault(e, c)
        if case == "key pair":
            # The disk answer waits until the key file's place is taken.
            e.sim.update_state({"disks_hold": True})
        cid, _ = start(e, c)
        with storage_node(e, cid, {"2": "root@controller:~# "}):
            if case == "key pair":
                e.wait(lambda: c.tunnel_calls(), timeout=120, what="the tunnel")
                os.makedirs(os.path.join(e.srv.home, ".ssh", "id_rsa_recipes_cluster_id_%d" % cid))
                e.sim.update_state({"disks_hold": False})
            # The failure alert is the bring-up's last row: the status is written just before it.
            e.wait(lambda: any(a[:2] == ["Failure", FAILED] for a in alerts(e, cid)), timeout=120,
                   what="end of the bring-up")
        assert status(e, cid) == want, e.srv.log()[-5000:]
        trail = alerts(e, cid)
        assert trail[-1] == ["Failure", FAILED, alert]
        assert status_trail(e, cid)[-1] == ["Failure", want]
        # A failure is never reported as success.
        assert not [a for a in trail if a[1] == "AWS cluster is created"]
        assert not [a for a in trail if a[2] == want and a[0] != "Failure"]
        if case == "tunnel":
            # The answer was no key line: nothing was let in.
            assert not os.path.exists(authorized_keys(e)) or "not a key" not in open(authorized_keys(e)).read()
        everything_billed_is_tagged(e, cid)
        locked_mode_released(e)
    delete_and_expect_nothing_left(e, cid)
