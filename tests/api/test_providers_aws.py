"""The AWS side of clusters through the HTTP server against the AWS simulator, checked against
its request log and state: elastic IPs, the teardown of a cluster whose build stopped at any
step, and the quota pre-check of a batch of planned clusters."""

import pytest

from aws_env import REGION, aws_env, locked_mode_released  # noqa: F401  (a fixture)
from accounts import login, make_user, wait_admin
from storage_env import error


def tags(pairs):
    return [{"Key": k, "Value": v} for k, v in pairs.items()]


def cluster_addresses(e):
    return {a["PublicIp"]: a for a in e.boto("ec2").describe_addresses()["Addresses"]}


def test_elastic_ips_allocated_tagged_and_released(aws_env):
    e = aws_env
    pid = e.execution_provider()
    cid = e.aws_cluster(pid)
    uuid = e.uuid(cid)
    e.aws.clear_log()
    r = e.admin.put("/api/clusters/%d/allocate_public_ips/2" % cid)
    assert r.status_code == 200, r.text
    ips = r.json()
    assert len(ips) == 2
    for a in cluster_addresses(e).values():
        got = {t["Key"]: t["Value"] for t in a["Tags"]}
        assert got == {"OrvellaResource": "true", "ClusterID": str(cid), "JORV UUID": uuid}
    # Tagged in the allocation itself, then made sure of.
    alloc = e.aws.calls("ec2", "AllocateAddress")
    assert all(c["params"].get("TagSpecification.1.ResourceType") == "elastic-ip" for c in alloc)
    changes = [c["action"] for c in e.aws.calls("ec2") if not c["action"].startswith("Describe")]
    assert changes == ["AllocateAddress", "CreateTags"] * 2

    # An address whose tagging keeps failing is given back: nothing stays billed and untagged.
    e.aws.add_fault("CreateTags", code="InternalError", status=500, times=2 * 3)
    r = e.admin.put("/api/clusters/%d/allocate_public_ips/1" % cid)
    assert (r.status_code, error(r)[0]) == (500, 10100129)
    assert sorted(cluster_addresses(e)) == sorted(ips)
    assert error(e.admin.put("/api/clusters/%d/allocate_public_ips/17" % cid))[0] == 10100126
    assert error(e.admin.put("/api/clusters/%d/allocate_public_ips/x" % cid))[0] == 10100126

    # A role without a permission in the cluster's resource groups sees no cluster.
    uid, pw = make_user(e.srv, e.admin, "dave")
    dave = login(e.srv, "dave", pw)
    assert error(dave.put("/api/clusters/%d/allocate_public_ips/1" % cid))[:1] == (10100127,)
    assert error(dave.put("/api/clusters/%d/release_public_ips" % cid, json={"ips": ips}))[0] == 10100132

    # Release: the controller's own address and another's address are refused and stay.
    ec2 = e.boto("ec2")
    foreign = ec2.allocate_address(Domain="vpc")["PublicIp"]
    e.sql("UPDATE clusters SET quenlor_ip = '%s' WHERE id = %d" % (ips[0], cid))
    for ip in (ips[0], foreign):
        r = e.admin.put("/api/clusters/%d/release_public_ips" % cid, json={"ips": [ip]})
        assert (r.status_code, error(r)[0]) == (422, 10100134), r.text
    assert sorted(cluster_addresses(e)) == sorted(ips + [foreign])
    # A throttled look-up is tried again.
    e.aws.clear_log()
    e.aws.add_fault("DescribeAddresses", code="RequestLimitExceeded", status=503, times=1)
    r = e.admin.put("/api/clusters/%d/release_public_ips" % cid, json={"ips": [ips[1]]})
    assert r.status_code == 200, r.text
    described = e.aws.calls("ec2", "DescribeAddresses")
    assert [c["error_code"] for c in described][:2] == ["RequestLimitExceeded", None]
    assert sorted(cluster_addresses(e)) == sorted([ips[0], foreign])
    for body in ({}, {"ips": []}):
        assert e.admin.put("/api/clusters/%d/release_public_ips" % cid, json=body).status_code == 200
    assert error(e.admin.put("/api/clusters/x/release_public_ips", data="nope"))[0] == 10100130
    plain = e.cluster("plain")
    assert error(e.admin.put("/api/clusters/%d/allocate_public_ips/1" % plain))[0] == 10100128

    # With a negative retry count nothing is tagged: a failure, and the address goes back.
    e.srv.restart(config={"aws_create_tags_retries": -1})
    e.admin = wait_admin(e.srv)
    before = sorted(cluster_addresses(e))
    r = e.admin.put("/api/clusters/%d/allocate_public_ips/1" % cid)
    assert (r.status_code, error(r)[0]) == (500, 10100129), r.text
    assert sorted(cluster_addresses(e)) == before


