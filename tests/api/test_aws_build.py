"""Building a cluster on AWS through the HTTP server against the AWS simulator: the request's
checks, the AWS objects with their tags, interfaces, volumes and the controller's address, the
status and alert trail, and a failure at every step, each leaving only tagged objects that the
cluster's deletion then removes; builds refused for want of the manager VM's files or frame key;
and a server killed between the build's steps."""

import base64
import os
import subprocess

import pytest
import requests

from accounts import wait_admin
from aws_env import (IMAGE, REGION, ROOT, AwsEnv, everything_billed_is_tagged, install_manager_utils,
                     locked_mode_released, tag_map)
from storage_env import error

MANAGER_IMAGE = "ubuntu-manager"


@pytest.fixture
def build_env(jorv_factory, mariadb, tmp_path):
    os.environ.setdefault("AWS_CONFIG_FILE", os.devnull)
    key = tmp_path / "manager_vm.pem"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    utils, frame_key = install_manager_utils(tmp_path)
    e = AwsEnv(jorv_factory, mariadb, config={
        "scripts_path": str(tmp_path / "scripts"),
        "manager_vm_node_type": "t3.micro",
        "dk_image_name": {"manager": MANAGER_IMAGE, "primary": IMAGE},
        "jorv_private_key_path": str(key), "jorv_public_key_path": str(key) + ".pub",
        "ssh_known_hosts_file": str(tmp_path / "known_hosts"),
        # The bring-up finds no manager VM at its (loopback) address and gives up at once.
        "management_aliveness_timeout_mins": 1, "ssh_connect_attempts": 1, "ssh_command_attempts": 1,
        "default_timeout": 1})
    e.aws.add_image(MANAGER_IMAGE, region=REGION, owner="123456789012")
    e.aws.add_image(IMAGE, region=REGION, owner="123456789012")
    e.aws.preset_addresses(public=["127.0.0.%d" % i for i in range(10, 40)])
    e.utils, e.frame_key = utils, frame_key
    yield e
    e.close()


def request(pid, volumes=(), node_types=None, **kw):
    body = {"name": "aws1", "execution_provider_id": pid, "region": REGION,
            "vm_node_types": node_types if node_types is not None else
            [{"node_type": "primary", "vm_type": "m5.xlarge", "volumes": list(volumes)}]}
    body.update(kw)
    return body


def alerts(e, cid):
    return e.rows("SELECT level, title, description FROM alerts WHERE cluster_id = %d ORDER BY id" % cid)


def status(e, cid):
    rows = e.rows("SELECT status FROM clusters WHERE id = %d" % cid)
    return rows[0][0] if rows else None


def delete_and_expect_nothing_left(e, cid):
    assert e.admin.delete("/api/clusters/%d" % cid).status_code == 204
    e.wait(lambda: status(e, cid) is None or e.rows(
        "SELECT COUNT(*) FROM clusters WHERE id = %d AND deleted_at IS NULL" % cid)[0][0] == "0", what="row deleted")
    assert e.aws.leftovers() == {}


def wait_end_of_bring_up(e, cid):
    e.wait(lambda: status(e, cid).startswith("Error") or status(e, cid) == "enabled", timeout=60,
           what="end of the bring-up")


