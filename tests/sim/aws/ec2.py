"""EC2 (query protocol, API 2016-11-15): VPCs, subnets, gateways, route tables, security groups,
tags, key pairs, instances, network interfaces, images, regions, zones, instance types, elastic
IPs and volumes, kept per region."""

import base64
import hashlib
import ipaddress
import itertools
import time

from .common import SimError, filters_of, matches, numbered, numbered_groups, page, tag_set, tag_specs, tags_of

VERSION = "2016-11-15"
XMLNS = "http://ec2.amazonaws.com/doc/2016-11-15/"

DEFAULT_INSTANCE_TYPES = {
    # type: (vCPUs, cores, threads per core, MiB)
    "t3.micro": (2, 1, 2, 1024), "t3.medium": (2, 1, 2, 4096), "m5.large": (2, 1, 2, 8192),
    "m5.xlarge": (4, 2, 2, 16384), "m5.2xlarge": (8, 4, 2, 32768), "c5.4xlarge": (16, 8, 2, 32768),
    "c5n.18xlarge": (72, 36, 2, 196608), "m5d.xlarge": (4, 2, 2, 16384),
}
# type: its instance-store disks (size in GB, count)
INSTANCE_STORAGE = {"m5d.xlarge": [(150, 2)]}
DEFAULT_REGIONS = {"us-east-1": ["a", "b", "c"], "eu-central-1": ["a", "b", "c"],
                   "eu-west-1": ["a", "b"], "ap-east-1": ["a"]}


class Ec2State:
    def __init__(self, account):
        self.account = account
        self.ids = itertools.count(1)
        self.regions = {r: {"zones": list(z), "opt_in": "opt-in-not-required"}
                        for r, z in DEFAULT_REGIONS.items()}
        self.instance_types = dict(DEFAULT_INSTANCE_TYPES)
        # kind -> id -> resource (each resource has "region" and "tags")
        self.res = {k: {} for k in ("vpc", "subnet", "igw", "rtb", "sg", "instance", "eni",
                                    "address", "volume", "key", "image")}
        self.reservations = {}   # reservation id -> [instance ids]
        self.client_tokens = {}  # (region, ClientToken) -> reservation id
        self.preset_private = []  # addresses the next instances get, in order
        self.preset_public = []
        self.preset_eips = []
        self.public_pool = ("198.51.100.%d" % i for i in itertools.count(10))
        self.mac_ids = itertools.count(1)

    def new_id(self, prefix):
        return "%s-%017x" % (prefix, next(self.ids))

    def get(self, kind, rid, region, code):
        r = self.res[kind].get(rid)
        if r is None or r["region"] != region:
            raise SimError(code, "The %s ID '%s' does not exist" % (kind, rid))
        return r

    def in_region(self, kind, region):
        return [r for r in self.res[kind].values() if r["region"] == region]

    def next_public_ip(self):
        return self.preset_public.pop(0) if self.preset_public else next(self.public_pool)


# --- filters: per kind, filter name -> values of a resource

def _tag_filter(res, name):
    if name.startswith("tag:"):
        key = name[4:]
        return [res["tags"][key]] if key in res["tags"] else []
    if name == "tag-key":
        return list(res["tags"].keys())
    if name == "tag-value":
        return list(res["tags"].values())
    return None


FILTERS = {
    "vpc": {"vpc-id": lambda r: [r["id"]], "state": lambda r: [r["state"]],
            "cidr": lambda r: [r["cidr"]], "cidr-block": lambda r: [r["cidr"]],
            "is-default": lambda r: ["false"]},
    "subnet": {"subnet-id": lambda r: [r["id"]], "vpc-id": lambda r: [r["vpc"]],
               "state": lambda r: [r["state"]], "availability-zone": lambda r: [r["az"]],
               "cidr-block": lambda r: [r["cidr"]]},
    "igw": {"internet-gateway-id": lambda r: [r["id"]],
            "attachment.vpc-id": lambda r: [r["vpc"]] if r["vpc"] else [],
            "attachment.state": lambda r: ["available"] if r["vpc"] else []},
    "rtb": {"route-table-id": lambda r: [r["id"]], "vpc-id": lambda r: [r["vpc"]],
            "association.main": lambda r: ["true" if r["main"] else "false"]},
    "sg": {"group-id": lambda r: [r["id"]], "group-name": lambda r: [r["name"]],
           "vpc-id": lambda r: [r["vpc"]], "description": lambda r: [r["description"]]},
    "instance": {"instance-id": lambda r: [r["id"]], "instance-state-name": lambda r: [r["state"]],
                 "vpc-id": lambda r: [r["vpc"]], "subnet-id": lambda r: [r["subnet"]],
                 "private-ip-address": lambda r: [r["private_ip"]],
                 "ip-address": lambda r: [r["public_ip"]] if r["public_ip"] else [],
                 "instance-type": lambda r: [r["type"]], "image-id": lambda r: [r["image"]],
                 "key-name": lambda r: [r["key"]] if r["key"] else [],
                 "reservation-id": lambda r: [r["reservation"]]},
    "eni": {"network-interface-id": lambda r: [r["id"]], "subnet-id": lambda r: [r["subnet"]],
            "vpc-id": lambda r: [r["vpc"]], "status": lambda r: [r["status"]],
            "mac-address": lambda r: [r["mac"]],
            "private-ip-address": lambda r: [r["private_ip"]],
            "addresses.private-ip-address": lambda r: [r["private_ip"]],
            "attachment.instance-id": lambda r: [r["instance"]] if r["instance"] else [],
            "description": lambda r: [r["description"]], "group-id": lambda r: list(r["groups"])},
    "address": {"public-ip": lambda r: [r["public_ip"]], "allocation-id": lambda r: [r["id"]],
                "association-id": lambda r: [r["association"]] if r["association"] else [],
                "domain": lambda r: ["vpc"],
                "network-interface-id": lambda r: [r["eni"]] if r["eni"] else [],
                "instance-id": lambda r: [r["instance"]] if r["instance"] else [],
                "private-ip-address": lambda r: [r["private_ip"]] if r["private_ip"] else []},
    "volume": {"volume-id": lambda r: [r["id"]], "status": lambda r: [r["state"]],
               "attachment.instance-id": lambda r: [r["instance"]] if r["instance"] else [],
               "availability-zone": lambda r: [r["az"]], "volume-type": lambda r: [r["type"]]},
    "key": {"key-name": lambda r: [r["name"]], "key-pair-id": lambda r: [r["id"]],
            "fingerprint": lambda r: [r["fingerprint"]]},
    "image": {"name": lambda r: [r["name"]], "image-id": lambda r: [r["id"]],
              "product-code": lambda r: list(r["product_codes"]), "state": lambda r: ["available"],
              "owner-id": lambda r: [r["owner"]]},
}


def apply_filters(kind, items, params):
    for name, wanted in filters_of(params):
        out = []
        for r in items:
            values = _tag_filter(r, name)
            if values is None:
                fn = FILTERS[kind].get(name)
                if fn is None:
                    raise SimError("InvalidParameterValue", "The filter '%s' is invalid" % name)
                values = fn(r)
            if matches(values, wanted):
                out.append(r)
        items = out
    return items


