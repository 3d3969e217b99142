"""botocore, an independent client, drives the simulator: it proves the simulator's wire
protocol (signatures, query/JSON/REST shapes, paging, errors) before our client is checked
against it."""

import json
import time
import urllib.error

import pytest
from botocore.exceptions import ClientError, WaiterError

REGION = "eu-central-1"


def code_of(excinfo):
    return excinfo.value.response["Error"]["Code"]


def test_ec2_describes_page_to_the_end_with_page_size_one(sim, boto):
    ec2 = boto("ec2")
    made = [ec2.create_vpc(CidrBlock="10.%d.0.0/16" % i)["Vpc"]["VpcId"] for i in range(3)]
    sim.configure(page_size=1)
    sim.clear_log()
    pages = list(ec2.get_paginator("describe_vpcs").paginate())
    assert [len(p["Vpcs"]) for p in pages] == [1, 1, 1]
    assert [v["VpcId"] for p in pages for v in p["Vpcs"]] == made
    calls = sim.calls("ec2", "DescribeVpcs")
    assert [c["params"].get("NextToken") for c in calls] == [None, "tok-1", "tok-2"]
    assert all(c["signature_ok"] for c in calls)


def test_ec2_build_and_teardown_leave_nothing(sim, boto):
    ec2 = boto("ec2")
    image = sim.add_image("DKImage_v4.2.10", region=REGION)[0]
    sim.preset_addresses(private=["127.0.0.55"], public=["127.0.0.56"])
    tags = [{"Key": "ClusterID", "Value": "7"}, {"Key": "JORV UUID", "Value": "u-1"}]
    vpc = ec2.create_vpc(CidrBlock="172.37.0.0/16",
                         TagSpecifications=[{"ResourceType": "vpc", "Tags": tags}])["Vpc"]["VpcId"]
    ec2.get_waiter("vpc_available").wait(VpcIds=[vpc], WaiterConfig={"Delay": 0, "MaxAttempts": 3})
    ec2.modify_vpc_attribute(VpcId=vpc, EnableDnsHostnames={"Value": True})
    igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
    ec2.create_tags(Resources=[igw], Tags=tags)
    rtb = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc]}])["RouteTables"]
    assert len(rtb) == 1
    ec2.create_route(RouteTableId=rtb[0]["RouteTableId"], DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
    subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="172.37.0.0/16")["Subnet"]["SubnetId"]
    ec2.modify_subnet_attribute(SubnetId=subnet, MapPublicIpOnLaunch={"Value": True})
    sg = ec2.create_security_group(GroupName="DKSG-7", Description="DKSG-7", VpcId=vpc)["GroupId"]
    ec2.authorize_security_group_ingress(GroupId=sg, IpPermissions=[
        {"IpProtocol": "-1", "IpRanges": [{"CidrIp": "0.0.0.0/0", "Description": "all"}]}])
    ec2.import_key_pair(KeyName="manager_vm", PublicKeyMaterial=b"ssh-rsa AAAAB3NzaC1yc2E= me@host")
    with pytest.raises(ClientError) as e:
        ec2.import_key_pair(KeyName="manager_vm", PublicKeyMaterial=b"ssh-rsa AAAAB3NzaC1yc2F= other")
    assert code_of(e) == "InvalidKeyPair.Duplicate"
    assert ec2.describe_key_pairs(KeyNames=["manager_vm"], IncludePublicKey=True)["KeyPairs"][0][
        "PublicKey"] == "ssh-rsa AAAAB3NzaC1yc2E= me@host"

    run = ec2.run_instances(ImageId=image, InstanceType="m5.large", MinCount=1, MaxCount=1, KeyName="manager_vm",
                            SecurityGroupIds=[sg], SubnetId=subnet,
                            BlockDeviceMappings=[{"DeviceName": "/dev/sdb", "Ebs": {"VolumeSize": 10,
                                                                                    "VolumeType": "gp3"}}],
                            TagSpecifications=[{"ResourceType": "instance", "Tags": tags}])
    iid = run["Instances"][0]["InstanceId"]
    assert run["Instances"][0]["State"]["Name"] == "pending"
    ec2.get_waiter("instance_running").wait(InstanceIds=[iid], WaiterConfig={"Delay": 0, "MaxAttempts": 5})
    inst = ec2.describe_instances(Filters=[{"Name": "tag:ClusterID", "Values": ["7"]},
                                           {"Name": "tag:JORV UUID", "Values": ["u-1"]}])
    i = inst["Reservations"][0]["Instances"][0]
    assert (i["PrivateIpAddress"], i["PublicIpAddress"]) == ("127.0.0.55", "127.0.0.56")
    assert i["CpuOptions"]["CoreCount"] == 1
    eni = i["NetworkInterfaces"][0]["NetworkInterfaceId"]

    alloc = ec2.allocate_address(Domain="vpc")
    ec2.create_tags(Resources=[alloc["AllocationId"]], Tags=tags + [{"Key": "OrvellaResource", "Value": "true"}])
    assoc = ec2.associate_address(AllocationId=alloc["AllocationId"], NetworkInterfaceId=eni)["AssociationId"]
    found = ec2.describe_addresses(Filters=[{"Name": "tag:OrvellaResource", "Values": ["true"]}])["Addresses"]
    assert [(a["PublicIp"], a["PrivateIpAddress"]) for a in found] == [(alloc["PublicIp"], "127.0.0.55")]
    with pytest.raises(ClientError) as e:
        ec2.release_address(AllocationId=alloc["AllocationId"])
    assert code_of(e) == "InvalidIPAddress.InUse"
    with pytest.raises(ClientError) as e:
        ec2.delete_vpc(VpcId=vpc)
    assert code_of(e) == "DependencyViolation"

    # The teardown, in the order the server makes it.
    ec2.disassociate_address(AssociationId=assoc)
    ec2.release_address(AllocationId=alloc["AllocationId"])
    ec2.terminate_instances(InstanceIds=[iid])
    ec2.get_waiter("instance_terminated").wait(InstanceIds=[iid], WaiterConfig={"Delay": 0, "MaxAttempts": 5})
    assert ec2.describe_network_interfaces(Filters=[{"Name": "subnet-id", "Values": [subnet]}])[
        "NetworkInterfaces"] == []
    ec2.delete_security_group(GroupId=sg)
    ec2.delete_subnet(SubnetId=subnet)
    for g in ec2.describe_internet_gateways(Filters=[{"Name": "attachment.vpc-id", "Values": [vpc]}])[
            "InternetGateways"]:
        ec2.detach_internet_gateway(InternetGatewayId=g["InternetGatewayId"], VpcId=vpc)
        ec2.delete_internet_gateway(InternetGatewayId=g["InternetGatewayId"])
    ec2.delete_vpc(VpcId=vpc)
    assert sim.leftovers() == {}
    assert all(c["signature_ok"] for c in sim.calls())


