"""Our C++ client (aws_tool call) drives the simulator through every typed operation, in the order
a cluster build, its elastic IPs, the provider checks and its teardown use them; the simulator's
request log shows what went on the wire."""

import hashlib
import os

import pytest

REGION = "eu-central-1"
TAGS = {"ClusterID": "7", "JORV UUID": "u-1"}
BY_TAG = {"tag:ClusterID": ["7"], "tag:JORV UUID": ["u-1"]}
KEY = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ== jorv@server"


def setup_fault(action, code, status, times=1):
    return lambda sim: sim.add_fault(action, code=code, status=status, times=times)


def page_size(n):
    return lambda sim: sim.configure(page_size=n)


# label, operation, arguments (from what earlier rows kept), check of the result (may keep values
# in `kept`), the actions the simulator must have seen (None: the operation once), set-up.
STEPS = [
    ("regions, throttled twice then answered", "DescribeRegions", lambda k: {"all_regions": True},
     lambda k, r: REGION in [x["region_name"] for x in r],
     ["DescribeRegions"] * 3, setup_fault("DescribeRegions", "RequestLimitExceeded", 503, times=2)),
    ("zones of the region", "DescribeAvailabilityZones", lambda k: {"filters": {"region-name": [REGION]}},
     lambda k, r: [z["zone_name"] for z in r] == [REGION + "a", REGION + "b", REGION + "c"], None, None),
    ("offerings of a zone, every page", "DescribeInstanceTypeOfferings",
     lambda k: {"filters": {"location": [REGION + "a"]}, "max_results": 1000},
     lambda k, r: len(r) == 8, ["DescribeInstanceTypeOfferings"] * 4, page_size(2)),
    ("image by name", "DescribeImages", lambda k: {"filters": {"name": ["DKImage_v4.2.10"]}},
     lambda k, r: k.update(image=r[0]["image_id"]) or len(r) == 1, None, page_size(None)),
    ("instance type vCPUs", "DescribeInstanceTypes", lambda k: {"instance_types": ["m5.xlarge"]},
     lambda k, r: r[0]["default_vcpus"] == 4, None, None),
    ("create VPC, tagged at creation", "CreateVpc",
     lambda k: {"cidr_block": "172.37.0.0/16", "tag_specifications": {"vpc": TAGS}},
     lambda k, r: k.update(vpc=r["vpc_id"]) or r["tags"] == [{"key": "ClusterID", "value": "7"},
                                                             {"key": "JORV UUID", "value": "u-1"}], None, None),
    ("wait for the VPC", "WaitUntilVpcAvailable", lambda k: {"vpc_id": k["vpc"]}, lambda k, r: r is None,
     ["DescribeVpcs"], None),
    ("DNS host names on", "ModifyVpcAttribute", lambda k: {"vpc_id": k["vpc"]}, lambda k, r: r is None, None, None),
    ("internet gateway", "CreateInternetGateway", lambda k: {"tag_specifications": {"internet-gateway": TAGS}},
     lambda k, r: k.update(igw=r["internet_gateway_id"]) or True, None, None),
    ("attach it", "AttachInternetGateway", lambda k: {"internet_gateway_id": k["igw"], "vpc_id": k["vpc"]},
     lambda k, r: r is None, None, None),
    ("route tables of the VPC", "DescribeRouteTables", lambda k: {"filters": {"vpc-id": [k["vpc"]]}},
     lambda k, r: k.update(rtb=r[0]["route_table_id"]) or (len(r) == 1 and r[0]["main"]), None, None),
    ("default route", "CreateRoute",
     lambda k: {"route_table_id": k["rtb"], "destination_cidr_block": "0.0.0.0/0", "gateway_id": k["igw"]},
     lambda k, r: r is None, None, None),
    ("subnet", "CreateSubnet", lambda k: {"vpc_id": k["vpc"], "cidr_block": "172.37.0.0/16",
                                          "tag_specifications": {"subnet": TAGS}},
     lambda k, r: k.update(subnet=r["subnet_id"]) or r["availability_zone"] == REGION + "a", None, None),
    ("wait for the subnet", "WaitUntilSubnetAvailable", lambda k: {"subnet_id": k["subnet"]},
     lambda k, r: r is None, ["DescribeSubnets"], None),
    ("public IPs on launch", "ModifySubnetAttribute", lambda k: {"subnet_id": k["subnet"]},
     lambda k, r: r is None, None, None),
    ("security group", "CreateSecurityGroup",
     lambda k: {"group_name": "DKSG-7", "description": "DKSG-7", "vpc_id": k["vpc"],
                "tag_specifications": {"security-group": TAGS}},
     lambda k, r: k.update(sg=r) or r.startswith("sg-"), None, None),
    ("wait for the group", "WaitUntilSecurityGroupExists", lambda k: {"group_id": k["sg"]},
     lambda k, r: r is None, ["DescribeSecurityGroups"], None),
    ("ingress", "AuthorizeSecurityGroupIngress", lambda k: {"group_id": k["sg"], "range_description": "all"},
     lambda k, r: r is None, None, None),
    ("key pair", "ImportKeyPair", lambda k: {"key_name": "manager_vm", "public_key_material": KEY},
     lambda k, r: r["key_name"] == "manager_vm", None, None),
    ("a second import is refused", "ImportKeyPair", lambda k: {"key_name": "manager_vm", "public_key_material": KEY},
     lambda k, r: r == "InvalidKeyPair.Duplicate", None, None),
    ("the stored key material", "DescribeKeyPairs", lambda k: {"key_names": ["manager_vm"], "include_public_key": True},
     lambda k, r: r[0]["public_key"] == KEY, None, None),
    ("interface", "CreateNetworkInterface",
     lambda k: {"subnet_id": k["subnet"], "description": "data", "group_ids": [k["sg"]],
                "tag_specifications": {"network-interface": TAGS}},
     lambda k, r: k.update(eni=r["network_interface_id"]) or r["group_ids"] == [k["sg"]], None, None),
    ("wait for the interface", "WaitUntilNetworkInterfaceAvailable", lambda k: {"network_interface_id": k["eni"]},
     lambda k, r: r is None, ["DescribeNetworkInterfaces"], None),
    ("source/destination check off", "ModifyNetworkInterfaceAttribute", lambda k: {"network_interface_id": k["eni"]},
     lambda k, r: r is None, None, None),
    ("manager VM", "RunInstances",
     lambda k: {"image_id": k["image"], "instance_type": "m5.large", "key_name": "manager_vm",
                "security_group_ids": [k["sg"]], "subnet_id": k["subnet"], "tag_specifications": {"instance": TAGS}},
     lambda k, r: k.update(manager=r["instances"][0]["instance_id"]) or r["instances"][0]["state"] == "pending",
     None, lambda sim: sim.preset_addresses(private=["127.0.0.61"], public=["127.0.0.62"])),
    ("node with its interface and a volume", "RunInstances",
     lambda k: {"image_id": k["image"], "instance_type": "m5.xlarge", "key_name": "manager_vm",
                "network_interfaces": [{"device_index": 0, "network_interface_id": k["eni"]}],
                "block_device_mappings": [{"device_name": "/dev/sdb", "volume_size": 20, "volume_type": "gp3",
                                           "delete_on_termination": False}],
                "user_data": "IyEvYmluL2Jhc2g=", "tag_specifications": {"instance": TAGS, "volume": TAGS}},
     lambda k, r: k.update(node=r["instances"][0]["instance_id"]) or
     r["instances"][0]["network_interfaces"][0]["network_interface_id"] == k["eni"], None, None),
    ("wait until running", "WaitUntilInstanceRunning", lambda k: {"ids": [k["manager"]]},
     lambda k, r: r is None, ["DescribeInstances"] * 2, None),
    ("manager's source/destination check off", "ModifyInstanceAttribute", lambda k: {"instance_id": k["manager"]},
     lambda k, r: r is None, None, None),
    ("the cluster's instances by tag, a page each", "DescribeInstances", lambda k: {"filters": BY_TAG},
     lambda k, r: [i["instance_id"] for res in r for i in res["instances"]] == [k["manager"], k["node"]]
     and r[0]["instances"][0]["private_ip_address"] == "127.0.0.61"
     and r[0]["instances"][0]["public_ip_address"] == "127.0.0.62",
     ["DescribeInstances"] * 2, page_size(1)),
    ("find-by-tag reads every page", "DescribeTags", lambda k: {"filters": {"key": ["ClusterID"], "value": ["7"]}},
     lambda k, r: len(r) == 8, ["DescribeTags"] * 8, None),
    ("elastic IP, tagged at allocation", "AllocateAddress",
     lambda k: {"tag_specifications": {"elastic-ip": dict(TAGS, OrvellaResource="true")}},
     lambda k, r: k.update(alloc=r["allocation_id"], eip=r["public_ip"]) or r["public_ip"] == "127.0.0.70",
     None, lambda sim: (sim.configure(page_size=None), sim.preset_addresses(elastic=["127.0.0.70"]))),
    ("associate it with the node's interface", "AssociateAddress",
     lambda k: {"allocation_id": k["alloc"], "network_interface_id": k["eni"]},
     lambda k, r: k.update(assoc=r) or r.startswith("eipassoc-"), None, None),
    ("the cluster's addresses", "DescribeAddresses",
     lambda k: {"filters": dict(BY_TAG, **{"tag:OrvellaResource": ["true"]})},
     lambda k, r: [(a["public_ip"], a["private_ip_address"], a["association_id"]) for a in r]
     == [(k["eip"], "172.37.0.4", k["assoc"])], None, None),
    ("interface of a private address", "DescribeNetworkInterfaces",
     lambda k: {"filters": {"private-ip-address": ["172.37.0.4"]}},
     lambda k, r: [e["network_interface_id"] for e in r] == [k["eni"]], None, None),
    ("an address in use is not released", "ReleaseAddress", lambda k: {"allocation_id": k["alloc"]},
     lambda k, r: r == "InvalidIPAddress.InUse", None, None),
    ("disassociate", "DisassociateAddress", lambda k: {"association_id": k["assoc"]},
     lambda k, r: r is None, None, None),
    ("release", "ReleaseAddress", lambda k: {"allocation_id": k["alloc"]}, lambda k, r: r is None, None, None),
    ("account of the credentials (IAM)", "GetUser", lambda k: {},
     lambda k, r: r["arn"] == "arn:aws:iam::123456789012:user/jorv", None, None),
    ("account of the credentials (STS)", "GetCallerIdentity", lambda k: {},
     lambda k, r: r["account"] == "123456789012", None, None),
    ("VPC quota", "GetServiceQuota", lambda k: {"service_code": "vpc", "quota_code": "L-F678F1CE"},
     lambda k, r: r["Value"] == 5.0, None, None),
    ("a quota that does not exist", "GetServiceQuota", lambda k: {"service_code": "vpc", "quota_code": "L-NONE"},
     lambda k, r: r == "NoSuchResourceException", None, None),
    ("every quota of a service, a page each", "ListServiceQuotas", lambda k: {"service_code": "ec2"},
     lambda k, r: [q["QuotaCode"] for q in r] == ["L-0263D0A3", "L-1216C47A"], ["ListServiceQuotas"] * 2,
     page_size(1)),
    # The teardown.
    ("terminate", "TerminateInstances", lambda k: {"ids": [k["manager"], k["node"]]},
     lambda k, r: [c["current_state"] for c in r] == ["shutting-down"] * 2, None, page_size(None)),
    ("wait until terminated", "WaitUntilInstanceTerminated", lambda k: {"ids": [k["manager"], k["node"]]},
     lambda k, r: r is None, ["DescribeInstances"] * 2, None),
    ("the kept volume", "DescribeVolumes", lambda k: {"filters": BY_TAG},
     lambda k, r: k.update(vol=r[0]["volume_id"]) or (len(r) == 1 and r[0]["state"] == "available"), None, None),
    ("delete it", "DeleteVolume", lambda k: {"volume_id": k["vol"]}, lambda k, r: r is None, None, None),
    ("interfaces left", "DescribeNetworkInterfaces", lambda k: {"filters": BY_TAG},
     lambda k, r: [e["network_interface_id"] for e in r] == [k["eni"]], None, None),
    ("delete the interface", "DeleteNetworkInterface", lambda k: {"network_interface_id": k["eni"]},
     lambda k, r: r is None, None, None),
    ("group by tag", "DescribeSecurityGroups", lambda k: {"filters": BY_TAG},
     lambda k, r: [g["group_id"] for g in r] == [k["sg"]], None, None),
    ("delete the group", "DeleteSecurityGroup", lambda k: {"group_id": k["sg"]}, lambda k, r: r is None, None, None),
    ("subnet by tag", "DescribeSubnets", lambda k: {"filters": BY_TAG},
     lambda k, r: [s["subnet_id"] for s in r] == [k["subnet"]], None, None),
    ("delete the subnet", "DeleteSubnet", lambda k: {"subnet_id": k["subnet"]}, lambda k, r: r is None, None, None),
    ("a VPC with a gateway is not deleted", "DeleteVpc", lambda k: {"vpc_id": k["vpc"]},
     lambda k, r: r == "DependencyViolation", None, None),
    ("gateways of the VPC", "DescribeInternetGateways", lambda k: {"filters": {"attachment.vpc-id": [k["vpc"]]}},
     lambda k, r: [g["internet_gateway_id"] for g in r] == [k["igw"]], None, None),
    ("detach", "DetachInternetGateway", lambda k: {"internet_gateway_id": k["igw"], "vpc_id": k["vpc"]},
     lambda k, r: r is None, None, None),
    ("delete the gateway", "DeleteInternetGateway", lambda k: {"internet_gateway_id": k["igw"]},
     lambda k, r: r is None, None, None),
    ("delete the VPC, failing once with a 5xx", "DeleteVpc", lambda k: {"vpc_id": k["vpc"]},
     lambda k, r: r is None, ["DeleteVpc"] * 2, setup_fault("DeleteVpc", "InternalError", 500)),
    ("key pair gone", "DeleteKeyPair", lambda k: {"key_name": "manager_vm"}, lambda k, r: r is None, None, None),
]