def test_build_makes_tagged_objects_and_its_bring_up_fails_without_a_manager_vm(build_env):
    e = build_env
    pid = e.execution_provider()
    vols = [{"ebs_type": "gp3", "size": 100}, {"ebs_type": "io1", "size": 100, "delete_on_termination": False},
            {"ebs_type": "io2", "size": 4}]
    e.aws.clear_log()
    r = e.admin.post("/api/clusters/create", json=request(pid, vols, zone=REGION + "b"))
    assert r.status_code == 202, r.text
    body = r.json()
    cid = body["id"]
    assert (body["host"], body["allocated_public_ips"], body["available_public_ips"]) == ("aws", [], [])
    uuid = e.rows("SELECT value FROM infos WHERE name = 'UUID' AND deleted_at IS NULL")[0][0]
    ec2 = e.boto("ec2")

    [eip] = ec2.describe_addresses()["Addresses"]
    assert body["quenlor_ip"] == eip["PublicIp"]
    assert e.rows("SELECT quenlor_ip, execution_provider_id, host FROM clusters WHERE id = %d" % cid)[0] == \
        [eip["PublicIp"], str(pid), "aws"]
    [subnet] = ec2.describe_subnets()["Subnets"]
    assert subnet["AvailabilityZone"] == REGION + "b"
    instances = [i for res in ec2.describe_instances()["Reservations"] for i in res["Instances"]]
    manager = [i for i in instances if tag_map(i).get("Name") == "manager_aws1"]
    node = [i for i in instances if tag_map(i).get("Name") == "DKNode_aws1"]
    assert len(manager) == 1 and len(node) == 1
    assert tag_map(manager[0]) == {"DKState": "Building", "Name": "manager_aws1", "DKClusterName": "aws1",
                                   "ClusterID": str(cid), "Recipe Run": "No recipe", "JORV UUID": uuid}
    node_tags = {"OrvellaResource": "true", "ClusterID": str(cid), "Name": "DKNode_aws1", "DKClusterName": "aws1",
                 "DKNodeType": "primary", "Recipe Run": "No recipe", "JORV UUID": uuid}
    assert tag_map(node[0]) == node_tags
    assert manager[0]["InstanceType"] == "t3.micro" and node[0]["InstanceType"] == "m5.xlarge"
    assert manager[0]["KeyName"] == "manager_vm"

    # Fifteen interfaces on the node in the order of their descriptions; the controller's
    # address on the one at index 1.
    enis = sorted(node[0]["NetworkInterfaces"], key=lambda n: n["Attachment"]["DeviceIndex"])
    assert [n["Description"] for n in enis] == ["DK Mgt", "Openstack PUB", "DK Mgt", "DK Mgt"] + ["External NIC"] * 11
    assert eip["NetworkInterfaceId"] == enis[1]["NetworkInterfaceId"]
    for n in ec2.describe_network_interfaces()["NetworkInterfaces"]:
        owner = n["Attachment"]["InstanceId"]
        assert tag_map(n) == (node_tags if owner == node[0]["InstanceId"] else tag_map(manager[0]))

    [run_node] = [c for c in e.aws.calls("ec2", "RunInstances") if c["params"].get("InstanceType") == "m5.xlarge"]
    p = run_node["params"]
    devices = [(p.get("BlockDeviceMapping.%d.DeviceName" % i), p.get("BlockDeviceMapping.%d.Ebs.Iops" % i),
                p.get("BlockDeviceMapping.%d.Ebs.DeleteOnTermination" % i)) for i in (1, 2, 3)]
    assert devices == [("/dev/sdf", "3000", "true"), ("/dev/sdg", "3000", "false"), ("/dev/sdh", "2000", "true")]
    user_data = base64.b64decode(p["UserData"]).decode()
    assert "\nchassis_id=1\n" in user_data and user_data.endswith("--//")

    wait_end_of_bring_up(e, cid)
    assert status(e, cid) == "Error Creating ManagerVM"
    trail = alerts(e, cid)
    assert [(lvl, d) for lvl, t, d in trail if t == "AWS cluster status"] == [
        ("Success", "Creating VPC"), ("Success", "Creating Subnet"), ("Success", "Creating Security Group"),
        ("Success", "Creating Manager Instance"), ("Success", "Creating DKNodes"),
        ("Success", "Preparing Manager VM"), ("Failure", "Error Creating ManagerVM")]
    assert trail[-1] == ["Failure", "Failed to create AWS cluster", "Prepare manager VM step finished with error."]
    # The cluster never came up: it is not announced as available.
    assert not [a for a in trail if a[1] == "AWS cluster is created"]
    locked_mode_released(e)
    # The volume asked to outlive its instance stays, tagged; nothing else does.
    kept = [v for v in ec2.describe_volumes()["Volumes"] if v["Size"] == 100 and v["VolumeType"] == "io1"]
    assert len(kept) == 1 and tag_map(kept[0])["ClusterID"] == str(cid)
    assert e.admin.delete("/api/clusters/%d" % cid).status_code == 204
    e.wait(lambda: e.rows("SELECT COUNT(*) FROM clusters WHERE id = %d AND deleted_at IS NULL" % cid)[0][0] == "0",
           what="row deleted")
    assert e.aws.leftovers() == {"volume": [kept[0]["VolumeId"]]}


BUILD_FAILURES = [
    # (failing action, its nth call, row status, answer code[, further failing actions])
    ("CreateVpc", 1, "Error Creating VPC", 10100116),
    # A gateway that was never attached is in no VPC: the build deletes it on its way back, and
    # when that fails too the teardown finds it by its tags.
    ("AttachInternetGateway", 1, "Error Creating VPC", 10100116),
    ("AttachInternetGateway", 1, "Error Creating VPC", 10100116, ["DeleteInternetGateway"]),
    ("CreateSubnet", 1, "Error Creating Subnet", 10100117),
    ("CreateSecurityGroup", 1, "Error Creating Security Group", 10100118),
    ("RunInstances", 1, "Error Creating ManagerVM", 10100119),
    ("ImportKeyPair", 1, "Error Creating ManagerVM", 10100119),
    ("CreateNetworkInterface", 3, "Error Creating Nics", 10100120),
    ("AllocateAddress", 1, "Error Creating Nics", 10100120),
    ("AssociateAddress", 1, "Error Creating Nics", 10100120),
    ("RunInstances", 2, "Error Creating DK Nodes", 10100121),
]