def select(st, ctx, kind, params, id_param, notfound, paged=True):
    """The resources of a describe: by IDs (each must exist), filtered, paged."""
    ids = numbered(params, id_param) if id_param else []
    if ids:
        items = [st.get(kind, i, ctx.region, notfound) for i in ids]
    else:
        items = st.in_region(kind, ctx.region)
    items = apply_filters(kind, items, params)
    if not paged:
        return items, None
    if ids and params.get("MaxResults"):
        raise SimError("InvalidParameterCombination",
                       "The parameter instancesSet cannot be used with the parameter maxResults")
    return page(items, params, ctx.sim.settings["page_size"])


def _bool(params, name):
    v = params.get(name)
    if v is None:
        return None
    if v not in ("true", "false"):
        raise SimError("InvalidParameterValue", "Invalid value '%s' for %s" % (v, name))
    return v == "true"


def _attribute(params, name):
    """The boolean of a Modify*Attribute call (name.Value); it must be there."""
    v = _bool(params, name + ".Value")
    if v is None:
        raise SimError("MissingParameter", "no attribute to modify")
    return v


def _need(params, name):
    if not params.get(name):
        raise SimError("MissingParameter", "The request must contain the parameter %s" % name)
    return params[name]


def _cidr(text):
    try:
        return ipaddress.ip_network(text, strict=True)
    except ValueError:
        raise SimError("InvalidParameterValue", "Value (%s) for parameter cidrBlock is invalid." % text)


# --- views (what EC2 answers for each kind)

def vpc_view(st, r):
    return {"vpcId": r["id"], "state": r["state"], "cidrBlock": r["cidr"], "ownerId": st.account,
            "instanceTenancy": r["tenancy"], "isDefault": False, "dhcpOptionsId": "default",
            "tagSet": tag_set(r["tags"]) or None}


def subnet_view(st, r):
    return {"subnetId": r["id"], "state": r["state"], "vpcId": r["vpc"], "cidrBlock": r["cidr"],
            "availableIpAddressCount": 251, "availabilityZone": r["az"],
            "mapPublicIpOnLaunch": r["map_public"], "ownerId": st.account,
            "tagSet": tag_set(r["tags"]) or None}


def igw_view(st, r):
    return {"internetGatewayId": r["id"], "ownerId": st.account,
            "attachmentSet": [{"vpcId": r["vpc"], "state": "available"}] if r["vpc"] else [],
            "tagSet": tag_set(r["tags"]) or None}


def rtb_view(st, r):
    return {"routeTableId": r["id"], "vpcId": r["vpc"], "ownerId": st.account,
            "routeSet": [dict(rt) for rt in r["routes"]],
            "associationSet": [{"routeTableAssociationId": "rtbassoc-" + r["id"][4:], "main": True,
                                "routeTableId": r["id"]}] if r["main"] else [],
            "tagSet": tag_set(r["tags"]) or None}


def sg_view(st, r):
    return {"ownerId": st.account, "groupId": r["id"], "groupName": r["name"],
            "groupDescription": r["description"], "vpcId": r["vpc"],
            "ipPermissions": [{"ipProtocol": p["proto"], "fromPort": p.get("from"), "toPort": p.get("to"),
                               "ipRanges": [{"cidrIp": c, "description": d or None} for c, d in p["ranges"]]}
                              for p in r["ingress"]],
            "ipPermissionsEgress": [{"ipProtocol": "-1", "ipRanges": [{"cidrIp": "0.0.0.0/0"}]}],
            "tagSet": tag_set(r["tags"]) or None}


def eni_view(st, r):
    v = {"networkInterfaceId": r["id"], "subnetId": r["subnet"], "vpcId": r["vpc"],
         "availabilityZone": r["az"], "description": r["description"], "ownerId": st.account,
         "requesterManaged": False, "status": r["status"], "macAddress": r["mac"],
         "privateIpAddress": r["private_ip"], "sourceDestCheck": r["source_dest_check"],
         "groupSet": [{"groupId": g, "groupName": st.res["sg"][g]["name"]} for g in r["groups"]
                      if g in st.res["sg"]],
         "privateIpAddressesSet": [{"privateIpAddress": r["private_ip"], "primary": True}],
         "tagSet": tag_set(r["tags"]) or None, "interfaceType": "interface"}
    if r["instance"]:
        v["attachment"] = {"attachmentId": "eni-attach-" + r["id"][4:], "instanceId": r["instance"],
                           "deviceIndex": r["device_index"], "status": "attached",
                           "deleteOnTermination": r["delete_on_termination"]}
    pub = _public_of_eni(st, r)
    if pub:
        v["association"] = {"publicIp": pub, "ipOwnerId": st.account}
    return v


def _public_of_eni(st, eni):
    for a in st.res["address"].values():
        if a["eni"] == eni["id"]:
            return a["public_ip"]
    return eni.get("auto_public_ip")


def instance_view(st, r):
    vcpus, cores, threads, _ = st.instance_types[r["type"]]
    enis = [st.res["eni"][e] for e in r["enis"] if e in st.res["eni"]]
    live = r["state"] not in ("terminated",)
    v = {"instanceId": r["id"], "imageId": r["image"],
         "instanceState": {"code": {"pending": 0, "running": 16, "shutting-down": 32,
                                    "terminated": 48, "stopping": 64, "stopped": 80}[r["state"]],
                           "name": r["state"]},
         "privateDnsName": "ip-%s.ec2.internal" % r["private_ip"].replace(".", "-") if live else "",
         "keyName": r["key"] or None, "amiLaunchIndex": 0, "instanceType": r["type"],
         "launchTime": r["launch_time"], "placement": {"availabilityZone": r["az"], "tenancy": "default"},
         "monitoring": {"state": "disabled"},
         "subnetId": r["subnet"] if live else None, "vpcId": r["vpc"] if live else None,
         "privateIpAddress": r["private_ip"] if live else None,
         "ipAddress": _instance_public(st, r) if live else None,
         "sourceDestCheck": r["source_dest_check"],
         "groupSet": [{"groupId": g, "groupName": st.res["sg"][g]["name"]} for g in r["groups"]
                      if g in st.res["sg"]],
         "architecture": "x86_64", "rootDeviceType": "ebs", "rootDeviceName": "/dev/sda1",
         "blockDeviceMapping": [{"deviceName": st.res["volume"][vid]["device"],
                                 "ebs": {"volumeId": vid, "status": "attached",
                                         "deleteOnTermination": st.res["volume"][vid]["delete_on_termination"]}}
                                for vid in r["volumes"] if vid in st.res["volume"]
                                and st.res["volume"][vid]["instance"] == r["id"]],
         "networkInterfaceSet": [
             {"networkInterfaceId": e["id"], "subnetId": e["subnet"], "vpcId": e["vpc"],
              "description": e["description"], "ownerId": st.account, "status": "in-use",
              "macAddress": e["mac"], "privateIpAddress": e["private_ip"],
              "sourceDestCheck": e["source_dest_check"],
              "attachment": {"attachmentId": "eni-attach-" + e["id"][4:], "deviceIndex": e["device_index"],
                             "status": "attached", "deleteOnTermination": e["delete_on_termination"]},
              "association": {"publicIp": _public_of_eni(st, e)} if _public_of_eni(st, e) else None}
             for e in enis] if live else [],
         "cpuOptions": {"coreCount": cores, "threadsPerCore": threads},
         "tagSet": tag_set(r["tags"]) or None}
    if r["state"] == "terminated":
        v["stateReason"] = {"code": "Client.UserInitiatedShutdown",
                            "message": "Client.UserInitiatedShutdown: User initiated shutdown"}
    return v