def test_every_operation_against_the_simulator(sim, tool):
    for region in (REGION, "eu-west-1"):
        sim.add_image("DKImage_v4.2.10", region=region)
    kept = {}
    for label, op, args, check, actions, setup in STEPS:
        if setup:
            setup(sim)
        sim.clear_log()
        out = tool(op, args(kept))
        result = out["result"] if "error" not in out else out["error"]["code"]
        assert check(kept, result), "%s: %r" % (label, out)
        log = sim.calls()
        assert [c["action"] for c in log] == (actions or [op]), label
        assert all(c["signature_ok"] for c in log), label
        # IAM is signed in us-east-1, everything else in the client's region.
        assert {c["region"] for c in log} == {"us-east-1" if op == "GetUser" else REGION}, label
        # A pause before each try again: after every refused call but a final one.
        retried = len([c for c in log if c["error_code"]]) - (1 if "error" in out else 0)
        assert len(out["pauses"]) == retried, label
    assert sim.leftovers() == {}


def test_a_launch_retried_after_a_lost_answer_starts_one_instance(sim, tool):
    image = sim.add_image("img", region=REGION)[0]
    vpc = tool("CreateVpc", {"cidr_block": "10.1.0.0/16"})["result"]["vpc_id"]
    subnet = tool("CreateSubnet", {"vpc_id": vpc, "cidr_block": "10.1.0.0/24"})["result"]["subnet_id"]
    # The launch happens, but its answer is lost (a 503 after the effect): the retry carries the
    # same ClientToken and gets the same reservation.
    sim.add_fault("RunInstances", code="ServiceUnavailable", status=503, after=True)
    out = tool("RunInstances", {"image_id": image, "instance_type": "t3.micro", "subnet_id": subnet})
    assert "result" in out and len(out["pauses"]) == 1
    calls = sim.calls("ec2", "RunInstances")
    assert len(calls) == 2 and calls[0]["params"]["ClientToken"] == calls[1]["params"]["ClientToken"]
    assert len(sim.state()["ec2"]["instance"]) == 1


