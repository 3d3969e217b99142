/*
 * Sends EC2 requests through a QueryClient and turns the XML answers into plain structs. A call
 * gathers its parameters as name and value pairs, hands them to query_, and reads the answer with
 * a small reader function. Calls that need no answer data go through Simple, list calls through
 * ReadAll, and calls that create something usually check that the answer holds what was asked for
 * before they report success. The waiters at the end poll the describe calls through WaitFor until
 * a resource reaches a state, can no longer reach it, or the attempts run out.
 */
#include "aws/ec2.hpp"

#include <openssl/rand.h>

#include <thread>

namespace aws {

namespace {

// The EC2 API version, handed to query_ in the constructor. The parameter and element names used
// below belong to this version, so a change here means checking them all.
constexpr const char* kVersion = "2016-11-15";

using Node = pugi::xml_node;

// EC2 wraps each list in a set element with one "item" child per entry. A missing set gives a null
// pugixml node, whose children are null too, so f is then not called at all and the caller's list
// stays empty.
template <class F>
void EachItem(Node parent, const char* set, F&& f) {
  for (Node i = parent.child(set).child("item"); i; i = i.next_sibling("item")) f(i);
}

// Takes the resource's own node, not the tagSet node, so each reader can pass the node it was
// given. Tags keep the order of the answer.
Tags ReadTags(Node n) {
  Tags t;
  EachItem(n, "tagSet", [&](Node i) { t.push_back({ChildText(i, "key"), ChildText(i, "value")}); });
  return t;
}

// The query protocol numbers list members from 1, hence i + 1. The first spec gives
// TagSpecification.1.ResourceType, and its tags go under the prefix TagSpecification.1.Tag.
void AddTagSpecs(Pairs& p, const TagSpecifications& specs) {
  for (size_t i = 0; i < specs.size(); ++i) {
    std::string pre = "TagSpecification." + std::to_string(i + 1);
    p.emplace_back(pre + ".ResourceType", specs[i].resource_type);
    AddTags(p, pre + ".Tag", specs[i].tags);
  }
}

// Zero or less means the caller has no wish, so the parameter is left out and the service picks
// the page size. The number sizes one page and does not cap the result, since ReadAll collects
// what all pages hold.
void AddMax(Pairs& p, int max_results) {
  if (max_results > 0) p.emplace_back("MaxResults", std::to_string(max_results));
}

// Booleans travel as lower-case words, so std::to_string, which would give "1" or "0", does not
// fit here.
const char* Bool(bool b) { return b ? "true" : "false"; }

// The parameters every paged describe takes: IDs, filters, page size.
Pairs DescribeParams(const char* id_name, const std::vector<std::string>& ids, const Filters& filters,
                     int max_results) {
  Pairs p;
  AddList(p, id_name, ids);
  AddFilters(p, filters);
  AddMax(p, max_results);
  return p;
}

// Shared by CreateVpc and DescribeVpcs: both answers describe a VPC with the same elements, once
// under "vpc" and once as an item of "vpcSet".
Vpc ReadVpc(Node n) {
  Vpc v;
  v.vpc_id = ChildText(n, "vpcId");
  v.state = ChildText(n, "state");
  v.cidr_block = ChildText(n, "cidrBlock");
  v.instance_tenancy = ChildText(n, "instanceTenancy");
  v.owner_id = ChildText(n, "ownerId");
  v.is_default = ChildBool(n, "isDefault");
  v.tags = ReadTags(n);
  return v;
}

// Serves both CreateSubnet and DescribeSubnets, so a field added here shows up in both results.
Subnet ReadSubnet(Node n) {
  Subnet s;
  s.subnet_id = ChildText(n, "subnetId");
  s.vpc_id = ChildText(n, "vpcId");
  s.state = ChildText(n, "state");
  s.cidr_block = ChildText(n, "cidrBlock");
  s.availability_zone = ChildText(n, "availabilityZone");
  s.map_public_ip_on_launch = ChildBool(n, "mapPublicIpOnLaunch");
  s.available_ip_address_count = ChildInt(n, "availableIpAddressCount");
  s.tags = ReadTags(n);
  return s;
}

InternetGateway ReadGateway(Node n) {
  InternetGateway g;
  g.internet_gateway_id = ChildText(n, "internetGatewayId");
  g.owner_id = ChildText(n, "ownerId");
  // A gateway that is attached to no VPC has no items here and ends up with an empty attachments
  // list.
  EachItem(n, "attachmentSet", [&](Node a) { g.attachments.push_back({ChildText(a, "vpcId"), ChildText(a, "state")}); });
  g.tags = ReadTags(n);
  return g;
}

Instance ReadInstance(Node n) {
  Instance i;
  i.instance_id = ChildText(n, "instanceId");
  i.image_id = ChildText(n, "imageId");
  i.instance_type = ChildText(n, "instanceType");
  i.key_name = ChildText(n, "keyName");
  i.launch_time = ChildText(n, "launchTime");
  i.state = PathText(n, "instanceState/name");
  // A missing code reads as 0, which is also EC2's code for "pending". Use the state name to tell
  // the two apart.
  i.state_code = n.child("instanceState").child("code").text().as_llong(0);
  i.private_ip_address = ChildText(n, "privateIpAddress");
  // EC2 calls the public address plain "ipAddress" at this level, unlike the "publicIp" found
  // under an interface's association.
  i.public_ip_address = ChildText(n, "ipAddress");
  i.subnet_id = ChildText(n, "subnetId");
  i.vpc_id = ChildText(n, "vpcId");
  i.availability_zone = PathText(n, "placement/availabilityZone");
  // Without a cpuOptions element both counts read as 0, which stands for unknown here and not for
  // a real core count.
  i.core_count = n.child("cpuOptions").child("coreCount").text().as_llong(0);
  i.threads_per_core = n.child("cpuOptions").child("threadsPerCore").text().as_llong(0);
  // Only an explicit "false" turns this off. A missing element reads as true, which matches EC2's
  // default of checking source and destination, whereas a plain boolean read could not be told to
  // prefer true.
  i.source_dest_check = ChildText(n, "sourceDestCheck") != "false";
  EachItem(n, "groupSet", [&](Node g) { i.security_group_ids.push_back(ChildText(g, "groupId")); });
  EachItem(n, "networkInterfaceSet", [&](Node e) {
    InstanceNetworkInterface ni;
    ni.network_interface_id = ChildText(e, "networkInterfaceId");
    ni.subnet_id = ChildText(e, "subnetId");
    ni.vpc_id = ChildText(e, "vpcId");
    ni.mac_address = ChildText(e, "macAddress");
    ni.private_ip_address = ChildText(e, "privateIpAddress");
    ni.public_ip = PathText(e, "association/publicIp");
    ni.status = ChildText(e, "status");
    ni.description = ChildText(e, "description");
    // A missing attachment also gives 0, the same number as the primary interface, so the index
    // alone does not prove that the interface is attached.
    ni.device_index = e.child("attachment").child("deviceIndex").text().as_llong(0);
    i.network_interfaces.push_back(std::move(ni));
  });
  i.tags = ReadTags(n);
  return i;
}

// Works on an item of DescribeInstances and on the root of the RunInstances answer, because that
// root has the layout of a single reservation.
Reservation ReadReservation(Node n) {
  Reservation r;
  r.reservation_id = ChildText(n, "reservationId");
  r.owner_id = ChildText(n, "ownerId");
  EachItem(n, "instancesSet", [&](Node i) { r.instances.push_back(ReadInstance(i)); });
  return r;
}

NetworkInterface ReadInterface(Node n) {
  NetworkInterface e;
  e.network_interface_id = ChildText(n, "networkInterfaceId");
  e.subnet_id = ChildText(n, "subnetId");
  e.vpc_id = ChildText(n, "vpcId");
  e.availability_zone = ChildText(n, "availabilityZone");
  e.description = ChildText(n, "description");
  e.status = ChildText(n, "status");
  e.mac_address = ChildText(n, "macAddress");
  e.private_ip_address = ChildText(n, "privateIpAddress");
  e.owner_id = ChildText(n, "ownerId");
  // Same rule as in ReadInstance: anything but "false", including a missing element, counts as
  // true.
  e.source_dest_check = ChildText(n, "sourceDestCheck") != "false";
  // An interface that is not attached has no attachment element, and one without a public address
  // has no association element, so these paths may lead nowhere.
  e.attachment_instance_id = PathText(n, "attachment/instanceId");
  e.attachment_id = PathText(n, "attachment/attachmentId");
  e.association_public_ip = PathText(n, "association/publicIp");
  EachItem(n, "groupSet", [&](Node g) { e.group_ids.push_back(ChildText(g, "groupId")); });
  // EC2 lists the primary address in this set as well, so private_ip_address normally appears
  // again among private_ip_addresses.
  EachItem(n, "privateIpAddressesSet", [&](Node a) { e.private_ip_addresses.push_back(ChildText(a, "privateIpAddress")); });
  e.tags = ReadTags(n);
  return e;
}

// EC2 sends the public key only when DescribeKeyPairs asks for it, so public_key is often empty
// without that being an error.
KeyPair ReadKeyPair(Node n) {
  KeyPair k;
  k.key_name = ChildText(n, "keyName");
  k.key_pair_id = ChildText(n, "keyPairId");
  k.key_fingerprint = ChildText(n, "keyFingerprint");
  k.public_key = ChildText(n, "publicKey");
  k.tags = ReadTags(n);
  return k;
}

// Runs the action over its pages and appends read(item) for each item of the named set, in the
// order of the answers. T has to be named by the caller, while R is deduced, so both plain readers
// and lambdas fit.
template <class T, class R>
base::Result<std::vector<T>> ReadAll(QueryClient& q, const std::string& action, const Pairs& p, const char* set,
                                     R&& read) {
  std::vector<T> out;
  base::Error err = q.CallAllPages(action, p, [&](Node root) { EachItem(root, set, [&](Node i) { out.push_back(read(i)); }); });
  // An error on a later page drops the items already collected. Callers get the whole list or an
  // error, never a part that looks complete.
  if (err) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace

Ec2Client::Ec2Client(const ClientConfig& config) : query_(Service::kEC2, kVersion, config) {}

// For actions where success or failure is the whole result: the parsed answer is dropped and only
// the error is passed on.
base::Error Ec2Client::Simple(const std::string& action, Pairs params) {
  return query_.Call(action, std::move(params)).err;
}

// --- VPCs

base::Result<Vpc> Ec2Client::CreateVpc(const std::string& cidr_block, const std::string& instance_tenancy,
                                       bool amazon_provided_ipv6, const TagSpecifications& tags) {
  // Optional arguments are sent only when they are set, so that the service applies its own
  // defaults. The other create calls follow the same pattern.
  Pairs p{{"CidrBlock", cidr_block}};
  if (!instance_tenancy.empty()) p.emplace_back("InstanceTenancy", instance_tenancy);
  if (amazon_provided_ipv6) p.emplace_back("AmazonProvidedIpv6CidrBlock", "true");
  AddTagSpecs(p, tags);
  auto [doc, err] = query_.Call("CreateVpc", std::move(p));
  if (err) return {{}, err};
  Vpc v = ReadVpc(doc->document_element().child("vpc"));
  // A call can succeed and still bring an answer without the expected element. The ID check turns
  // that into an error, so a caller who sees no error can rely on vpc_id being filled.
  if (v.vpc_id.empty()) return {{}, base::Error("CreateVpc: the answer names no VPC")};
  return {std::move(v), {}};
}

// The vpc_ids and filters narrow the result together, and max_results only sets the page size. An
// empty list without an error means that nothing matched.
base::Result<std::vector<Vpc>> Ec2Client::DescribeVpcs(const std::vector<std::string>& vpc_ids, const Filters& filters,
                                                       int max_results) {
  Pairs p = DescribeParams("VpcId", vpc_ids, filters, max_results);
  return ReadAll<Vpc>(query_, "DescribeVpcs", p, "vpcSet", ReadVpc);
}

// EC2 takes one attribute per ModifyVpcAttribute call, so setting both needs two requests. An
// unset optional leaves that attribute alone, and with both unset nothing is sent and the result
// is success.
base::Error Ec2Client::ModifyVpcAttribute(const std::string& vpc_id, std::optional<bool> enable_dns_hostnames,
                                          std::optional<bool> enable_dns_support) {
  // DNS support goes first because EC2 allows DNS hostnames only in a VPC that has DNS support. If
  // this call fails the second is not tried; if the second fails, this change stays in place.
  if (enable_dns_support) {
    if (auto err = Simple("ModifyVpcAttribute", {{"VpcId", vpc_id}, {"EnableDnsSupport.Value", Bool(*enable_dns_support)}}))
      return err;
  }
  if (enable_dns_hostnames)
    return Simple("ModifyVpcAttribute", {{"VpcId", vpc_id}, {"EnableDnsHostnames.Value", Bool(*enable_dns_hostnames)}});
  return {};
}

// EC2 refuses to delete a VPC that still has dependents such as subnets or an attached internet
// gateway. Nothing is removed on the caller's behalf, so those have to go first.
base::Error Ec2Client::DeleteVpc(const std::string& vpc_id) { return Simple("DeleteVpc", {{"VpcId", vpc_id}}); }

// --- Gateways and routes

base::Result<InternetGateway> Ec2Client::CreateInternetGateway(const TagSpecifications& tags) {
  Pairs p;
  AddTagSpecs(p, tags);
  auto [doc, err] = query_.Call("CreateInternetGateway", std::move(p));
  if (err) return {{}, err};
  // doc is used only after err has been checked. The other calls that read an answer keep this
  // order as well.
  InternetGateway g = ReadGateway(doc->document_element().child("internetGateway"));
  if (g.internet_gateway_id.empty()) return {{}, base::Error("CreateInternetGateway: the answer names no gateway")};
  return {std::move(g), {}};
}

// A new gateway belongs to no VPC. It has to be attached before a route from CreateRoute can send
// traffic through it.
base::Error Ec2Client::AttachInternetGateway(const std::string& igw, const std::string& vpc_id) {
  return Simple("AttachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc_id}});
}

base::Error Ec2Client::DetachInternetGateway(const std::string& igw, const std::string& vpc_id) {
  return Simple("DetachInternetGateway", {{"InternetGatewayId", igw}, {"VpcId", vpc_id}});
}

// EC2 refuses this while the gateway is attached, so DetachInternetGateway comes first.
base::Error Ec2Client::DeleteInternetGateway(const std::string& igw) {
  return Simple("DeleteInternetGateway", {{"InternetGatewayId", igw}});
}

base::Result<std::vector<InternetGateway>> Ec2Client::DescribeInternetGateways(const std::vector<std::string>& ids,
                                                                               const Filters& filters, int max_results) {
  Pairs p = DescribeParams("InternetGatewayId", ids, filters, max_results);
  return ReadAll<InternetGateway>(query_, "DescribeInternetGateways", p, "internetGatewaySet", ReadGateway);
}

base::Result<std::vector<RouteTable>> Ec2Client::DescribeRouteTables(const std::vector<std::string>& ids,
                                                                     const Filters& filters, int max_results) {
  Pairs p = DescribeParams("RouteTableId", ids, filters, max_results);
  return ReadAll<RouteTable>(query_, "DescribeRouteTables", p, "routeTableSet", [](Node n) {
    RouteTable t;
    t.route_table_id = ChildText(n, "routeTableId");
    t.vpc_id = ChildText(n, "vpcId");
    // The table is the main one as soon as one of its associations says so. With "false", "true",
    // "false" the flag becomes true at the second item and stays true.
    EachItem(n, "associationSet", [&](Node a) { t.main = t.main || ChildBool(a, "main"); });
    EachItem(n, "routeSet", [&](Node r) {
      // Only the IPv4 destination and the gateway ID are read. A route with another kind of
      // target, such as a NAT gateway, is still listed, but without a gateway_id from the answer.
      t.routes.push_back({ChildText(r, "destinationCidrBlock"), ChildText(r, "gatewayId"), ChildText(r, "state")});
    });
    t.tags = ReadTags(n);
    return t;
  });
}

// The target is always sent as GatewayId, so this covers routes through gateways and not those to
// an instance or a network interface.
base::Error Ec2Client::CreateRoute(const std::string& route_table_id, const std::string& destination_cidr_block,
                                   const std::string& gateway_id) {
  return Simple("CreateRoute", {{"RouteTableId", route_table_id},
                                {"DestinationCidrBlock", destination_cidr_block},
                                {"GatewayId", gateway_id}});
}

// --- Subnets

base::Result<Subnet> Ec2Client::CreateSubnet(const std::string& vpc_id, const std::string& cidr_block,
                                             const std::string& availability_zone, const TagSpecifications& tags) {
  Pairs p{{"VpcId", vpc_id}, {"CidrBlock", cidr_block}};
  // Without a zone EC2 picks one itself. Read availability_zone from the returned subnet to learn
  // which.
  if (!availability_zone.empty()) p.emplace_back("AvailabilityZone", availability_zone);
  AddTagSpecs(p, tags);
  auto [doc, err] = query_.Call("CreateSubnet", std::move(p));
  if (err) return {{}, err};
  Subnet s = ReadSubnet(doc->document_element().child("subnet"));
  if (s.subnet_id.empty()) return {{}, base::Error("CreateSubnet: the answer names no subnet")};
  return {std::move(s), {}};
}

base::Result<std::vector<Subnet>> Ec2Client::DescribeSubnets(const std::vector<std::string>& subnet_ids,
                                                             const Filters& filters, int max_results) {
  Pairs p = DescribeParams("SubnetId", subnet_ids, filters, max_results);
  return ReadAll<Subnet>(query_, "DescribeSubnets", p, "subnetSet", ReadSubnet);
}

// Attributes of this kind are sent as a structure with a Value member, hence the ".Value" suffix.
// The other attribute calls do the same.
base::Error Ec2Client::ModifySubnetAttribute(const std::string& subnet_id, bool map_public_ip_on_launch) {
  return Simple("ModifySubnetAttribute",
                {{"SubnetId", subnet_id}, {"MapPublicIpOnLaunch.Value", Bool(map_public_ip_on_launch)}});
}

base::Error Ec2Client::DeleteSubnet(const std::string& subnet_id) {
  return Simple("DeleteSubnet", {{"SubnetId", subnet_id}});
}

// --- Security groups

base::Result<std::string> Ec2Client::CreateSecurityGroup(const std::string& group_name, const std::string& description,
                                                         const std::string& vpc_id, const TagSpecifications& tags) {
  Pairs p{{"GroupName", group_name}, {"GroupDescription", description}};
  // Without a VPC ID EC2 puts the group in the default VPC.
  if (!vpc_id.empty()) p.emplace_back("VpcId", vpc_id);
  AddTagSpecs(p, tags);
  auto [doc, err] = query_.Call("CreateSecurityGroup", std::move(p));
  if (err) return {{}, err};
  // The answer holds the group ID right under the root and no full group, so a caller who needs
  // the other fields has to call DescribeSecurityGroups.
  std::string id = ChildText(doc->document_element(), "groupId");
  if (id.empty()) return {{}, base::Error("CreateSecurityGroup: the answer names no group")};
  return {std::move(id), {}};
}

base::Result<std::vector<SecurityGroup>> Ec2Client::DescribeSecurityGroups(const std::vector<std::string>& group_ids,
                                                                           const Filters& filters, int max_results) {
  Pairs p = DescribeParams("GroupId", group_ids, filters, max_results);
  // The set is called "securityGroupInfo" in this answer, not "...Set". The name must match
  // exactly, because EachItem takes an unknown set for an empty one and gives no error.
  return ReadAll<SecurityGroup>(query_, "DescribeSecurityGroups", p, "securityGroupInfo", [](Node n) {
    SecurityGroup g;
    g.group_id = ChildText(n, "groupId");
    g.group_name = ChildText(n, "groupName");
    g.description = ChildText(n, "groupDescription");
    g.vpc_id = ChildText(n, "vpcId");
    g.owner_id = ChildText(n, "ownerId");
    // Reads the inbound rules only; EC2 lists outbound rules in a separate element.
    EachItem(n, "ipPermissions", [&](Node i) {
      IpPermission perm;
      perm.ip_protocol = ChildText(i, "ipProtocol");
      // The ports are optional in the answer: a rule for all protocols has none. Testing for the
      // element keeps "no port" apart from port 0.
      if (i.child("fromPort")) perm.from_port = static_cast<int>(ChildInt(i, "fromPort"));
      if (i.child("toPort")) perm.to_port = static_cast<int>(ChildInt(i, "toPort"));
      // Only IPv4 ranges are taken. A rule that allows another security group still yields a
      // permission, but one with empty ip_ranges.
      EachItem(i, "ipRanges", [&](Node r) { perm.ip_ranges.push_back({ChildText(r, "cidrIp"), ChildText(r, "description")}); });
      g.ip_permissions.push_back(std::move(perm));
    });
    g.tags = ReadTags(n);
    return g;
  });
}

base::Error Ec2Client::AuthorizeSecurityGroupIngress(const std::string& group_id,
                                                     const std::vector<IpPermission>& permissions) {
  // The names nest two counters, both from 1. The first range of the second permission becomes
  // IpPermissions.2.IpRanges.1.CidrIp.
  Pairs p{{"GroupId", group_id}};
  for (size_t i = 0; i < permissions.size(); ++i) {
    std::string pre = "IpPermissions." + std::to_string(i + 1);
    const IpPermission& perm = permissions[i];
    p.emplace_back(pre + ".IpProtocol", perm.ip_protocol);
    // An unset port is left out rather than sent as 0, the counterpart of how
    // DescribeSecurityGroups reads it.
    if (perm.from_port) p.emplace_back(pre + ".FromPort", std::to_string(*perm.from_port));
    if (perm.to_port) p.emplace_back(pre + ".ToPort", std::to_string(*perm.to_port));
    for (size_t r = 0; r < perm.ip_ranges.size(); ++r) {
      std::string rp = pre + ".IpRanges." + std::to_string(r + 1);
      p.emplace_back(rp + ".CidrIp", perm.ip_ranges[r].cidr_ip);
      if (!perm.ip_ranges[r].description.empty()) p.emplace_back(rp + ".Description", perm.ip_ranges[r].description);
    }
  }
  return Simple("AuthorizeSecurityGroupIngress", std::move(p));
}

base::Error Ec2Client::DeleteSecurityGroup(const std::string& group_id) {
  return Simple("DeleteSecurityGroup", {{"GroupId", group_id}});
}

// --- Tags

base::Error Ec2Client::CreateTags(const std::vector<std::string>& resource_ids, const Tags& tags) {
  Pairs p;
  AddList(p, "ResourceId", resource_ids);
  AddTags(p, "Tag", tags);
  return Simple("CreateTags", std::move(p));
}

// Built just like CreateTags, with only the action changed. EC2 takes a request that names no tags
// as one to delete all user-defined tags of the resources, so empty tags are not a harmless call.
base::Error Ec2Client::DeleteTags(const std::vector<std::string>& resource_ids, const Tags& tags) {
  Pairs p;
  AddList(p, "ResourceId", resource_ids);
  AddTags(p, "Tag", tags);
  return Simple("DeleteTags", std::move(p));
}

base::Result<std::vector<TagDescription>> Ec2Client::DescribeTags(const Filters& filters, int max_results) {
  Pairs p;
  AddFilters(p, filters);
  AddMax(p, max_results);
  // In this answer tagSet is the result list itself and its items also carry the resource, so
  // ReadTags, which keeps only key and value, does not fit.
  return ReadAll<TagDescription>(query_, "DescribeTags", p, "tagSet", [](Node n) {
    return TagDescription{ChildText(n, "resourceId"), ChildText(n, "resourceType"), ChildText(n, "key"),
                          ChildText(n, "value")};
  });
}

// --- Key pairs

base::Result<KeyPair> Ec2Client::ImportKeyPair(const std::string& key_name, const std::string& public_key_material,
                                               const TagSpecifications& tags) {
  // The material is a blob: the query protocol carries it in base64.
  Pairs p{{"KeyName", key_name}, {"PublicKeyMaterial", Base64(public_key_material)}};
  AddTagSpecs(p, tags);
  auto [doc, err] = query_.Call("ImportKeyPair", std::move(p));
  if (err) return {{}, err};
  // The fields of the key pair sit right under the root here, while DescribeKeyPairs finds them in
  // the items of keySet. ReadKeyPair handles both.
  return {ReadKeyPair(doc->document_element()), {}};
}

base::Result<std::vector<KeyPair>> Ec2Client::DescribeKeyPairs(const std::vector<std::string>& key_names,
                                                               bool include_public_key, const Filters& filters) {
  Pairs p;
  AddList(p, "KeyName", key_names);
  AddFilters(p, filters);
  // Without this flag EC2 leaves the key material out and public_key stays empty.
  if (include_public_key) p.emplace_back("IncludePublicKey", "true");
  return ReadAll<KeyPair>(query_, "DescribeKeyPairs", p, "keySet", ReadKeyPair);
}

base::Error Ec2Client::DeleteKeyPair(const std::string& key_name) {
  return Simple("DeleteKeyPair", {{"KeyName", key_name}});
}

// --- Instances

base::Result<Reservation> Ec2Client::RunInstances(const RunInstancesRequest& r) {
  // Both counts are always sent. EC2 starts as many instances as it can between them and none at
  // all if it cannot reach the minimum.
  Pairs p{{"ImageId", r.image_id},
          {"MinCount", std::to_string(r.min_count)},
          {"MaxCount", std::to_string(r.max_count)}};
  if (!r.instance_type.empty()) p.emplace_back("InstanceType", r.instance_type);
  if (!r.key_name.empty()) p.emplace_back("KeyName", r.key_name);
  AddList(p, "SecurityGroupId", r.security_group_ids);
  if (!r.subnet_id.empty()) p.emplace_back("SubnetId", r.subnet_id);
  if (!r.private_ip_address.empty()) p.emplace_back("PrivateIpAddress", r.private_ip_address);
  // User data goes out exactly as given, unlike the key material in ImportKeyPair, which is
  // encoded there. EC2 expects base64, so the caller has to encode it.
  if (!r.user_data.empty()) p.emplace_back("UserData", r.user_data);
  // EC2 rejects a request that has network interfaces and also a subnet or security groups at the
  // instance level. Nothing here checks that, so the caller has to set them in one place only.
  for (size_t i = 0; i < r.network_interfaces.size(); ++i) {
    const auto& n = r.network_interfaces[i];
    std::string pre = "NetworkInterface." + std::to_string(i + 1);
    p.emplace_back(pre + ".DeviceIndex", std::to_string(n.device_index));
    if (!n.network_interface_id.empty()) p.emplace_back(pre + ".NetworkInterfaceId", n.network_interface_id);
    if (!n.subnet_id.empty()) p.emplace_back(pre + ".SubnetId", n.subnet_id);
    AddList(p, pre + ".SecurityGroupId", n.groups);
    if (!n.description.empty()) p.emplace_back(pre + ".Description", n.description);
    if (!n.private_ip_address.empty()) p.emplace_back(pre + ".PrivateIpAddress", n.private_ip_address);
    // The optional booleans have three states: unset sends nothing and leaves EC2's default, while
    // an explicit false is sent as "false".
    if (n.associate_public_ip_address)
      p.emplace_back(pre + ".AssociatePublicIpAddress", Bool(*n.associate_public_ip_address));
    if (n.delete_on_termination) p.emplace_back(pre + ".DeleteOnTermination", Bool(*n.delete_on_termination));
  }
  for (size_t i = 0; i < r.block_device_mappings.size(); ++i) {
    const auto& b = r.block_device_mappings[i];
    std::string pre = "BlockDeviceMapping." + std::to_string(i + 1);
    p.emplace_back(pre + ".DeviceName", b.device_name);
    if (!b.virtual_name.empty()) p.emplace_back(pre + ".VirtualName", b.virtual_name);
    // The key itself carries the message that the device is to be left out of the mapping, so it
    // is sent only when the flag is set and has no value.
    if (b.no_device) p.emplace_back(pre + ".NoDevice", "");
    // The Ebs names are added only for fields that are set, so an ebs entry with nothing filled in
    // adds no parameters.
    if (b.ebs) {
      const EbsBlockDevice& e = *b.ebs;
      if (e.volume_size) p.emplace_back(pre + ".Ebs.VolumeSize", std::to_string(*e.volume_size));
      if (!e.volume_type.empty()) p.emplace_back(pre + ".Ebs.VolumeType", e.volume_type);
      if (e.iops) p.emplace_back(pre + ".Ebs.Iops", std::to_string(*e.iops));
      if (e.throughput) p.emplace_back(pre + ".Ebs.Throughput", std::to_string(*e.throughput));
      if (e.delete_on_termination) p.emplace_back(pre + ".Ebs.DeleteOnTermination", Bool(*e.delete_on_termination));
      if (!e.snapshot_id.empty()) p.emplace_back(pre + ".Ebs.SnapshotId", e.snapshot_id);
      if (e.encrypted) p.emplace_back(pre + ".Ebs.Encrypted", Bool(*e.encrypted));
    }
  }
  AddTagSpecs(p, r.tag_specifications);
  std::string token = r.client_token;
  // EC2 uses the client token to recognise a repeated request and not launch twice. A caller who
  // may call again after an unclear failure should pass its own token, because an empty one gets a
  // new random value on each call.
  if (token.empty()) {
    unsigned char raw[16];
    // RAND_bytes reports success only with 1. Going on after a failure would send a token made
    // from uninitialised bytes, so the launch is given up before any request is sent.
    if (RAND_bytes(raw, sizeof raw) != 1) return {{}, base::Error("RunInstances: no random source for the client token")};
    // The length is given explicitly because the random bytes may include a zero, which would end
    // a C string early. Hex keeps the token printable: 16 bytes become 32 digits.
    token = Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  }
  p.emplace_back("ClientToken", token);
  auto [doc, err] = query_.Call("RunInstances", std::move(p));
  if (err) return {{}, err};
  Reservation res = ReadReservation(doc->document_element());
  // One instance is enough to pass. With a max_count above min_count the reservation may hold
  // fewer than the maximum, so callers should count the instances.
  if (res.instances.empty()) return {{}, base::Error("RunInstances: the answer holds no instance")};
  return {std::move(res), {}};
}

// Instances come grouped by the launch that made them, so a caller who wants a flat list has to
// walk the instances of each reservation.
base::Result<std::vector<Reservation>> Ec2Client::DescribeInstances(const std::vector<std::string>& instance_ids,
                                                                    const Filters& filters, int max_results) {
  Pairs p = DescribeParams("InstanceId", instance_ids, filters, max_results);
  return ReadAll<Reservation>(query_, "DescribeInstances", p, "reservationSet", ReadReservation);
}

// Returns as soon as EC2 accepts the request. The current state is then often still
// "shutting-down"; WaitUntilInstanceTerminated waits for the end.
base::Result<std::vector<InstanceStateChange>> Ec2Client::TerminateInstances(const std::vector<std::string>& ids) {
  Pairs p;
  AddList(p, "InstanceId", ids);
  auto [doc, err] = query_.Call("TerminateInstances", std::move(p));
  if (err) return {{}, err};
  std::vector<InstanceStateChange> out;
  EachItem(doc->document_element(), "instancesSet", [&](Node i) {
    out.push_back({ChildText(i, "instanceId"), PathText(i, "previousState/name"), PathText(i, "currentState/name")});
  });
  return {std::move(out), {}};
}

// Instances that forward traffic for others, such as NAT or routers, need the check switched off,
// or EC2 drops packets that are not addressed to them.
base::Error Ec2Client::ModifyInstanceAttribute(const std::string& instance_id, bool source_dest_check) {
  return Simple("ModifyInstanceAttribute", {{"InstanceId", instance_id}, {"SourceDestCheck.Value", Bool(source_dest_check)}});
}

// --- Network interfaces

base::Result<NetworkInterface> Ec2Client::CreateNetworkInterface(const std::string& subnet_id,
                                                                 const std::string& description,
                                                                 const std::vector<std::string>& group_ids,
                                                                 const TagSpecifications& tags) {
  Pairs p{{"SubnetId", subnet_id}};
  if (!description.empty()) p.emplace_back("Description", description);
  AddList(p, "SecurityGroupId", group_ids);
  AddTagSpecs(p, tags);
  auto [doc, err] = query_.Call("CreateNetworkInterface", std::move(p));
  if (err) return {{}, err};
  NetworkInterface e = ReadInterface(doc->document_element().child("networkInterface"));
  // The ID is what the waiter and the delete call need, so an answer without one is reported as a
  // failure.
  if (e.network_interface_id.empty()) return {{}, base::Error("CreateNetworkInterface: the answer names no interface")};
  return {std::move(e), {}};
}

base::Result<std::vector<NetworkInterface>> Ec2Client::DescribeNetworkInterfaces(const std::vector<std::string>& ids,
                                                                                 const Filters& filters,
                                                                                 int max_results) {
  Pairs p = DescribeParams("NetworkInterfaceId", ids, filters, max_results);
  return ReadAll<NetworkInterface>(query_, "DescribeNetworkInterfaces", p, "networkInterfaceSet", ReadInterface);
}

base::Error Ec2Client::ModifyNetworkInterfaceAttribute(const std::string& id, bool source_dest_check) {
  return Simple("ModifyNetworkInterfaceAttribute",
                {{"NetworkInterfaceId", id}, {"SourceDestCheck.Value", Bool(source_dest_check)}});
}

// EC2 refuses to delete an interface that is still attached to an instance.
base::Error Ec2Client::DeleteNetworkInterface(const std::string& id) {
  return Simple("DeleteNetworkInterface", {{"NetworkInterfaceId", id}});
}

// --- Images, regions, zones, instance types

base::Result<std::vector<Image>> Ec2Client::DescribeImages(const std::vector<std::string>& owners,
                                                           const Filters& filters,
                                                           const std::vector<std::string>& image_ids,
                                                           int max_results) {
  // DescribeParams takes a single ID list and this call has two, owners and image IDs, so the
  // parameters are put together by hand.
  Pairs p;
  AddList(p, "Owner", owners);
  AddList(p, "ImageId", image_ids);
  AddFilters(p, filters);
  AddMax(p, max_results);
  return ReadAll<Image>(query_, "DescribeImages", p, "imagesSet", [](Node n) {
    Image i;
    i.image_id = ChildText(n, "imageId");
    i.name = ChildText(n, "name");
    i.creation_date = ChildText(n, "creationDate");
    // State and owner carry an "image" prefix in this answer, unlike the plain "state" and
    // "ownerId" of other resources.
    i.state = ChildText(n, "imageState");
    i.owner_id = ChildText(n, "imageOwnerId");
    i.architecture = ChildText(n, "architecture");
    i.description = ChildText(n, "description");
    EachItem(n, "productCodes", [&](Node c) { i.product_codes.push_back(ChildText(c, "productCode")); });
    i.tags = ReadTags(n);
    return i;
  });
}

base::Result<std::vector<Region>> Ec2Client::DescribeRegions(bool all_regions, const Filters& filters) {
  Pairs p;
  // Without this EC2 lists only the regions that are enabled for the account; opt_in style status
  // in the result tells the enabled ones from the rest.
  if (all_regions) p.emplace_back("AllRegions", "true");
  AddFilters(p, filters);
  return ReadAll<Region>(query_, "DescribeRegions", p, "regionInfo", [](Node n) {
    return Region{ChildText(n, "regionName"), ChildText(n, "regionEndpoint"), ChildText(n, "optInStatus")};
  });
}

base::Result<std::vector<AvailabilityZone>> Ec2Client::DescribeAvailabilityZones(const Filters& filters,
                                                                                 bool all_availability_zones) {
  Pairs p;
  if (all_availability_zones) p.emplace_back("AllAvailabilityZones", "true");
  AddFilters(p, filters);
  return ReadAll<AvailabilityZone>(query_, "DescribeAvailabilityZones", p, "availabilityZoneInfo", [](Node n) {
    // The values are matched to the struct's fields by position and all come from ChildText.
    // Reordering the fields in the header would still compile but put the texts in the wrong
    // places.
    return AvailabilityZone{ChildText(n, "zoneName"),   ChildText(n, "zoneId"),      ChildText(n, "zoneState"),
                            ChildText(n, "regionName"), ChildText(n, "optInStatus"), ChildText(n, "zoneType")};
  });
}

base::Result<std::vector<InstanceTypeOffering>> Ec2Client::DescribeInstanceTypeOfferings(
    const std::string& location_type, const Filters& filters, int max_results) {
  Pairs p;
  // EC2 assumes the region as the location type when none is given, so zone names in location need
  // an explicit type.
  if (!location_type.empty()) p.emplace_back("LocationType", location_type);
  AddFilters(p, filters);
  AddMax(p, max_results);
  return ReadAll<InstanceTypeOffering>(query_, "DescribeInstanceTypeOfferings", p, "instanceTypeOfferingSet", [](Node n) {
    return InstanceTypeOffering{ChildText(n, "instanceType"), ChildText(n, "locationType"), ChildText(n, "location")};
  });
}

base::Result<std::vector<InstanceTypeInfo>> Ec2Client::DescribeInstanceTypes(const std::vector<std::string>& types,
                                                                             const Filters& filters, int max_results) {
  Pairs p = DescribeParams("InstanceType", types, filters, max_results);
  return ReadAll<InstanceTypeInfo>(query_, "DescribeInstanceTypes", p, "instanceTypeSet", [](Node n) {
    InstanceTypeInfo t;
    t.instance_type = ChildText(n, "instanceType");
    t.current_generation = ChildBool(n, "currentGeneration");
    // The processor figures sit one level down. A missing vCpuInfo gives a null node, not a crash
    // in the child lookup.
    pugi::xml_node v = n.child("vCpuInfo");
    t.default_vcpus = ChildInt(v, "defaultVCpus");
    t.default_cores = ChildInt(v, "defaultCores");
    t.default_threads_per_core = ChildInt(v, "defaultThreadsPerCore");
    t.memory_mib = ChildInt(n.child("memoryInfo"), "sizeInMiB");
    // Disks are grouped by kind, each with a count, so the counts are added up: one entry with
    // count 2 and one with count 1 add 3. Types without local storage have no such element and add
    // nothing.
    EachItem(n.child("instanceStorageInfo"), "disks", [&](Node d) { t.instance_storage_disks += ChildInt(d, "count"); });
    return t;
  });
}

// --- Elastic IPs

base::Result<Address> Ec2Client::AllocateAddress(const std::string& domain, const TagSpecifications& tags) {
  Pairs p;
  if (!domain.empty()) p.emplace_back("Domain", domain);
  AddTagSpecs(p, tags);
  auto [doc, err] = query_.Call("AllocateAddress", std::move(p));
  if (err) return {{}, err};
  Node r = doc->document_element();
  Address a;
  a.public_ip = ChildText(r, "publicIp");
  a.allocation_id = ChildText(r, "allocationId");
  a.domain = ChildText(r, "domain");
  // The check is on the address itself, while the calls that associate and release it work with
  // allocation_id.
  if (a.public_ip.empty()) return {{}, base::Error("AllocateAddress: the answer names no address")};
  return {std::move(a), {}};
}

base::Result<std::string> Ec2Client::AssociateAddress(const std::string& allocation_id,
                                                      const std::string& network_interface_id,
                                                      const std::string& instance_id,
                                                      const std::string& private_ip_address) {
  Pairs p{{"AllocationId", allocation_id}};
  // The target is a network interface or an instance. Empty arguments are left out, and the choice
  // is passed to EC2 without a check here.
  if (!network_interface_id.empty()) p.emplace_back("NetworkInterfaceId", network_interface_id);
  if (!instance_id.empty()) p.emplace_back("InstanceId", instance_id);
  if (!private_ip_address.empty()) p.emplace_back("PrivateIpAddress", private_ip_address);
  auto [doc, err] = query_.Call("AssociateAddress", std::move(p));
  if (err) return {{}, err};
  // Keep this ID: DisassociateAddress takes it and not the allocation ID.
  return {ChildText(doc->document_element(), "associationId"), {}};
}

base::Error Ec2Client::DisassociateAddress(const std::string& association_id) {
  return Simple("DisassociateAddress", {{"AssociationId", association_id}});
}

// EC2 refuses to release an address that is still associated in a VPC, so DisassociateAddress has
// to come first.
base::Error Ec2Client::ReleaseAddress(const std::string& allocation_id) {
  return Simple("ReleaseAddress", {{"AllocationId", allocation_id}});
}

base::Result<std::vector<Address>> Ec2Client::DescribeAddresses(const std::vector<std::string>& public_ips,
                                                                const Filters& filters,
                                                                const std::vector<std::string>& allocation_ids) {
  // Addresses can be named by public IP or by allocation ID, so there are two ID lists. This call
  // takes no page size.
  Pairs p;
  AddList(p, "PublicIp", public_ips);
  AddList(p, "AllocationId", allocation_ids);
  AddFilters(p, filters);
  return ReadAll<Address>(query_, "DescribeAddresses", p, "addressesSet", [](Node n) {
    Address a;
    a.public_ip = ChildText(n, "publicIp");
    a.allocation_id = ChildText(n, "allocationId");
    // An address that is not in use has no association, so this and the instance and interface
    // fields come without a value in the answer.
    a.association_id = ChildText(n, "associationId");
    a.domain = ChildText(n, "domain");
    a.network_interface_id = ChildText(n, "networkInterfaceId");
    a.network_interface_owner_id = ChildText(n, "networkInterfaceOwnerId");
    a.private_ip_address = ChildText(n, "privateIpAddress");
    a.instance_id = ChildText(n, "instanceId");
    a.tags = ReadTags(n);
    return a;
  });
}

// --- Volumes

base::Result<std::vector<Volume>> Ec2Client::DescribeVolumes(const std::vector<std::string>& volume_ids,
                                                             const Filters& filters, int max_results) {
  Pairs p = DescribeParams("VolumeId", volume_ids, filters, max_results);
  return ReadAll<Volume>(query_, "DescribeVolumes", p, "volumeSet", [](Node n) {
    Volume v;
    v.volume_id = ChildText(n, "volumeId");
    v.volume_type = ChildText(n, "volumeType");
    // The element is called "status" for volumes, although the field is named state as in the
    // other structs.
    v.state = ChildText(n, "status");
    v.availability_zone = ChildText(n, "availabilityZone");
    v.snapshot_id = ChildText(n, "snapshotId");
    v.create_time = ChildText(n, "createTime");
    v.size = ChildInt(n, "size");
    v.iops = ChildInt(n, "iops");
    v.encrypted = ChildBool(n, "encrypted");
    EachItem(n, "attachmentSet", [&](Node a) {
      v.attachments.push_back({ChildText(a, "instanceId"), ChildText(a, "device"), ChildText(a, "status"),
                               ChildBool(a, "deleteOnTermination")});
    });
    v.tags = ReadTags(n);
    return v;
  });
}

// EC2 deletes only volumes that are not attached to an instance.
base::Error Ec2Client::DeleteVolume(const std::string& volume_id) {
  return Simple("DeleteVolume", {{"VolumeId", volume_id}});
}

// --- Waiters

WaitOptions DefaultWait(std::string_view waiter) {
  using std::chrono::seconds;
  // Names are compared exactly, and any name not listed, even a misspelt one, gets the last branch
  // without an error.
  WaitOptions o;
  if (waiter == "SecurityGroupExists") {
    // The delay falls between attempts only, so 6 attempts sleep 5 times: 25 seconds in all, not
    // counting the calls themselves.
    o.delay = seconds(5);
    o.max_attempts = 6;
  } else if (waiter == "NetworkInterfaceAvailable") {
    // Nine sleeps of 20 seconds, or 3 minutes at most besides the calls.
    o.delay = seconds(20);
    o.max_attempts = 10;
  } else {
    // 39 sleeps of 15 seconds, which is 9 minutes and 45 seconds besides the calls.
    o.delay = seconds(15);
    o.max_attempts = 40;
  }
  return o;
}

// Calls check until it reports kDone or kFailed or the attempts are used up. The check runs on the
// calling thread, so lambdas may safely refer to the caller's locals, and the caller is blocked
// for the whole wait.
base::Error WaitFor(const WaitOptions& o, const std::string& what,
                    const std::function<std::pair<WaitStep, base::Error>()>& check) {
  base::Error last;
  // The maximum with 1 makes sure that check runs at least once, even for max_attempts of 0 or
  // below. In that case there is no sleep either.
  for (int attempt = 1; attempt <= std::max(1, o.max_attempts); ++attempt) {
    auto [step, err] = check();
    if (step == WaitStep::kDone) return {};
    // A failed check may come without an error of its own. The fallback text keeps the result from
    // looking like success.
    if (step == WaitStep::kFailed) return err ? err : base::Error(what + ": the wait can no longer succeed");
    // Overwritten on each retry, also with an empty error, so the final message shows the reason
    // of the last attempt and not of an older one.
    last = err;
    // No sleep after the last attempt, as nothing would be checked afterwards. With 3 attempts
    // there are 2 sleeps.
    if (attempt < o.max_attempts) {
      // A caller can supply its own sleep function, for instance to run a wait without real
      // delays.
      if (o.sleep)
        o.sleep(o.delay);
      else
        std::this_thread::sleep_for(o.delay);
    }
  }
  return base::Error(what + ": still not reached after " + std::to_string(std::max(1, o.max_attempts)) +
                     " attempts" + (last ? " (" + last.Text() + ")" : ""));
}

namespace {

// A describe error that says the resource is not (yet) known: eventual consistency, try again.
bool NotYetKnown(const base::Error& err) {
  // An error that did not come from AWS gives a null pointer here and counts as not retryable.
  // Codes such as InvalidVpcID.NotFound match by their ending, so one test covers the different
  // resources.
  const AwsError* e = AsAwsError(err);
  return e && e->code.ends_with(".NotFound");
}

// Turns one describe result into a wait step. Only a "not found" error is tried again; any other
// error ends the wait at once, and in both cases the error goes along for the message.
template <class Items, class Pred>
std::pair<WaitStep, base::Error> AllIn(const base::Result<Items>& r, Pred&& ok) {
  if (r.err) return {NotYetKnown(r.err) ? WaitStep::kRetry : WaitStep::kFailed, r.err};
  // Without this line an empty list would pass the loop below and count as done, although no
  // resource was seen.
  if (r.value.empty()) return {WaitStep::kRetry, {}};
  for (const auto& item : r.value)
    if (!ok(item)) return {WaitStep::kRetry, {}};
  return {WaitStep::kDone, {}};
}

}  // namespace

// Meant for use right after CreateVpc, when the VPC may still be pending or not yet visible to
// describe calls. Both cases lead to another attempt.
base::Error WaitUntilVpcAvailable(Ec2Client& ec2, const std::string& vpc_id, WaitOptions o) {
  return WaitFor(o, "VPC " + vpc_id + " available", [&] {
    return AllIn(ec2.DescribeVpcs({vpc_id}), [](const Vpc& v) { return v.state == "available"; });
  });
}

base::Error WaitUntilSubnetAvailable(Ec2Client& ec2, const std::string& subnet_id, WaitOptions o) {
  return WaitFor(o, "subnet " + subnet_id + " available", [&] {
    return AllIn(ec2.DescribeSubnets({subnet_id}), [](const Subnet& s) { return s.state == "available"; });
  });
}

// The predicate accepts any group: a group has no state to wait for, so it is enough that the
// describe call returns it.
base::Error WaitUntilSecurityGroupExists(Ec2Client& ec2, const std::string& group_id, WaitOptions o) {
  return WaitFor(o, "security group " + group_id + " exists", [&] {
    return AllIn(ec2.DescribeSecurityGroups({group_id}), [](const SecurityGroup&) { return true; });
  });
}

namespace {

// Instances need more than AllIn offers: they are nested in reservations, some states rule out the
// wanted one, and a missing instance can mean success. The hopeless list names the states that end
// the wait early.
base::Error WaitInstances(Ec2Client& ec2, const std::vector<std::string>& ids, const WaitOptions& o,
                          const std::string& want, std::vector<std::string> hopeless) {
  // The return type is spelled out because the lambda returns braced pairs, from which no type can
  // be deduced.
  return WaitFor(o, "instances " + want, [&]() -> std::pair<WaitStep, base::Error> {
    auto r = ec2.DescribeInstances(ids);
    if (r.err) {
      // Terminated instances that EC2 has forgotten count as terminated.
      if (want == "terminated" && ErrorCode(r.err) == "InvalidInstanceID.NotFound") return {WaitStep::kDone, {}};
      // When waiting for "running", an unknown ID lands here and is retried, since a fresh launch
      // may not be visible yet.
      return {NotYetKnown(r.err) ? WaitStep::kRetry : WaitStep::kFailed, r.err};
    }
    size_t seen = 0;
    bool all = true;
    for (const Reservation& res : r.value)
      for (const Instance& i : res.instances) {
        ++seen;
        // One instance is not enough: with one "running" and one "pending" the flag all becomes
        // false, and as "pending" is not hopeless for "running", the step is a retry.
        if (i.state == want) continue;
        all = false;
        // A single instance in a hopeless state fails the whole wait at once, even if the others
        // are fine, and the error names that instance.
        for (const std::string& h : hopeless)
          if (i.state == h)
            return {WaitStep::kFailed, base::Error("instance " + i.instance_id + " is " + i.state + ", not " + want)};
      }
    // An empty answer is read in two ways: for "terminated" the instances are gone, which is the
    // goal, and for other states they have not shown up yet.
    if (seen == 0) return {want == "terminated" ? WaitStep::kDone : WaitStep::kRetry, {}};
    return {all ? WaitStep::kDone : WaitStep::kRetry, {}};
  });
}

}  // namespace

// An instance on its way down will not reach "running" by itself, so these states stop the wait
// instead of using up the attempts.
base::Error WaitUntilInstanceRunning(Ec2Client& ec2, const std::vector<std::string>& ids, WaitOptions o) {
  return WaitInstances(ec2, ids, o, "running", {"shutting-down", "terminated", "stopping"});
}

// Call it after TerminateInstances. The instance then passes through "shutting-down", which is not
// listed and so is retried, while "pending" or "stopping" means that no termination is under way.
base::Error WaitUntilInstanceTerminated(Ec2Client& ec2, const std::vector<std::string>& ids, WaitOptions o) {
  return WaitInstances(ec2, ids, o, "terminated", {"pending", "stopping"});
}

// EC2 reports "available" for an interface that is not attached. An attached one is "in-use",
// which is no failure here, so the wait goes on until it is detached or the attempts run out.
base::Error WaitUntilNetworkInterfaceAvailable(Ec2Client& ec2, const std::string& id, WaitOptions o) {
  return WaitFor(o, "network interface " + id + " available", [&] {
    return AllIn(ec2.DescribeNetworkInterfaces({id}), [](const NetworkInterface& n) { return n.status == "available"; });
  });
}

}  // namespace aws