def _instance_public(st, inst):
    for e in inst["enis"]:
        if e in st.res["eni"] and st.res["eni"][e]["device_index"] == 0:
            return _public_of_eni(st, st.res["eni"][e])
    return None


def address_view(st, r):
    return {"publicIp": r["public_ip"], "allocationId": r["id"], "domain": "vpc",
            "associationId": r["association"], "instanceId": r["instance"],
            "networkInterfaceId": r["eni"], "networkInterfaceOwnerId": st.account if r["eni"] else None,
            "privateIpAddress": r["private_ip"], "publicIpv4Pool": "amazon",
            "networkBorderGroup": r["region"], "tagSet": tag_set(r["tags"]) or None}


def volume_view(st, r):
    return {"volumeId": r["id"], "size": r["size"], "snapshotId": "", "availabilityZone": r["az"],
            "status": r["state"], "createTime": r["create_time"], "volumeType": r["type"],
            "iops": r["iops"], "encrypted": False,
            "attachmentSet": [{"volumeId": r["id"], "instanceId": r["instance"], "device": r["device"],
                               "status": "attached", "deleteOnTermination": r["delete_on_termination"]}]
            if r["instance"] else [],
            "tagSet": tag_set(r["tags"]) or None}


def key_view(st, r, with_public):
    return {"keyPairId": r["id"], "keyName": r["name"], "keyFingerprint": r["fingerprint"],
            "keyType": r["type"], "publicKey": r["material"] if with_public else None,
            "tagSet": tag_set(r["tags"]) or None}


def image_view(st, r):
    return {"imageId": r["id"], "imageLocation": "%s/%s" % (r["owner"], r["name"]),
            "imageState": "available", "imageOwnerId": r["owner"], "creationDate": r["creation_date"],
            "isPublic": True, "architecture": "x86_64", "imageType": "machine", "name": r["name"],
            "description": r.get("description", ""), "rootDeviceType": "ebs",
            "productCodes": [{"productCode": c, "type": "marketplace"} for c in r["product_codes"]],
            "tagSet": tag_set(r["tags"]) or None}


# --- state transitions seen by describes

def advance(st, region):
    """What has become of pending things by the time of a describe."""
    settings = st.sim.settings
    for kind, state_key, src, dst in (("vpc", "state", "pending", "available"),
                                      ("subnet", "state", "pending", "available"),
                                      ("eni", "status", "pending", "available")):
        for r in st.in_region(kind, region):
            if r[state_key] == src:
                r[state_key] = dst
    for r in st.in_region("instance", region):
        if r["state"] == "pending":
            r["describes"] += 1
            if r["describes"] > settings["pending_describes"]:
                r["state"] = "running"
        elif r["state"] == "shutting-down":
            r["describes"] += 1
            if r["describes"] > settings["terminate_describes"]:
                _finish_termination(st, r)


def _finish_termination(st, inst):
    inst["state"] = "terminated"
    for eid in list(inst["enis"]):
        e = st.res["eni"].get(eid)
        if e is None:
            continue
        for a in st.res["address"].values():
            if a["eni"] == eid:
                a.update(eni=None, instance=None, association=None, private_ip=None)
        if e["delete_on_termination"]:
            del st.res["eni"][eid]
        else:
            e.update(instance=None, status="available", delete_on_termination=False)
    for vid in inst["volumes"]:
        v = st.res["volume"].get(vid)
        if v is None:
            continue
        if v["delete_on_termination"]:
            del st.res["volume"][vid]
        else:
            v.update(instance=None, state="available")


# --- tagging

KIND_OF_PREFIX = {"vpc": "vpc", "subnet": "subnet", "igw": "igw", "rtb": "rtb", "sg": "sg",
                  "i": "instance", "eni": "eni", "eipalloc": "address", "vol": "volume",
                  "key": "key", "ami": "image"}
NOTFOUND = {"vpc": "InvalidVpcID.NotFound", "subnet": "InvalidSubnetID.NotFound",
            "igw": "InvalidInternetGatewayID.NotFound", "rtb": "InvalidRouteTableID.NotFound",
            "sg": "InvalidGroup.NotFound", "instance": "InvalidInstanceID.NotFound",
            "eni": "InvalidNetworkInterfaceID.NotFound", "address": "InvalidAllocationID.NotFound",
            "volume": "InvalidVolume.NotFound", "key": "InvalidKeyPair.NotFound",
            "image": "InvalidAMIID.NotFound"}
RESOURCE_TYPE = {"vpc": "vpc", "subnet": "subnet", "igw": "internet-gateway", "rtb": "route-table",
                 "sg": "security-group", "instance": "instance", "eni": "network-interface",
                 "address": "elastic-ip", "volume": "volume", "key": "key-pair", "image": "image"}


def _resource_by_id(st, region, rid):
    prefix = rid.rsplit("-", 1)[0] if "-" in rid else ""
    kind = KIND_OF_PREFIX.get(prefix)
    if kind is None:
        raise SimError("InvalidID", "The ID '%s' is not valid" % rid)
    return st.get(kind, rid, region, NOTFOUND[kind])


# --- actions

def CreateVpc(st, ctx, p):
    net = _cidr(_need(p, "CidrBlock"))
    if not 16 <= net.prefixlen <= 28:
        raise SimError("InvalidVpc.Range", "The CIDR '%s' is invalid." % net)
    tags = tag_specs(p, {"vpc"}).get("vpc", {})
    vid = st.new_id("vpc")
    st.res["vpc"][vid] = {"id": vid, "region": ctx.region, "cidr": str(net), "state": "pending",
                          "tenancy": p.get("InstanceTenancy", "default"), "tags": tags,
                          "dns_hostnames": False, "dns_support": True}
    rid = st.new_id("rtb")
    st.res["rtb"][rid] = {"id": rid, "region": ctx.region, "vpc": vid, "main": True, "tags": {},
                          "routes": [{"destinationCidrBlock": str(net), "gatewayId": "local",
                                      "state": "active", "origin": "CreateRouteTable"}]}
    sid = st.new_id("sg")
    st.res["sg"][sid] = {"id": sid, "region": ctx.region, "vpc": vid, "name": "default",
                         "description": "default VPC security group", "tags": {}, "ingress": [],
                         "default": True}
    return {"vpc": vpc_view(st, st.res["vpc"][vid])}