def test_s3_put_list_multipart_and_get(sim, boto, tmp_path):
    s3 = boto("s3")
    s3.create_bucket(Bucket="backups", CreateBucketConfiguration={"LocationConstraint": REGION})
    for k in ("a/1", "a/2 with space", "b/ü+$=&"):
        s3.put_object(Bucket="backups", Key=k, Body=k.encode())
    sim.configure(page_size=1, min_part_size=4)
    keys = [o["Key"] for p in s3.get_paginator("list_objects_v2").paginate(Bucket="backups")
            for o in p.get("Contents", [])]
    assert keys == ["a/1", "a/2 with space", "b/ü+$=&"]
    assert len(sim.calls("s3", "ListObjectsV2")) == 3
    assert s3.get_object(Bucket="backups", Key="b/ü+$=&")["Body"].read() == "b/ü+$=&".encode()

    up = s3.create_multipart_upload(Bucket="backups", Key="big")["UploadId"]
    parts = [{"PartNumber": n, "ETag": s3.upload_part(Bucket="backups", Key="big", UploadId=up, PartNumber=n,
                                                       Body=body)["ETag"]}
             for n, body in ((1, b"12345"), (2, b"678"))]
    s3.complete_multipart_upload(Bucket="backups", Key="big", UploadId=up, MultipartUpload={"Parts": parts})
    assert s3.get_object(Bucket="backups", Key="big")["Body"].read() == b"12345678"
    assert s3.head_object(Bucket="backups", Key="big")["ContentLength"] == 8

    gone = s3.create_multipart_upload(Bucket="backups", Key="gone")["UploadId"]
    s3.upload_part(Bucket="backups", Key="gone", UploadId=gone, PartNumber=1, Body=b"x")
    assert sim.leftovers() == {"multipart_uploads": [["backups", "gone"]]}
    s3.abort_multipart_upload(Bucket="backups", Key="gone", UploadId=gone)
    assert sim.leftovers() == {}

    s3.delete_object(Bucket="backups", Key="a/1")
    with pytest.raises(ClientError) as e:
        s3.head_object(Bucket="backups", Key="a/1")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404
    with pytest.raises(ClientError) as e:
        s3.get_object(Bucket="backups", Key="a/1")
    assert code_of(e) == "NoSuchKey"
    with pytest.raises(ClientError) as e:
        boto("s3", region="us-east-1").list_objects_v2(Bucket="backups")
    assert code_of(e) == "AuthorizationHeaderMalformed"