def test_paging_sends_the_token_also_without_max_results(sim, tool):
    for i in range(3):
        assert "result" in tool("CreateVpc", {"cidr_block": "10.%d.0.0/16" % i})
    sim.configure(page_size=1)
    sim.clear_log()
    out = tool("DescribeVpcs")
    assert len(out["result"]) == 3
    calls = sim.calls("ec2", "DescribeVpcs")
    assert [c["params"].get("NextToken") for c in calls] == [None, "tok-1", "tok-2"]
    assert all("MaxResults" not in c["params"] for c in calls)


def test_s3_objects_and_multipart_upload(sim, tool, tmp_path):
    sim.configure(min_part_size=1024)
    assert tool("CreateBucket", {"bucket": "backups"}) == {"result": None, "pauses": []}
    data = os.urandom(5000)
    src = tmp_path / "db.sql.gz"
    src.write_bytes(data)

    sim.clear_log()
    assert "error" not in tool("UploadFile", {"bucket": "backups", "key": "db/2026 12/ü.gz", "path": str(src),
                                              "part_size": 2048})
    assert [c["action"] for c in sim.calls("s3")] == ["CreateMultipartUpload"] + ["UploadPart"] * 3 + [
        "CompleteMultipartUpload"]
    assert [c["params"]["size"] for c in sim.calls("s3", "UploadPart")] == [2048, 2048, 904]
    stored = sim.state()["s3"]["backups"]["objects"]["db/2026 12/ü.gz"]
    assert stored["sha256"] == hashlib.sha256(data).hexdigest()

    dst = tmp_path / "back"
    got = tool("GetObject", {"bucket": "backups", "key": "db/2026 12/ü.gz", "path": str(dst)})
    assert got["result"]["content_length"] == 5000 and dst.read_bytes() == data
    assert tool("HeadObject", {"bucket": "backups", "key": "db/2026 12/ü.gz"})["result"]["content_length"] == 5000
    assert "error" not in tool("PutObjectFromFile", {"bucket": "backups", "key": "small", "path": str(src)})
    assert "error" not in tool("PutObject", {"bucket": "backups", "key": "a+b=c", "body": "x"})

    sim.configure(page_size=1)
    sim.clear_log()
    listed = tool("ListObjectsV2", {"bucket": "backups"})["result"]
    assert [o["key"] for o in listed] == ["a+b=c", "db/2026 12/ü.gz", "small"]
    assert len(sim.calls("s3", "ListObjectsV2")) == 3

    # A missing object: a 404 without a body is still "not found", and a GET leaves no file.
    assert tool("HeadObject", {"bucket": "backups", "key": "none"})["error"]["code"] == "NotFound"
    missing = tmp_path / "missing"
    assert tool("GetObject", {"bucket": "backups", "key": "none", "path": str(missing)})["error"]["code"] == "NoSuchKey"
    assert not missing.exists()
    assert "error" not in tool("DeleteObject", {"bucket": "backups", "key": "small"})
    assert tool("HeadBucket", {"bucket": "nope"})["error"]["code"] == "NotFound"

    # A part that keeps failing: the upload is aborted, no parts stay behind.
    sim.add_fault("UploadPart", code="InternalError", status=500, nth=2, times=3)
    sim.clear_log()
    failed = tool("UploadFile", {"bucket": "backups", "key": "broken", "path": str(src), "part_size": 2048})
    assert failed["error"]["code"] == "InternalError" and len(failed["pauses"]) == 2
    assert [c["action"] for c in sim.calls("s3")][-1] == "AbortMultipartUpload"
    assert sim.leftovers() == {}
    assert "broken" not in sim.state()["s3"]["backups"]["objects"]