def DescribeVpcs(st, ctx, p):
    advance(st, ctx.region)
    items, nxt = select(st, ctx, "vpc", p, "VpcId", "InvalidVpcID.NotFound")
    return {"vpcSet": [vpc_view(st, r) for r in items], "nextToken": nxt}


def ModifyVpcAttribute(st, ctx, p):
    v = st.get("vpc", _need(p, "VpcId"), ctx.region, "InvalidVpcID.NotFound")
    dns_h, dns_s = _bool(p, "EnableDnsHostnames.Value"), _bool(p, "EnableDnsSupport.Value")
    if (dns_h is None) == (dns_s is None):
        raise SimError("InvalidParameterCombination", "Exactly one attribute may be modified per call")
    if dns_h is not None:
        v["dns_hostnames"] = dns_h
    if dns_s is not None:
        v["dns_support"] = dns_s
    return {"return": True}


def DeleteVpc(st, ctx, p):
    vid = _need(p, "VpcId")
    st.get("vpc", vid, ctx.region, "InvalidVpcID.NotFound")
    blockers = [r["id"] for r in st.res["subnet"].values() if r["vpc"] == vid]
    blockers += [r["id"] for r in st.res["igw"].values() if r["vpc"] == vid]
    blockers += [r["id"] for r in st.res["sg"].values() if r["vpc"] == vid and not r.get("default")]
    blockers += [r["id"] for r in st.res["rtb"].values() if r["vpc"] == vid and not r["main"]]
    if blockers:
        raise SimError("DependencyViolation", "The vpc '%s' has dependencies and cannot be deleted." % vid)
    for kind in ("rtb", "sg"):
        for rid in [r["id"] for r in st.res[kind].values() if r["vpc"] == vid]:
            del st.res[kind][rid]
    del st.res["vpc"][vid]
    return {"return": True}


def CreateInternetGateway(st, ctx, p):
    tags = tag_specs(p, {"internet-gateway"}).get("internet-gateway", {})
    gid = st.new_id("igw")
    st.res["igw"][gid] = {"id": gid, "region": ctx.region, "vpc": None, "tags": tags}
    return {"internetGateway": igw_view(st, st.res["igw"][gid])}


def AttachInternetGateway(st, ctx, p):
    g = st.get("igw", _need(p, "InternetGatewayId"), ctx.region, "InvalidInternetGatewayID.NotFound")
    vid = _need(p, "VpcId")
    st.get("vpc", vid, ctx.region, "InvalidVpcID.NotFound")
    if g["vpc"]:
        raise SimError("Resource.AlreadyAssociated", "resource %s is already attached to network %s"
                       % (g["id"], g["vpc"]))
    g["vpc"] = vid
    return {"return": True}


def DetachInternetGateway(st, ctx, p):
    g = st.get("igw", _need(p, "InternetGatewayId"), ctx.region, "InvalidInternetGatewayID.NotFound")
    if g["vpc"] != _need(p, "VpcId"):
        raise SimError("Gateway.NotAttached", "resource %s is not attached to network %s"
                       % (g["id"], p["VpcId"]))
    g["vpc"] = None
    return {"return": True}


def DeleteInternetGateway(st, ctx, p):
    g = st.get("igw", _need(p, "InternetGatewayId"), ctx.region, "InvalidInternetGatewayID.NotFound")
    if g["vpc"]:
        raise SimError("DependencyViolation", "The internetGateway '%s' has dependencies and cannot be deleted."
                       % g["id"])
    del st.res["igw"][g["id"]]
    return {"return": True}


def DescribeInternetGateways(st, ctx, p):
    items, nxt = select(st, ctx, "igw", p, "InternetGatewayId", "InvalidInternetGatewayID.NotFound")
    return {"internetGatewaySet": [igw_view(st, r) for r in items], "nextToken": nxt}


def DescribeRouteTables(st, ctx, p):
    items, nxt = select(st, ctx, "rtb", p, "RouteTableId", "InvalidRouteTableID.NotFound")
    return {"routeTableSet": [rtb_view(st, r) for r in items], "nextToken": nxt}


def CreateRoute(st, ctx, p):
    t = st.get("rtb", _need(p, "RouteTableId"), ctx.region, "InvalidRouteTableID.NotFound")
    dest = str(_cidr(_need(p, "DestinationCidrBlock")))
    gw = _need(p, "GatewayId")
    g = st.get("igw", gw, ctx.region, "InvalidGatewayID.NotFound")
    if g["vpc"] != t["vpc"]:
        raise SimError("InvalidParameterValue", "route table %s and network gateway %s belong to different networks"
                       % (t["id"], gw))
    if any(r["destinationCidrBlock"] == dest for r in t["routes"]):
        raise SimError("RouteAlreadyExists", "The route identified by %s already exists." % dest)
    t["routes"].append({"destinationCidrBlock": dest, "gatewayId": gw, "state": "active",
                        "origin": "CreateRoute"})
    return {"return": True}


def CreateSubnet(st, ctx, p):
    vpc = st.get("vpc", _need(p, "VpcId"), ctx.region, "InvalidVpcID.NotFound")
    net = _cidr(_need(p, "CidrBlock"))
    if not net.subnet_of(ipaddress.ip_network(vpc["cidr"])):
        raise SimError("InvalidSubnet.Range", "The CIDR '%s' is invalid." % net)
    for s in st.res["subnet"].values():
        if s["vpc"] == vpc["id"] and ipaddress.ip_network(s["cidr"]).overlaps(net):
            raise SimError("InvalidSubnet.Conflict", "The CIDR '%s' conflicts with another subnet" % net)
    zones = ["%s%s" % (ctx.region, z) for z in st.regions[ctx.region]["zones"]]
    az = p.get("AvailabilityZone") or zones[0]
    if az not in zones:
        raise SimError("InvalidParameterValue", "Value (%s) for parameter availabilityZone is invalid. "
                       "Subnets can currently only be created in the following availability zones: %s."
                       % (az, ", ".join(zones)))
    tags = tag_specs(p, {"subnet"}).get("subnet", {})
    sid = st.new_id("subnet")
    st.res["subnet"][sid] = {"id": sid, "region": ctx.region, "vpc": vpc["id"], "cidr": str(net),
                             "az": az, "state": "pending", "map_public": False, "tags": tags,
                             "hosts": net.hosts()}
    for _ in range(3):  # reserved by AWS: .1 router, .2 DNS, .3 future use
        next(st.res["subnet"][sid]["hosts"], None)
    return {"subnet": subnet_view(st, st.res["subnet"][sid])}


def DescribeSubnets(st, ctx, p):
    advance(st, ctx.region)
    items, nxt = select(st, ctx, "subnet", p, "SubnetId", "InvalidSubnetID.NotFound")
    return {"subnetSet": [subnet_view(st, r) for r in items], "nextToken": nxt}


def ModifySubnetAttribute(st, ctx, p):
    s = st.get("subnet", _need(p, "SubnetId"), ctx.region, "InvalidSubnetID.NotFound")
    s["map_public"] = _attribute(p, "MapPublicIpOnLaunch")
    return {"return": True}