def seed_build(e, cid, uuid, up_to, instances=1):
    """What a build leaves when it stopped after `up_to` steps, each resource tagged."""
    ec2 = e.boto("ec2")
    t = {"ClusterID": str(cid), "JORV UUID": uuid}
    made = []
    if up_to >= 1:
        vpc = ec2.create_vpc(CidrBlock="172.37.0.0/16",
                             TagSpecifications=[{"ResourceType": "vpc", "Tags": tags(t)}])["Vpc"]["VpcId"]
        igw = ec2.create_internet_gateway(TagSpecifications=[{"ResourceType": "internet-gateway", "Tags": tags(t)}])
        ec2.attach_internet_gateway(InternetGatewayId=igw["InternetGateway"]["InternetGatewayId"], VpcId=vpc)
        made.append("vpc")
    if up_to >= 2:
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="172.37.0.0/16",
                                   TagSpecifications=[{"ResourceType": "subnet", "Tags": tags(t)}])["Subnet"]["SubnetId"]
        made.append("subnet")
    if up_to >= 3:
        sg = ec2.create_security_group(GroupName="DKSG-%d" % cid, Description="DKSG-%d" % cid, VpcId=vpc,
                                       TagSpecifications=[{"ResourceType": "security-group", "Tags": tags(t)}])["GroupId"]
        made.append("sg")
    if up_to >= 4:
        image = e.aws.add_image("ubuntu", region=REGION, owner="123456789012")[0]
        for i in range(instances):
            eni = ec2.create_network_interface(SubnetId=subnet, Groups=[sg], TagSpecifications=[
                {"ResourceType": "network-interface", "Tags": tags(t)}])["NetworkInterface"]["NetworkInterfaceId"]
            ec2.run_instances(ImageId=image, InstanceType="m5.large", MinCount=1, MaxCount=1,
                              SubnetId=subnet, SecurityGroupIds=[sg],
                              TagSpecifications=[{"ResourceType": "instance", "Tags": tags(t)}])
        made.append("instances")
    if up_to >= 5:
        alloc = ec2.allocate_address(Domain="vpc", TagSpecifications=[
            {"ResourceType": "elastic-ip", "Tags": tags(dict(t, OrvellaResource="true"))}])
        ec2.associate_address(AllocationId=alloc["AllocationId"], NetworkInterfaceId=eni)
        made.append("eip")
    return made


TEARDOWN = [
    # (build steps done, failing action, row status at the end; None: the row is gone)
    (0, None, None),
    (1, None, None),
    (2, None, None),
    (3, None, None),
    (5, None, None),
    (5, "ReleaseAddress", "Error deleting public IPs"),
    (5, "TerminateInstances", "Error deleting DK Nodes"),
    (5, "DeleteNetworkInterface", "Error deleting Networks"),
    (5, "DeleteSecurityGroup", "Error deleting Security Group"),
    (5, "DeleteSubnet", "Error deleting Subnet"),
    (5, "DeleteVpc", "Error deleting VPC"),
    (5, "DescribeInstances", "Error deleting DK Nodes"),
]


@pytest.mark.parametrize("up_to,fault,want", TEARDOWN)
def test_teardown_after_a_build_that_stopped_at_any_step(aws_env, up_to, fault, want):
    e = aws_env
    pid = e.execution_provider()
    cid = e.aws_cluster(pid)
    uuid = e.uuid(cid)
    seed_build(e, cid, uuid, up_to, instances=2)
    # Another server's cluster of the same ID in the same account is never touched.
    e.boto("ec2").create_vpc(CidrBlock="10.9.0.0/16", TagSpecifications=[
        {"ResourceType": "vpc", "Tags": tags({"ClusterID": str(cid), "JORV UUID": "another-server"})}])
    e.aws.configure(page_size=1)
    if fault:
        e.aws.add_fault(fault, code="InternalError", status=500, times=20)
    e.aws.clear_log()
    r = e.admin.delete("/api/clusters/%d" % cid)
    assert r.status_code == 204, r.text
    if want is None:
        e.wait(lambda: e.rows("SELECT COUNT(*) FROM clusters WHERE id = %d AND deleted_at IS NULL" % cid)[0][0] == "0",
               what="row deleted")
        assert len(e.boto("ec2").describe_vpcs()["Vpcs"]) == 1  # only the other server's
        assert e.boto("ec2").describe_addresses()["Addresses"] == []
        assert e.boto("ec2").describe_network_interfaces()["NetworkInterfaces"] == []
        e.srv.wait_log("AWS Cluster deleted")
    else:
        e.wait(lambda: e.rows("SELECT status FROM clusters WHERE id = %d" % cid)[0][0].startswith("Error"),
               what="error status")
        assert e.rows("SELECT status FROM clusters WHERE id = %d" % cid)[0][0] == want
        # Every later step was still tried: the VPC look-up and deletion come last.
        assert e.aws.calls("ec2", "DescribeVpcs")
        assert e.aws.calls("ec2", "DeleteVpc")
    # Every page of every tag look-up was read (one resource a page).
    if up_to >= 4:
        assert len(e.aws.calls("ec2", "DescribeInstances")) >= 2