def test_a_throttled_call_is_retried(sim, boto):
    sim.add_fault("DescribeRegions", code="RequestLimitExceeded", status=503, message="Request limit exceeded.",
                  times=2)
    regions = boto("ec2").describe_regions(AllRegions=True)["Regions"]
    assert REGION in [r["RegionName"] for r in regions]
    assert [(c["status"], c["error_code"]) for c in sim.calls("ec2", "DescribeRegions")] == [
        (503, "RequestLimitExceeded"), (503, "RequestLimitExceeded"), (200, None)]

    # A fault that outlasts the attempts reaches the caller with its code.
    sim.add_fault("GetServiceQuota", code="TooManyRequestsException", status=400, times=5)
    with pytest.raises(ClientError) as e:
        boto("service-quotas", retries=2).get_service_quota(ServiceCode="vpc", QuotaCode="L-F678F1CE")
    assert code_of(e) == "TooManyRequestsException"
    assert len(sim.calls("servicequotas", "GetServiceQuota")) == 3


@pytest.mark.parametrize("service,call,code", [
    ("ec2", lambda c: c.describe_vpcs(), "AuthFailure"),
    ("iam", lambda c: c.get_user(), "SignatureDoesNotMatch"),  # refused: wrong secret (region: below)
    ("sts", lambda c: c.get_caller_identity(), "SignatureDoesNotMatch"),
    ("service-quotas", lambda c: c.get_service_quota(ServiceCode="ec2", QuotaCode="L-0263D0A3"),
     "InvalidSignatureException"),
    ("s3", lambda c: c.list_objects_v2(Bucket="any"), "SignatureDoesNotMatch"),
])
def test_a_bad_signature_is_refused(sim, boto, service, call, code):
    sim.create_bucket("any", REGION)
    with pytest.raises(ClientError) as e:
        call(boto(service, secret="not-the-secret"))
    assert code_of(e) == code
    log = sim.calls()
    assert len(log) == 1 and not log[0]["signature_ok"] and log[0]["error_code"] == code
    with pytest.raises(ClientError) as e:
        call(boto(service, access_key="AKIAUNKNOWN0000000000"))
    assert code_of(e) in ("AuthFailure", "InvalidClientTokenId", "UnrecognizedClientException",
                          "InvalidAccessKeyId")


def test_identity_and_quotas(sim, boto):
    assert boto("iam", region="us-east-1").get_user()["User"]["Arn"] == "arn:aws:iam::123456789012:user/jorv"
    assert boto("sts").get_caller_identity()["Account"] == "123456789012"
    sq = boto("service-quotas")
    sim.set_quota("vpc", "L-F678F1CE", 7)
    assert sq.get_service_quota(ServiceCode="vpc", QuotaCode="L-F678F1CE")["Quota"]["Value"] == 7.0
    sim.configure(page_size=1)
    codes = [q["QuotaCode"] for p in sq.get_paginator("list_service_quotas").paginate(ServiceCode="vpc")
             for q in p["Quotas"]]
    assert codes == ["L-DF5E4CA3", "L-E79EC296", "L-F678F1CE"]
    with pytest.raises(ClientError) as e:
        sq.get_service_quota(ServiceCode="vpc", QuotaCode="L-NOPE")
    assert code_of(e) == "NoSuchResourceException"
    # IAM is signed in us-east-1 only.
    with pytest.raises(ClientError) as e:
        boto("iam", region="eu-west-1").get_user()
    assert code_of(e) in ("SignatureDoesNotMatch",)


def test_zones_offerings_images_and_waiter_failure(sim, boto):
    ec2 = boto("ec2", region="eu-west-1")
    assert [z["ZoneName"] for z in ec2.describe_availability_zones(
        Filters=[{"Name": "region-name", "Values": ["eu-west-1"]}])["AvailabilityZones"]] == ["eu-west-1a", "eu-west-1b"]
    sim.configure(page_size=2)
    offers = [o["InstanceType"] for p in ec2.get_paginator("describe_instance_type_offerings").paginate(
        LocationType="availability-zone", Filters=[{"Name": "location", "Values": ["eu-west-1b"]}])
        for o in p["InstanceTypeOfferings"]]
    assert len(offers) == 8 and len(sim.calls("ec2", "DescribeInstanceTypeOfferings")) == 4
    sim.add_image("DK", region="eu-west-1", product_codes=["pc1"], creation_date="2024-02-01T00:00:00.000Z")
    sim.add_image("DK", region="eu-west-1", product_codes=["pc1"], creation_date="2024-03-01T00:00:00.000Z")
    imgs = ec2.describe_images(Filters=[{"Name": "product-code", "Values": ["pc1"]}])["Images"]
    assert sorted(i["CreationDate"] for i in imgs) == ["2024-02-01T00:00:00.000Z", "2024-03-01T00:00:00.000Z"]
    assert boto("ec2", region="us-east-1").describe_images(Filters=[{"Name": "name", "Values": ["D*"]}])["Images"] == []
    t = ec2.describe_instance_types(InstanceTypes=["m5.xlarge"])["InstanceTypes"][0]
    assert t["VCpuInfo"]["DefaultVCpus"] == 4
    with pytest.raises(ClientError) as e:
        ec2.describe_instance_types(InstanceTypes=["x9.none"])
    assert code_of(e) == "InvalidInstanceType"
    with pytest.raises(WaiterError):
        ec2.get_waiter("vpc_available").wait(VpcIds=["vpc-00000000000000bad"],
                                             WaiterConfig={"Delay": 0, "MaxAttempts": 2})