def DeleteSubnet(st, ctx, p):
    sid = _need(p, "SubnetId")
    st.get("subnet", sid, ctx.region, "InvalidSubnetID.NotFound")
    if any(e["subnet"] == sid for e in st.res["eni"].values()) or any(
            i["subnet"] == sid and i["state"] != "terminated" for i in st.res["instance"].values()):
        raise SimError("DependencyViolation", "The subnet '%s' has dependencies and cannot be deleted." % sid)
    del st.res["subnet"][sid]
    return {"return": True}


def CreateSecurityGroup(st, ctx, p):
    name = _need(p, "GroupName")
    desc = _need(p, "GroupDescription")
    vid = _need(p, "VpcId")
    st.get("vpc", vid, ctx.region, "InvalidVpcID.NotFound")
    if any(g["vpc"] == vid and g["name"] == name for g in st.res["sg"].values()):
        raise SimError("InvalidGroup.Duplicate", "The security group '%s' already exists for VPC '%s'" % (name, vid))
    tags = tag_specs(p, {"security-group"}).get("security-group", {})
    gid = st.new_id("sg")
    st.res["sg"][gid] = {"id": gid, "region": ctx.region, "vpc": vid, "name": name, "description": desc,
                         "tags": tags, "ingress": []}
    return {"return": True, "groupId": gid}


def DescribeSecurityGroups(st, ctx, p):
    items, nxt = select(st, ctx, "sg", p, "GroupId", "InvalidGroup.NotFound")
    return {"securityGroupInfo": [sg_view(st, r) for r in items], "nextToken": nxt}


def AuthorizeSecurityGroupIngress(st, ctx, p):
    g = st.get("sg", _need(p, "GroupId"), ctx.region, "InvalidGroup.NotFound")
    perms = numbered_groups(p, "IpPermissions")
    if not perms:
        raise SimError("MissingParameter", "No permissions given")
    for perm in perms:
        rule = {"proto": perm.get("IpProtocol", ""), "ranges": []}
        if rule["proto"] not in ("-1", "tcp", "udp", "icmp", "6", "17", "1"):
            raise SimError("InvalidPermission.Malformed", "Invalid IP protocol '%s'" % rule["proto"])
        if "FromPort" in perm:
            rule["from"] = int(perm["FromPort"])
        if "ToPort" in perm:
            rule["to"] = int(perm["ToPort"])
        for r in numbered_groups(perm, "IpRanges"):
            rule["ranges"].append((str(_cidr(r.get("CidrIp", ""))), r.get("Description", "")))
        if any(x["proto"] == rule["proto"] and x.get("from") == rule.get("from") and
               set(c for c, _ in x["ranges"]) & set(c for c, _ in rule["ranges"]) for x in g["ingress"]):
            raise SimError("InvalidPermission.Duplicate", "the specified rule already exists")
        g["ingress"].append(rule)
    return {"return": True}


def DeleteSecurityGroup(st, ctx, p):
    gid = _need(p, "GroupId")
    g = st.get("sg", gid, ctx.region, "InvalidGroup.NotFound")
    if g.get("default"):
        raise SimError("CannotDelete", "the specified group: \"%s\" name: \"default\" cannot be deleted by a user" % gid)
    if any(gid in e["groups"] for e in st.res["eni"].values()) or any(
            gid in i["groups"] and i["state"] != "terminated" for i in st.res["instance"].values()):
        raise SimError("DependencyViolation", "resource %s has a dependent object" % gid)
    del st.res["sg"][gid]
    return {"return": True}


def CreateTags(st, ctx, p):
    ids = numbered(p, "ResourceId")
    tags = tags_of(p)
    if not ids or not tags:
        raise SimError("MissingParameter", "The request must contain the parameter resourceIdSet and tagSet")
    targets = [_resource_by_id(st, ctx.region, i) for i in ids]
    for r in targets:
        r["tags"].update(tags)
    return {"return": True}


def DeleteTags(st, ctx, p):
    for i in numbered(p, "ResourceId"):
        r = _resource_by_id(st, ctx.region, i)
        for k in tags_of(p):
            r["tags"].pop(k, None)
    return {"return": True}


def DescribeTags(st, ctx, p):
    rows = []
    for kind, table in st.res.items():
        for r in table.values():
            if r["region"] != ctx.region:
                continue
            for k, v in r["tags"].items():
                rows.append({"resourceId": r["id"], "resourceType": RESOURCE_TYPE[kind], "key": k,
                             "value": v, "tags": {}})
    for name, wanted in filters_of(p):
        field = {"resource-id": "resourceId", "resource-type": "resourceType", "key": "key",
                 "value": "value"}.get(name)
        if field is None:
            raise SimError("InvalidParameterValue", "The filter '%s' is invalid" % name)
        rows = [r for r in rows if matches([r[field]], wanted)]
    items, nxt = page(rows, p, st.sim.settings["page_size"])
    return {"tagSet": [{k: r[k] for k in ("resourceId", "resourceType", "key", "value")} for r in items],
            "nextToken": nxt}


def ImportKeyPair(st, ctx, p):
    name = _need(p, "KeyName")
    try:
        material = base64.b64decode(_need(p, "PublicKeyMaterial"), validate=True).decode("ascii")
    except (ValueError, UnicodeDecodeError):
        raise SimError("InvalidKey.Format", "Key is not in valid OpenSSH public key format")
    fields = material.split()
    if len(fields) < 2 or fields[0] not in ("ssh-rsa", "ssh-ed25519") or not _is_b64(fields[1]):
        raise SimError("InvalidKey.Format", "Key is not in valid OpenSSH public key format")
    if any(k["name"] == name and k["region"] == ctx.region for k in st.res["key"].values()):
        raise SimError("InvalidKeyPair.Duplicate", "The keypair already exists")
    digest = hashlib.md5(base64.b64decode(fields[1])).hexdigest()
    kid = st.new_id("key")
    st.res["key"][kid] = {"id": kid, "region": ctx.region, "name": name, "material": material.strip(),
                          "fingerprint": ":".join(digest[i:i + 2] for i in range(0, 32, 2)),
                          "type": "rsa" if fields[0] == "ssh-rsa" else "ed25519",
                          "tags": tag_specs(p, {"key-pair"}).get("key-pair", {})}
    k = st.res["key"][kid]
    return {"keyFingerprint": k["fingerprint"], "keyName": name, "keyPairId": kid,
            "tagSet": tag_set(k["tags"]) or None}


def _is_b64(text):
    try:
        base64.b64decode(text, validate=True)
        return True
    except ValueError:
        return False


def DescribeKeyPairs(st, ctx, p):
    names = numbered(p, "KeyName")
    keys = st.in_region("key", ctx.region)
    if names:
        by_name = {k["name"]: k for k in keys}
        missing = [n for n in names if n not in by_name]
        if missing:
            raise SimError("InvalidKeyPair.NotFound", "The key pair '%s' does not exist" % missing[0])
        keys = [by_name[n] for n in names]
    keys = apply_filters("key", keys, p)
    with_public = p.get("IncludePublicKey") == "true"
    return {"keySet": [key_view(st, k, with_public) for k in keys]}