def test_teardown_without_an_ec2_client_ends_with_an_error_status(aws_env):
    e = aws_env
    pid = e.execution_provider()
    cid = e.aws_cluster(pid)
    e.sql("UPDATE providers SET details = '{\"access_key_id\":\"x\",\"secret_access_key\":\"bm90LWVuY3J5cHRlZA==\"}'")
    e.aws.clear_log()
    assert e.admin.delete("/api/clusters/%d" % cid).status_code == 204
    e.wait(lambda: e.rows("SELECT status FROM clusters WHERE id = %d" % cid)[0][0].startswith("Error"),
           what="error status")
    assert e.aws.calls() == []
    # Locked mode was left again (the job writes its status a moment before it lets go).
    locked_mode_released(e)


def validate(e, entries):
    return e.admin.post("/api/clusters/validate_creation", json={"new_clusters_infrastructure": entries})


def entry(pid, i, nodes=1, node_type="m5.xlarge", region=REGION):
    return {"id": i, "execution_provider_id": pid, "name": "c%d" % i, "node_type": node_type,
            "region": region, "number_of_nodes": nodes}


QUOTA_FLEETS = [
    # (quotas set, existing network interfaces, running instances' types, fleet, expected [ok or code])
    ({("vpc", "L-F678F1CE"): 1}, 0, [], [(1, "m5.xlarge"), (1, "m5.xlarge")], [True, 10100140]),
    ({("vpc", "L-DF5E4CA3"): 40}, 8, [], [(2, "m5.xlarge")], [True]),
    ({("vpc", "L-DF5E4CA3"): 40}, 8, [], [(3, "m5.xlarge")], [10100143]),
    # vCPUs of every node count, the instances that are terminated do not.
    ({("ec2", "L-1216C47A"): 16}, 0, ["m5.xlarge", "terminated:c5.4xlarge"], [(2, "m5.xlarge")], [True]),
    ({("ec2", "L-1216C47A"): 16}, 0, ["m5.xlarge"], [(3, "m5.xlarge")], [10100144]),
    ({("ec2", "L-0263D0A3"): 2}, 0, [], [(1, "m5.xlarge"), (1, "m5.xlarge"), (1, "m5.xlarge")],
     [True, True, 10100142]),
    ({}, 0, [], [(1, "no.such")], [10100153]),
]


@pytest.mark.parametrize("quotas,enis,running,fleet,want", QUOTA_FLEETS)
def test_quota_check_of_a_fleet(aws_env, quotas, enis, running, fleet, want):
    e = aws_env
    pid = e.execution_provider()
    e.sql("UPDATE providers SET account_id = NULL")
    for (service, code), value in quotas.items():
        e.aws.set_quota(service, code, value)
    ec2 = e.boto("ec2")
    if enis or running:
        vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.0.0/16")["Subnet"]["SubnetId"]
        for _ in range(enis):
            ec2.create_network_interface(SubnetId=subnet)
        image = e.aws.add_image("any", region=REGION, owner="123456789012")[0]
        for t in running:
            gone = t.startswith("terminated:")
            r = ec2.run_instances(ImageId=image, InstanceType=t.split(":")[-1], MinCount=1, MaxCount=1,
                                  SubnetId=subnet)
            if gone:
                iid = r["Instances"][0]["InstanceId"]
                ec2.terminate_instances(InstanceIds=[iid])
                ec2.describe_instances(InstanceIds=[iid])
    r = validate(e, [entry(pid, i + 1, n, t) for i, (n, t) in enumerate(fleet)])
    assert r.status_code == 200, r.text
    got = r.json()["validate_cluster_creation"]
    assert [x["id"] for x in got] == list(range(1, len(fleet) + 1))
    for g, w in zip(got, want):
        if w is True:
            assert g["can_create_cluster"] is True and g["error"] == "", g
        else:
            assert g["can_create_cluster"] is False and str(w) in g["error"], g
    assert e.rows("SELECT account_id FROM providers WHERE id = %d" % pid)[0][0] == "123456789012"
    assert len(e.aws.calls("iam", "GetUser")) == 2  # one at creation, one filling the emptied ID


def test_validate_creation_field_rules_and_ebs_limits(aws_env):
    e = aws_env
    nfs = e.general_provider()
    r = validate(e, [{"id": 1, "execution_provider_id": nfs, "name": "x", "node_type": "m5.large",
                      "region": "", "number_of_nodes": 0}])
    assert r.status_code == 422
    body = r.json()
    assert body["code"] == 10126107
    assert [(x["code"], x["detail"]) for x in body["errors"]] == [
        (10126103, "Request entry: 0"), (10126105, "Request entry: 0"), (10126106, "Request entry: 0")]
    assert error(e.admin.post("/api/clusters/validate_creation", data="x"))[0] == 10100152
    r = e.admin.get("/api/clusters/ebs_limits")
    assert r.status_code == 202
    assert [t["storage_type"] for t in r.json()["ebs_disk_types"]] == ["gp2", "gp3", "io1", "io2"]
    assert set(r.json()["ebs_disk_types"][0]) == {"storage_type", "mininum_disk_size", "maximum_disk_size"}