@pytest.mark.parametrize("action,nth,want,code,more", [f if len(f) == 5 else f + ([],) for f in BUILD_FAILURES])
def test_a_failing_build_step_ends_with_its_status_and_leaves_only_tagged_objects(build_env, action, nth, want, code,
                                                                                  more):
    e = build_env
    pid = e.execution_provider()
    e.aws.add_fault(action, code="InvalidParameterValue", status=400, nth=nth, times=1)
    for other in more:
        e.aws.add_fault(other, code="DependencyViolation", status=400, nth=1, times=1)
    r = e.admin.post("/api/clusters/create", json=request(pid, [{"ebs_type": "gp2", "size": 10}]))
    assert (r.status_code, error(r)[0]) == (500, code), r.text
    [[cid]] = e.rows("SELECT id FROM clusters WHERE name = 'aws1'")
    cid = int(cid)
    assert status(e, cid) == want
    last = alerts(e, cid)[-1]
    assert last[:2] == ["Failure", "Failed to create AWS cluster"]
    # The error status is written without a status alert of its own.
    assert not [a for a in alerts(e, cid) if a[2] == want]
    everything_billed_is_tagged(e, cid)
    locked_mode_released(e)
    delete_and_expect_nothing_left(e, cid)


def test_requests_refused_before_anything_is_made(build_env):
    e = build_env
    pid = e.execution_provider()
    gp = {"ebs_type": "gp2", "size": 10}
    two = [{"node_type": "primary", "vm_type": "m5.xlarge"}, {"node_type": "secondary", "vm_type": "m5.xlarge"}]
    cases = [
        (request(pid, node_types=[]), 422, 10100105),
        (request(pid, node_types=two), 422, 10100105),
        (request(pid, [gp] * 22), 422, 10100105),
        (request(pid, [{"ebs_type": "gp3", "size": 1}]), 422, 10100105),
        (request(None), 422, 10100105),
        (request(e.general_provider()), 422, 10100105),
    ]
    e.aws.clear_log()
    for body, st, code in cases:
        r = e.admin.post("/api/clusters/create", json=body)
        assert (r.status_code, error(r)[0]) == (st, code), (body, r.text)
    assert error(e.admin.post("/api/clusters/create", data="{"))[0] == 10100114
    # The quota check runs before the row is made.
    e.aws.set_quota("vpc", "L-F678F1CE", 0)
    r = e.admin.post("/api/clusters/create", json=request(pid))
    assert (r.status_code, error(r)[0]) == (500, 10100145), r.text
    assert "Insufficient VPCs." in error(r)[1]
    assert e.rows("SELECT COUNT(*) FROM clusters")[0][0] == "0"
    assert [c for c in e.aws.calls("ec2") if not c["action"].startswith("Describe")] == []
    descs = [d for _, _, d in e.rows("SELECT level, title, description FROM alerts WHERE cluster_id = 0")]
    assert descs.count("Cluster's parameters validation has failed.") == 6
    assert "QUOTA service checking failed" in descs


def _set_key(e, line):
    conf = os.path.join(e.utils, "corald.conf")
    with open(conf) as f:
        text = f.read()
    with open(conf, "w") as f:
        f.write(text.replace("hmac_key=%s\n" % e.frame_key, line))


def _no_key(e):
    _set_key(e, 'hmac_key = ""\n')


def _long_key(e):
    _set_key(e, "hmac_key=%s\n" % ("k" * 26))


def _no_files(e):
    for f in ("add_dk.py", "sn_set_primary.sh"):
        os.unlink(os.path.join(e.utils, f))


def _no_bind_interface(e):
    conf = os.path.join(e.utils, "corald.conf")
    with open(conf) as f:
        lines = [l for l in f.read().splitlines(True) if not l.startswith("bind_interface")]
    with open(conf, "w") as f:
        f.writelines(lines)


def _adding(line):
    """A spoiler that ends the server's corald.conf with the line."""
    def spoil(e):
        with open(os.path.join(e.utils, "corald.conf"), "a") as f:
            f.write(line)
    return spoil


def _line(prefix=None):
    """The number of the shipped corald.conf's line that begins with prefix; without one, of the
    line added after its last."""
    with open(os.path.join(ROOT, "scripts", "manager_utils", "corald.conf")) as f:
        lines = f.read().splitlines()
    return [l.startswith(prefix) for l in lines].index(True) + 1 if prefix else len(lines) + 1