def DeleteKeyPair(st, ctx, p):
    name = p.get("KeyName")
    for kid in [k["id"] for k in st.in_region("key", ctx.region) if k["name"] == name or k["id"] == p.get("KeyPairId")]:
        del st.res["key"][kid]
    return {"return": True}


def _new_eni(st, ctx, subnet, groups, description, tags, private_ip=None):
    eid = st.new_id("eni")
    if private_ip is None:
        private_ip = st.preset_private.pop(0) if st.preset_private else str(next(subnet["hosts"]))
    n = next(st.mac_ids)
    st.res["eni"][eid] = {"id": eid, "region": ctx.region, "subnet": subnet["id"], "vpc": subnet["vpc"],
                          "az": subnet["az"], "description": description, "status": "pending",
                          "mac": "02:00:00:%02x:%02x:%02x" % ((n >> 16) & 255, (n >> 8) & 255, n & 255),
                          "private_ip": private_ip, "groups": list(groups), "tags": dict(tags),
                          "instance": None, "device_index": 0, "delete_on_termination": False,
                          "source_dest_check": True}
    return st.res["eni"][eid]


def _groups(st, ctx, ids, vpc):
    for g in ids:
        grp = st.get("sg", g, ctx.region, "InvalidGroup.NotFound")
        if grp["vpc"] != vpc:
            raise SimError("InvalidParameter", "Security group %s and subnet belong to different networks." % g)
    return ids


def RunInstances(st, ctx, p):
    token = p.get("ClientToken")
    if token and (ctx.region, token) in st.client_tokens:
        # EC2's idempotency: the same token answers the launch it already made.
        rid = st.client_tokens[(ctx.region, token)]
        return {"reservationId": rid, "ownerId": st.account, "groupSet": [],
                "instancesSet": [instance_view(st, st.res["instance"][i]) for i in st.reservations[rid]]}
    out = _run_instances(st, ctx, p)
    if token:
        st.client_tokens[(ctx.region, token)] = out["reservationId"]
    return out


def _run_instances(st, ctx, p):
    image = st.get("image", _need(p, "ImageId"), ctx.region, "InvalidAMIID.NotFound")
    itype = p.get("InstanceType", "m1.small")
    if itype not in st.instance_types:
        raise SimError("InvalidParameterValue", "Invalid value '%s' for InstanceType." % itype)
    lo, hi = int(_need(p, "MinCount")), int(_need(p, "MaxCount"))
    if lo < 1 or hi < lo:
        raise SimError("InvalidParameterValue", "Invalid MinCount/MaxCount")
    key = p.get("KeyName")
    if key and not any(k["name"] == key for k in st.in_region("key", ctx.region)):
        raise SimError("InvalidKeyPair.NotFound", "The key pair '%s' does not exist" % key)
    specs = tag_specs(p, {"instance", "volume", "network-interface"})
    nics = numbered_groups(p, "NetworkInterface")
    if nics and (p.get("SubnetId") or numbered(p, "SecurityGroupId")):
        raise SimError("InvalidParameterCombination",
                       "Network interfaces and an instance-level subnet ID or security groups may not be specified on the same request")
    if not nics:
        nics = [{"DeviceIndex": "0", "SubnetId": _need(p, "SubnetId"),
                 "_groups": numbered(p, "SecurityGroupId"), "DeleteOnTermination": "true",
                 "PrivateIpAddress": p.get("PrivateIpAddress")}]
    limit = st.sim.settings["instance_limit"]
    live = [i for i in st.in_region("instance", ctx.region) if i["state"] != "terminated"]
    if limit is not None and len(live) + lo > limit:
        raise SimError("InstanceLimitExceeded", "You have requested more instances (%d) than your current "
                       "instance limit of %d allows for the specified instance type." % (len(live) + lo, limit))
    # Check every interface before anything is made, so a refused launch leaves nothing behind.
    plan = []
    for nic in nics:
        if nic.get("NetworkInterfaceId"):
            e = st.get("eni", nic["NetworkInterfaceId"], ctx.region, "InvalidNetworkInterfaceID.NotFound")
            if e["instance"]:
                raise SimError("InvalidNetworkInterface.InUse", "Interface: [%s] in use." % e["id"])
            plan.append(("existing", e, nic))
        else:
            sub = st.get("subnet", _need(nic, "SubnetId"), ctx.region, "InvalidSubnetID.NotFound")
            groups = nic.get("_groups") if "_groups" in nic else numbered(nic, "SecurityGroupId")
            if not groups:
                groups = [g["id"] for g in st.res["sg"].values() if g["vpc"] == sub["vpc"] and g.get("default")]
            plan.append(("new", sub, dict(nic, _groups=_groups(st, ctx, groups, sub["vpc"]))))
    if hi > 1 and any(kind == "existing" for kind, _, _ in plan):
        raise SimError("InvalidParameterCombination", "an existing interface can serve one instance only")
    res_id = st.new_id("r")
    st.reservations[res_id] = []
    out = []
    for _ in range(hi):
        iid = st.new_id("i")
        first = plan[0][1] if plan[0][0] == "new" else st.res["subnet"][plan[0][1]["subnet"]]
        inst = {"id": iid, "region": ctx.region, "image": image["id"], "type": itype, "key": key,
                "state": "pending", "describes": 0, "reservation": res_id,
                "launch_time": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
                "az": first["az"], "subnet": first["id"], "vpc": first["vpc"], "enis": [], "volumes": [],
                "groups": [], "tags": dict(specs.get("instance", {})), "source_dest_check": True,
                "user_data": p.get("UserData", ""), "private_ip": None, "public_ip": None}
        for kind, thing, nic in plan:
            if kind == "existing":
                e = thing
                e["delete_on_termination"] = nic.get("DeleteOnTermination") == "true"
            else:
                e = _new_eni(st, ctx, thing, nic["_groups"], nic.get("Description", ""),
                             specs.get("network-interface", {}), nic.get("PrivateIpAddress") or None)
                e["delete_on_termination"] = nic.get("DeleteOnTermination", "true") == "true"
                public = nic.get("AssociatePublicIpAddress")
                if int(nic.get("DeviceIndex", "0")) == 0 and (public == "true" or (public is None and thing["map_public"])):
                    e["auto_public_ip"] = st.next_public_ip()
            e.update(instance=iid, status="in-use", device_index=int(nic.get("DeviceIndex", "0")))
            inst["enis"].append(e["id"])
            for g in e["groups"]:
                if g not in inst["groups"]:
                    inst["groups"].append(g)
            if e["device_index"] == 0:
                inst["private_ip"] = e["private_ip"]
                inst["public_ip"] = e.get("auto_public_ip")
        for bdm in numbered_groups(p, "BlockDeviceMapping"):
            vid = st.new_id("vol")
            st.res["volume"][vid] = {"id": vid, "region": ctx.region, "az": inst["az"],
                                     "size": int(bdm.get("Ebs.VolumeSize", "8")),
                                     "type": bdm.get("Ebs.VolumeType", "gp2"),
                                     "iops": int(bdm.get("Ebs.Iops", "100")), "state": "in-use",
                                     "instance": iid, "device": bdm.get("DeviceName", "/dev/sdb"),
                                     "delete_on_termination": bdm.get("Ebs.DeleteOnTermination", "true") == "true",
                                     "tags": dict(specs.get("volume", {})),
                                     "create_time": inst["launch_time"]}
            inst["volumes"].append(vid)
        st.res["instance"][iid] = inst
        st.reservations[res_id].append(iid)
        out.append(inst)
    return {"reservationId": res_id, "ownerId": st.account, "groupSet": [],
            "instancesSet": [instance_view(st, i) for i in out]}


