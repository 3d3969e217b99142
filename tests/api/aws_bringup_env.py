"""What the AWS bring-up suites share: a server against the AWS simulator whose manager VMs are
network namespaces of the test with a real sshd (tests/pylib/manager_vm.py), the folder of files
the server ships to them as scripts/manager_utils/install.sh installs it (with a frame key the
test sets), and helpers.

    e = make_env(jorv_factory, mariadb, tmp_path, vms=2, config={...})
    e.vms, e.utils, e.frame_key       # the ManagerVMs, the installed folder, its frame key
    cid = build(e, pid, "aws1", e.vms[0])
    node_of(e, cid)                   # the node's instance as EC2 describes it
    close_env(e)
"""

import os
import subprocess

from aws_env import IMAGE, REGION, AwsEnv, install_manager_utils
from manager_vm import ManagerVM

# Every wait of the bring-up is one try.
ONE_TRY = {"management_aliveness_timeout_mins": 1, "power_on_controller_aliveness_timeout_mins": 1,
           "create_node_timeout_mins": 1, "default_node_reboot_timeout": 0, "default_timeout": 1,
           "osd_is_up_timeout_mins": 1, "node_aliveness_timeout_mins": 1,
           "aws_cluster_exist_disk_timeout_mins": 1, "aws_cluster_becomes_enabled_timeout_mins": 1}


def make_env(jorv_factory, mariadb, tmp_path, vms=1, config=None, config_of=None):
    """config_of(vms) gives settings that depend on the manager VMs."""
    os.environ.setdefault("AWS_CONFIG_FILE", os.devnull)
    key = tmp_path / "manager_vm.pem"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    utils, frame_key = install_manager_utils(tmp_path)
    home_at = tmp_path / "ubuntu"
    made = []
    try:
        for _ in range(vms):
            made.append(ManagerVM(tmp_path, (tmp_path / "manager_vm.pem.pub").read_text(), home_at).__enter__())
        cfg = {"manager_vm_node_type": "t3.micro",
               "dk_image_name": {"manager": "ubuntu-manager", "primary": IMAGE},
               "jorv_private_key_path": str(key), "jorv_public_key_path": str(key) + ".pub",
               "ssh_known_hosts_file": str(tmp_path / "known_hosts"),
               "scripts_path": str(tmp_path / "scripts"),
               "manager_vm_path": str(home_at) + "/"}
        cfg.update(ONE_TRY)
        cfg.update(config or {})
        cfg.update(config_of(made) if config_of else {})
        e = AwsEnv(jorv_factory, mariadb, config=cfg)
    except BaseException:
        for vm in made:
            vm.close()
        raise
    e.aws.add_image("ubuntu-manager", region=REGION, owner="123456789012")
    e.aws.add_image(IMAGE, region=REGION, owner="123456789012")
    e.vms, e.utils, e.frame_key = made, utils, frame_key
    return e


def close_env(e):
    e.close()
    for vm in e.vms:
        vm.close()


def status(e, cid):
    rows = e.rows("SELECT status FROM clusters WHERE id = %d" % cid)
    return rows[0][0] if rows else None


def build(e, pid, name, vm, vm_type="m5.xlarge", volumes=(), private=()):
    e.aws.preset_addresses(public=[vm.addr], private=list(private))
    r = e.admin.post("/api/clusters/create", json={
        "name": name, "execution_provider_id": pid, "region": REGION,
        "vm_node_types": [{"node_type": "primary", "vm_type": vm_type, "volumes": list(volumes)}]})
    assert r.status_code == 202, r.text
    return r.json()["id"]


def node_of(e, cid):
    ec2 = e.boto("ec2")
    for res in ec2.describe_instances(Filters=[{"Name": "tag:ClusterID", "Values": [str(cid)]}])["Reservations"]:
        for i in res["Instances"]:
            if any(t["Key"] == "DKNodeType" for t in i.get("Tags", [])):
                return i


def mac0(node):
    return [n for n in node["NetworkInterfaces"] if n["Attachment"]["DeviceIndex"] == 0][0]["MacAddress"]