UNUSABLE_FOLDERS = [
    # (case, how the folder is spoiled, the reason the status and the answer give)
    ("no key", _no_key, "hmac_key of corald.conf is not set"),
    ("key too long", _long_key,
     "corald.conf line %d: Incorrect hmac_key value (at most 25 characters)" % _line("hmac_key=")),
    ("missing files", _no_files, "missing manager VM files: add_dk.py, sn_set_primary.sh"),
    ("no bind_interface", _no_bind_interface, "corald.conf has no bind_interface line"),
    # what the daemon would refuse on the manager VM, and the port the bring-up asks it at
    ("unknown key", _adding("pid_fle = /run/x.pid\n"),
     "corald.conf line %d: Unknown config option `pid_fle' (corald would not start" % _line()),
    ("value out of range", _adding("stats_interval = 86401\n"),
     "corald.conf line %d: Incorrect stats_interval value (allowed: 0 to 86400)" % _line()),
    ("other port", _adding("api_port = 8001\n"), "corald.conf: api_port must be 8000"),
    # what rawctl would refuse in the system copy: a key the daemon takes, and the tool does not
    ("daemon key", _adding("syslog_priority = debug\n"),
     "corald.conf line %d: Unknown config option `syslog_priority' (rawctl would refuse" % _line()),
]


@pytest.mark.parametrize("case,spoil,why", UNUSABLE_FOLDERS, ids=[c[0] for c in UNUSABLE_FOLDERS])
def test_a_build_without_the_manager_vm_files_is_refused_before_any_aws_call(build_env, case, spoil, why):
    e = build_env
    pid = e.execution_provider()
    spoil(e)
    e.aws.clear_log()
    r = e.admin.post("/api/clusters/create", json=request(pid))
    assert (r.status_code, error(r)[0]) == (500, 10100196), r.text
    assert why in error(r)[1] and e.utils in error(r)[1]
    # Nothing was asked of AWS, so nothing was made there.
    assert e.aws.calls() == [] and e.aws.leftovers() == {}
    [[cid]] = e.rows("SELECT id FROM clusters WHERE name = 'aws1'")
    cid = int(cid)
    assert status(e, cid).startswith("Error Manager VM Files: " + why)
    assert alerts(e, cid)[-1][:2] == ["Failure", "Failed to create AWS cluster"] and why in alerts(e, cid)[-1][2]
    locked_mode_released(e)
    delete_and_expect_nothing_left(e, cid)
    # The value of a key, even one refused, is never written to the log.
    assert "k" * 26 not in e.srv.log(since_start=False) and e.frame_key not in e.srv.log(since_start=False)


def _crash(e, point):
    """Arms the point, restarts the server, and makes the build that dies there."""
    pid = e.execution_provider()
    e.srv.extra_env["JORV_CRASH_POINT"] = point
    e.srv.restart()
    e.admin = wait_admin(e.srv)
    with pytest.raises(requests.exceptions.ConnectionError):
        e.admin.post("/api/clusters/create", json=request(pid, [{"ebs_type": "gp2", "size": 10}]), timeout=60)
    e.wait(lambda: not e.srv.alive(), what="the crash")
    assert "crash point reached" in e.srv.log()
    del e.srv.extra_env["JORV_CRASH_POINT"]
    e.srv.start()
    e.admin = wait_admin(e.srv)
    return pid


CRASHES = [
    # (crash point, the statuses the restarted server may show)
    ("aws.build.row", ["disabled"]),
    ("aws.build.vpc", ["Error Creating VPC"]),
    ("aws.build.subnet", ["Error Creating Subnet"]),
    ("aws.build.group", ["Error Creating Security Group"]),
    ("aws.build.manager", ["Error Creating ManagerVM"]),
    ("aws.build.node", ["Error Creating DK Nodes"]),
    # The bring-up may have begun before the build answered.
    ("aws.build.started", ["Error Creating DK Nodes", "Error Creating ManagerVM"]),
]


@pytest.mark.parametrize("point,want", CRASHES, ids=[c[0] for c in CRASHES])
def test_a_build_killed_between_its_steps_is_marked_failed_and_deleted_without_leftovers(build_env, point, want):
    e = build_env
    pid = _crash(e, point)
    [[cid]] = e.rows("SELECT id FROM clusters WHERE name = 'aws1'")
    cid = int(cid)
    # The start-up repair marks a build that no process runs any more as failed, where a user
    # sees it; a row that had not begun its steps shows as made.
    e.wait(lambda: status(e, cid) in want, what="the repair (status %s)" % status(e, cid))
    if want != ["disabled"]:
        # The repair writes the status first, then its status alert, then its own alert.
        e.wait(lambda: alerts(e, cid)[-1][1] == "Failed to create AWS cluster",
               what="the repair's alert (alerts %s)" % alerts(e, cid)[-2:])
        last = alerts(e, cid)[-1]
        assert last[:2] == ["Failure", "Failed to create AWS cluster"] and "The server stopped" in last[2]
    locked_mode_released(e)
    delete_and_expect_nothing_left(e, cid)
    # Nothing stays taken: the same build is made again.
    r = e.admin.post("/api/clusters/create", json=request(pid))
    assert r.status_code == 202, r.text