def DescribeInstances(st, ctx, p):
    advance(st, ctx.region)
    ids = numbered(p, "InstanceId")
    if ids:
        missing = [i for i in ids if i not in st.res["instance"] or st.res["instance"][i]["region"] != ctx.region]
        if missing:
            raise SimError("InvalidInstanceID.NotFound", "The instance IDs '%s' do not exist" % ", ".join(missing))
        if p.get("MaxResults"):
            raise SimError("InvalidParameterCombination",
                           "The parameter instancesSet cannot be used with the parameter maxResults")
        insts = [st.res["instance"][i] for i in ids]
    else:
        insts = st.in_region("instance", ctx.region)
    insts = apply_filters("instance", insts, p)
    items, nxt = page(insts, p, st.sim.settings["page_size"])
    groups = {}
    for i in items:
        groups.setdefault(i["reservation"], []).append(i)
    return {"reservationSet": [{"reservationId": rid, "ownerId": st.account, "groupSet": [],
                                "instancesSet": [instance_view(st, i) for i in insts]}
                               for rid, insts in groups.items()],
            "nextToken": nxt}


def TerminateInstances(st, ctx, p):
    ids = numbered(p, "InstanceId")
    if not ids:
        raise SimError("MissingParameter", "The request must contain the parameter InstanceId")
    insts = [st.get("instance", i, ctx.region, "InvalidInstanceID.NotFound") for i in ids]
    out = []
    for i in insts:
        prev = i["state"]
        if prev not in ("shutting-down", "terminated"):
            i["state"] = "shutting-down"
            i["describes"] = 0
        out.append({"instanceId": i["id"],
                    "currentState": {"code": 32 if i["state"] == "shutting-down" else 48, "name": i["state"]},
                    "previousState": {"code": 16, "name": prev}})
    return {"instancesSet": out}


def ModifyInstanceAttribute(st, ctx, p):
    i = st.get("instance", _need(p, "InstanceId"), ctx.region, "InvalidInstanceID.NotFound")
    v = _attribute(p, "SourceDestCheck")
    i["source_dest_check"] = v
    for e in i["enis"]:
        if e in st.res["eni"]:
            st.res["eni"][e]["source_dest_check"] = v
    return {"return": True}


def CreateNetworkInterface(st, ctx, p):
    sub = st.get("subnet", _need(p, "SubnetId"), ctx.region, "InvalidSubnetID.NotFound")
    groups = _groups(st, ctx, numbered(p, "SecurityGroupId"), sub["vpc"])
    if not groups:
        groups = [g["id"] for g in st.res["sg"].values() if g["vpc"] == sub["vpc"] and g.get("default")]
    tags = tag_specs(p, {"network-interface"}).get("network-interface", {})
    e = _new_eni(st, ctx, sub, groups, p.get("Description", ""), tags, p.get("PrivateIpAddress") or None)
    return {"networkInterface": eni_view(st, e)}


def DescribeNetworkInterfaces(st, ctx, p):
    advance(st, ctx.region)
    items, nxt = select(st, ctx, "eni", p, "NetworkInterfaceId", "InvalidNetworkInterfaceID.NotFound")
    return {"networkInterfaceSet": [eni_view(st, r) for r in items], "nextToken": nxt}


def ModifyNetworkInterfaceAttribute(st, ctx, p):
    e = st.get("eni", _need(p, "NetworkInterfaceId"), ctx.region, "InvalidNetworkInterfaceID.NotFound")
    e["source_dest_check"] = _attribute(p, "SourceDestCheck")
    return {"return": True}


def DeleteNetworkInterface(st, ctx, p):
    e = st.get("eni", _need(p, "NetworkInterfaceId"), ctx.region, "InvalidNetworkInterfaceID.NotFound")
    if e["instance"]:
        raise SimError("InvalidNetworkInterface.InUse", "Interface: [%s] in use." % e["id"])
    for a in st.res["address"].values():
        if a["eni"] == e["id"]:
            a.update(eni=None, instance=None, association=None, private_ip=None)
    del st.res["eni"][e["id"]]
    return {"return": True}


def DescribeImages(st, ctx, p):
    owners = numbered(p, "Owner")
    items = [st.get("image", i, ctx.region, "InvalidAMIID.NotFound") for i in numbered(p, "ImageId")] \
        or st.in_region("image", ctx.region)
    if owners:
        items = [i for i in items if i["owner"] in owners or ("self" in owners and i["owner"] == st.account)
                 or (i.get("alias") in owners)]
    items = apply_filters("image", items, p)
    items, nxt = page(items, p, st.sim.settings["page_size"])
    return {"imagesSet": [image_view(st, r) for r in items], "nextToken": nxt}


def DescribeRegions(st, ctx, p):
    show_all = p.get("AllRegions") == "true"
    out = []
    for name, r in st.regions.items():
        if not show_all and r["opt_in"] == "not-opted-in":
            continue
        out.append({"regionName": name, "regionEndpoint": "ec2.%s.amazonaws.com" % name,
                    "optInStatus": r["opt_in"]})
    for name, wanted in filters_of(p):
        if name != "region-name":
            raise SimError("InvalidParameterValue", "The filter '%s' is invalid" % name)
        out = [r for r in out if matches([r["regionName"]], wanted)]
    return {"regionInfo": out}


def DescribeAvailabilityZones(st, ctx, p):
    zones = []
    for name, r in st.regions.items():
        for i, z in enumerate(r["zones"]):
            zones.append({"zoneName": name + z, "zoneState": "available", "regionName": name,
                          "zoneId": "%s-az%d" % (name.replace("-", "")[:6], i + 1),
                          "optInStatus": "opt-in-not-required", "zoneType": "availability-zone",
                          "groupName": name, "networkBorderGroup": name, "messageSet": []})
    for name, wanted in filters_of(p):
        field = {"region-name": "regionName", "zone-name": "zoneName", "state": "zoneState",
                 "zone-id": "zoneId"}.get(name)
        if field is None:
            raise SimError("InvalidParameterValue", "The filter '%s' is invalid" % name)
        zones = [z for z in zones if matches([z[field]], wanted)]
    # As EC2 does: the zones of the region the call went to (a region-name filter for another
    # region matches nothing there).
    zones = [z for z in zones if z["regionName"] == ctx.region]
    return {"availabilityZoneInfo": zones}