def test_a_simulator_of_its_own_driven_over_the_control_api(boto):
    import botocore.session
    from botocore.config import Config

    from aws import spawn
    proc, ctl = spawn()
    try:
        ec2 = botocore.session.get_session().create_client(
            "ec2", region_name=REGION, endpoint_url=ctl.url, aws_access_key_id=ctl.access_key,
            aws_secret_access_key=ctl.secret_key, config=Config(retries={"max_attempts": 0}))
        ctl.fault("CreateVpc", code="VpcLimitExceeded", status=400, message="The maximum number of VPCs has been reached.")
        with pytest.raises(ClientError) as e:
            ec2.create_vpc(CidrBlock="10.0.0.0/16")
        assert code_of(e) == "VpcLimitExceeded"
        vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        ctl.preset_addresses(elastic=["127.0.0.80"])
        assert ec2.allocate_address(Domain="vpc")["PublicIp"] == "127.0.0.80"
        assert ctl.actions("ec2") == ["CreateVpc", "CreateVpc", "AllocateAddress"]
        assert set(ctl.leftovers()) == {"vpc", "address"} and ctl.leftovers()["vpc"] == [vpc]
        # State set up through the control API is what a client sees, and stays out of the log.
        sub = ctl.ec2_call("CreateSubnet", REGION, VpcId=vpc, CidrBlock="10.0.1.0/24")["subnet"]["subnetId"]
        eni = ctl.ec2_call("CreateNetworkInterface", REGION, SubnetId=sub,
                           PrivateIpAddress="10.0.1.9")["networkInterface"]["networkInterfaceId"]
        got = ec2.describe_network_interfaces(Filters=[{"Name": "private-ip-address", "Values": ["10.0.1.9"]}])
        assert [n["NetworkInterfaceId"] for n in got["NetworkInterfaces"]] == [eni]
        assert ctl.actions("ec2") == ["CreateVpc", "CreateVpc", "AllocateAddress", "DescribeNetworkInterfaces"]
        with pytest.raises(urllib.error.HTTPError) as refused:
            ctl.ec2_call("CreateNetworkInterface", REGION, SubnetId="subnet-none")
        assert refused.value.code == 400
        assert json.loads(refused.value.read())["error"] == "InvalidSubnetID.NotFound"
        ctl.reset()
        assert ctl.leftovers() == {} and ctl.calls() == []
    finally:
        proc.terminate()
        proc.wait()


def test_spoiled_answers_as_botocore_reads_them(sim, boto):
    """The simulator's redirect, trickle and elements misbehaviours are answers that a real
    client reads as such: a refusal with the redirect's status, a slow but good answer, and an
    answer whose extra elements change nothing."""
    ec2 = boto("ec2", retries=1)
    for status in (301, 302, 307):
        sim.misbehave("DescribeRegions", "redirect", status=status, times=1)
        with pytest.raises(ClientError) as e:
            ec2.describe_regions()
        assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == status
        assert e.value.response["ResponseMetadata"]["HTTPHeaders"]["location"].startswith("http://127.0.0.1:9/")

    sim.misbehave("DescribeRegions", "elements", size=1 << 20, times=1)
    r = ec2.describe_regions()
    assert REGION in [x["RegionName"] for x in r["Regions"]]
    assert int(r["ResponseMetadata"]["HTTPHeaders"]["content-length"]) > (1 << 20) - 8

    # The real answer, padded with blanks, at 1,000 bytes/s.
    plain = ec2.describe_regions()["Regions"]
    sim.misbehave("DescribeRegions", "trickle", size=1500, rate=1000, times=1)
    start = time.monotonic()
    assert ec2.describe_regions()["Regions"] == plain
    assert time.monotonic() - start > 1.2