def test_endpoint_variables_and_refusals(sim, tool):
    # The per-service variable wins over the general one (which points at a closed port here).
    closed = "http://127.0.0.1:9"
    out = tool("DescribeRegions", extra_env={"AWS_ENDPOINT_URL": closed, "AWS_ENDPOINT_URL_EC2": sim.url})
    assert "result" in out
    out = tool("GetServiceQuota", {"service_code": "ec2", "quota_code": "L-0263D0A3"},
               extra_env={"AWS_ENDPOINT_URL": closed, "AWS_ENDPOINT_URL_SERVICE_QUOTAS": sim.url})
    assert out["result"]["Value"] == 5.0
    out = tool("GetCallerIdentity", extra_env={"AWS_ENDPOINT_URL": closed, "AWS_ENDPOINT_URL_STS": sim.url})
    assert out["result"]["account"] == "123456789012"
    # No answer at all is retried, then reported without an AWS code.
    out = tool("DescribeRegions", extra_env={"AWS_ENDPOINT_URL_EC2": closed})
    assert out["error"]["status"] == 0 and len(out["pauses"]) == 2

    # A call that outlasts the time-out is given up and tried again; a later try that is answered
    # in time succeeds.
    sim.add_fault("DescribeVpcs", code=None, delay=2.0)
    sim.clear_log()
    slow = tool("DescribeVpcs", extra_env={"AWS_TOOL_TIMEOUT_MS": "500"})
    assert "result" in slow and len(slow["pauses"]) == 1
    sim.add_fault("DescribeVpcs", code=None, delay=2.0)
    slow = tool("DescribeVpcs", extra_env={"AWS_TOOL_TIMEOUT_MS": "500", "AWS_TOOL_MAX_ATTEMPTS": "1"})
    assert slow["error"]["status"] == 0 and "timeout" in slow["error"]["message"].lower()

    sim.clear_log()
    bad = tool("DescribeVpcs", secret="wrong")
    assert bad["error"]["code"] == "AuthFailure" and bad["pauses"] == []
    assert [(c["action"], c["signature_ok"]) for c in sim.calls()] == [("DescribeVpcs", False)]
    for op, code in (("GetUser", "SignatureDoesNotMatch"), ("GetServiceQuota", "InvalidSignatureException"),
                     ("ListObjectsV2", "SignatureDoesNotMatch")):
        assert tool(op, {"bucket": "b", "service_code": "ec2", "quota_code": "L-0263D0A3"},
                    secret="wrong")["error"]["code"] == code, op