def DescribeInstanceTypeOfferings(st, ctx, p):
    ltype = p.get("LocationType", "region")
    if ltype not in ("region", "availability-zone", "availability-zone-id"):
        raise SimError("InvalidParameterValue", "Invalid LocationType '%s'" % ltype)
    locations = [ctx.region] if ltype == "region" else \
        ["%s%s" % (ctx.region, z) for z in st.regions[ctx.region]["zones"]]
    rows = [{"instanceType": t, "locationType": ltype, "location": loc}
            for loc in locations for t in st.instance_types]
    for name, wanted in filters_of(p):
        field = {"location": "location", "instance-type": "instanceType"}.get(name)
        if field is None:
            raise SimError("InvalidParameterValue", "The filter '%s' is invalid" % name)
        rows = [r for r in rows if matches([r[field]], wanted)]
    items, nxt = page(rows, p, st.sim.settings["page_size"])
    return {"instanceTypeOfferingSet": items, "nextToken": nxt}


def DescribeInstanceTypes(st, ctx, p):
    wanted = numbered(p, "InstanceType")
    for t in wanted:
        if t not in st.instance_types:
            raise SimError("InvalidInstanceType", "The following supplied instance types do not exist: [%s]" % t)
    names = wanted or list(st.instance_types)
    if filters_of(p):
        raise SimError("InvalidParameterValue", "filters are not supported by this simulator here")
    items, nxt = page(names, p, st.sim.settings["page_size"])
    out = []
    for t in items:
        vcpus, cores, threads, mib = st.instance_types[t]
        item = {"instanceType": t, "currentGeneration": True,
                "vCpuInfo": {"defaultVCpus": vcpus, "defaultCores": cores, "defaultThreadsPerCore": threads},
                "memoryInfo": {"sizeInMiB": mib}, "instanceStorageSupported": t in INSTANCE_STORAGE}
        if t in INSTANCE_STORAGE:
            disks = INSTANCE_STORAGE[t]
            item["instanceStorageInfo"] = {"totalSizeInGB": sum(s * c for s, c in disks),
                                           "disks": [{"sizeInGB": s, "count": c, "type": "ssd"} for s, c in disks]}
        out.append(item)
    return {"instanceTypeSet": out, "nextToken": nxt}


def AllocateAddress(st, ctx, p):
    if p.get("Domain", "vpc") != "vpc":
        raise SimError("InvalidParameterValue", "Only the vpc domain is supported")
    limit = st.sim.settings["eip_limit"]
    if limit is not None and len(st.in_region("address", ctx.region)) >= limit:
        raise SimError("AddressLimitExceeded", "The maximum number of addresses has been reached.")
    tags = tag_specs(p, {"elastic-ip"}).get("elastic-ip", {})
    aid = st.new_id("eipalloc")
    ip = st.preset_eips.pop(0) if st.preset_eips else next(st.public_pool)
    st.res["address"][aid] = {"id": aid, "region": ctx.region, "public_ip": ip, "tags": tags,
                              "eni": None, "instance": None, "association": None, "private_ip": None}
    return {"publicIp": ip, "domain": "vpc", "allocationId": aid, "publicIpv4Pool": "amazon",
            "networkBorderGroup": ctx.region}


def AssociateAddress(st, ctx, p):
    a = st.get("address", _need(p, "AllocationId"), ctx.region, "InvalidAllocationID.NotFound")
    if p.get("NetworkInterfaceId"):
        e = st.get("eni", p["NetworkInterfaceId"], ctx.region, "InvalidNetworkInterfaceID.NotFound")
    elif p.get("InstanceId"):
        inst = st.get("instance", p["InstanceId"], ctx.region, "InvalidInstanceID.NotFound")
        if inst["state"] != "running":
            raise SimError("IncorrectInstanceState", "The instance '%s' is not in a valid state for this operation."
                           % inst["id"])
        e = st.res["eni"][inst["enis"][0]]
    else:
        raise SimError("MissingParameter", "Either an instance ID or a network interface ID must be given")
    if a["association"] and p.get("AllowReassociation") != "true":
        raise SimError("Resource.AlreadyAssociated", "resource %s is already associated with associate-id %s"
                       % (a["id"], a["association"]))
    for other in st.res["address"].values():
        if other is not a and other["eni"] == e["id"]:
            other.update(eni=None, instance=None, association=None, private_ip=None)
    a.update(eni=e["id"], instance=e["instance"], association=st.new_id("eipassoc"),
             private_ip=p.get("PrivateIpAddress") or e["private_ip"])
    return {"return": True, "associationId": a["association"]}


def DisassociateAddress(st, ctx, p):
    assoc = _need(p, "AssociationId")
    for a in st.in_region("address", ctx.region):
        if a["association"] == assoc:
            a.update(eni=None, instance=None, association=None, private_ip=None)
            return {"return": True}
    raise SimError("InvalidAssociationID.NotFound", "The association ID '%s' does not exist" % assoc)


def ReleaseAddress(st, ctx, p):
    a = st.get("address", _need(p, "AllocationId"), ctx.region, "InvalidAllocationID.NotFound")
    if a["association"]:
        raise SimError("InvalidIPAddress.InUse", "Address %s is in use." % a["public_ip"])
    del st.res["address"][a["id"]]
    return {"return": True}


def DescribeAddresses(st, ctx, p):
    ips = numbered(p, "PublicIp")
    items = st.in_region("address", ctx.region)
    if ips:
        by_ip = {a["public_ip"]: a for a in items}
        missing = [i for i in ips if i not in by_ip]
        if missing:
            raise SimError("InvalidAddress.NotFound", "Address '%s' not found." % missing[0])
        items = [by_ip[i] for i in ips]
    allocs = numbered(p, "AllocationId")
    if allocs:
        items = [st.get("address", i, ctx.region, "InvalidAllocationID.NotFound") for i in allocs]
    items = apply_filters("address", items, p)
    return {"addressesSet": [address_view(st, a) for a in items]}


def DescribeVolumes(st, ctx, p):
    items, nxt = select(st, ctx, "volume", p, "VolumeId", "InvalidVolume.NotFound")
    return {"volumeSet": [volume_view(st, r) for r in items], "nextToken": nxt}


def DeleteVolume(st, ctx, p):
    v = st.get("volume", _need(p, "VolumeId"), ctx.region, "InvalidVolume.NotFound")
    if v["instance"]:
        raise SimError("VolumeInUse", "Volume %s is currently attached to %s" % (v["id"], v["instance"]))
    del st.res["volume"][v["id"]]
    return {"return": True}


ACTIONS = {name: fn for name, fn in globals().items() if name[:1].isupper() and callable(fn)
           and name not in ("SimError", "Ec2State")}


def leftovers(st):
    """What a teardown should have removed: everything but the regions' fixtures, terminated
    instances, key pairs and images."""
    out = {}
    for kind in ("vpc", "subnet", "igw", "sg", "eni", "address", "volume"):
        items = [r["id"] for r in st.res[kind].values() if not (kind == "sg" and r.get("default"))]
        if items:
            out[kind] = items
    live = [i["id"] for i in st.res["instance"].values() if i["state"] != "terminated"]
    if live:
        out["instance"] = live
    return out


def dump(st):
    def clean(r):
        return {k: v for k, v in r.items() if k != "hosts"}
    return {kind: [clean(r) for r in table.values()] for kind, table in st.res.items()}
