// aws_tool sign            < request.json   prints our SigV4 signature of the request
// aws_tool call OPERATION '<json arguments>'  runs one typed operation, prints its result
//
// `call` takes the credentials from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN), the region from AWS_REGION, and the endpoint from the standard endpoint
// variables, as the library reads them. Retry pauses are not slept but listed in the output
// ("pauses", milliseconds), so a test sees the back-off without waiting for it.
// AWS_TOOL_MAX_ATTEMPTS and AWS_TOOL_TIMEOUT_MS (the whole call) replace the defaults. The output is
// one JSON object: {"result": ...} or {"error": {"code", "message", "status"}}.
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/aws.hpp"

using nlohmann::json;

namespace aws {
// These macros generate the to_json and from_json functions that the JSON library finds by the
// type's namespace, so they have to stand inside namespace aws and not in the anonymous one below.
// A type that others hold comes before them: Tag before Vpc, Route before RouteTable, Instance
// before Reservation. The listed member names become the output keys, and a member left out of its
// list does not show in the output.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Tag, key, value)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Vpc, vpc_id, state, cidr_block, instance_tenancy, owner_id, is_default, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Subnet, subnet_id, vpc_id, state, cidr_block, availability_zone,
                                   map_public_ip_on_launch, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InternetGatewayAttachment, vpc_id, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InternetGateway, internet_gateway_id, attachments, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Route, destination_cidr_block, gateway_id, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RouteTable, route_table_id, vpc_id, main, routes, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InstanceNetworkInterface, network_interface_id, subnet_id, mac_address,
                                   private_ip_address, public_ip, device_index)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Instance, instance_id, image_id, instance_type, key_name, state,
                                   private_ip_address, public_ip_address, subnet_id, vpc_id, core_count,
                                   threads_per_core, source_dest_check, network_interfaces, security_group_ids, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Reservation, reservation_id, owner_id, instances)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InstanceStateChange, instance_id, previous_state, current_state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkInterface, network_interface_id, subnet_id, vpc_id, description, status,
                                   mac_address, private_ip_address, attachment_instance_id, association_public_ip,
                                   source_dest_check, group_ids, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(KeyPair, key_name, key_pair_id, key_fingerprint, public_key)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Image, image_id, name, creation_date, state, owner_id, product_codes)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Region, region_name, endpoint, opt_in_status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AvailabilityZone, zone_name, zone_id, state, region_name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InstanceTypeOffering, instance_type, location_type, location)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(InstanceTypeInfo, instance_type, default_vcpus, default_cores, memory_mib)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Address, public_ip, allocation_id, association_id, domain, network_interface_id,
                                   private_ip_address, instance_id, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VolumeAttachment, instance_id, device, state, delete_on_termination)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Volume, volume_id, volume_type, state, availability_zone, size, attachments, tags)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TagDescription, resource_id, resource_type, key, value)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IamUser, user_id, user_name, path, arn)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CallerIdentity, account, arn, user_id)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(S3Object, key, etag, size)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ObjectInfo, content_length, etag, content_type)

void to_json(json& j, const SecurityGroup& g) {
  // The permissions start as an empty array, so a group without rules prints "ip_permissions": []
  // and a test can index the key without checking for it.
  j = {{"group_id", g.group_id}, {"group_name", g.group_name}, {"description", g.description},
       {"vpc_id", g.vpc_id}, {"tags", g.tags}, {"ip_permissions", json::array()}};
  for (const auto& p : g.ip_permissions) {
    // The ranges start as an empty array for the same reason: a rule without CIDR ranges still
    // carries the key.
    json pj = {{"ip_protocol", p.ip_protocol}, {"ip_ranges", json::array()}};
    for (const auto& r : p.ip_ranges) pj["ip_ranges"].push_back({{"cidr_ip", r.cidr_ip}, {"description", r.description}});
    j["ip_permissions"].push_back(pj);
  }
}
// Prints the raw member rather than chosen fields, so the keys under "result" are those raw holds,
// not the names of struct members as for the types above.
void to_json(json& j, const ServiceQuota& q) { j = q.raw; }
}  // namespace aws

namespace {

// Gives both kinds of error the same three keys. An AwsError passes on its code, message and
// status; any other error, such as a refused region, has code "" and status 0 with its text as the
// message.
json ErrorJson(const base::Error& err) {
  const aws::AwsError* e = aws::AsAwsError(err);
  if (e) return {{"code", e->code}, {"message", e->message}, {"status", e->status}};
  return {{"code", ""}, {"message", err.Text()}, {"status", 0}};
}

// Wraps the outcome of an operation that yields a value. The error is tested first, so a value
// that came along with an error is dropped. The value is converted by the to_json functions above,
// and a vector of them becomes an array.
template <class T>
json Out(const base::Result<T>& r) {
  if (r.err) return {{"error", ErrorJson(r.err)}};
  return {{"result", r.value}};
}
// The overload for operations that return only an error. Success prints {"result": null}, so a
// reader can tell it from a failure by the key alone.
json Out(const base::Error& err) {
  if (err) return {{"error", ErrorJson(err)}};
  return {{"result", nullptr}};
}

// Reads a list of strings; an absent key gives an empty list. Iterating a lone JSON value visits
// it once, so "ids": "vpc-1" works like "ids": ["vpc-1"], and null counts as empty. An element
// that is not a string throws, which main reports as bad arguments.
std::vector<std::string> Strings(const json& a, const char* k) {
  std::vector<std::string> out;
  if (a.contains(k))
    for (const auto& v : a[k]) out.push_back(v.get<std::string>());
  return out;
}
// The default applies only when the key is absent. A key that is present with a number or null
// throws instead of turning into an empty string.
std::string Str(const json& a, const char* k) { return a.value(k, std::string()); }
// Absent means 0, and that 0 is what the operations below receive for max_results and max_keys
// when the caller names no page size.
int Int(const json& a, const char* k) { return a.value(k, 0); }

// Turns {"filters": {"vpc-id": ["vpc-1", "vpc-2"]}} into one filter named vpc-id with two values.
// Unlike in Strings, a value has to be an array here: a bare string throws. The JSON object keeps
// its keys sorted, so the filters go out in alphabetical order whatever order they were typed in.
aws::Filters FiltersOf(const json& a) {
  aws::Filters f;
  if (a.contains("filters"))
    for (const auto& [name, values] : a["filters"].items()) f.push_back({name, values.get<std::vector<std::string>>()});
  return f;
}
// Tags come as an object, {"tags": {"Name": "a"}}, so a key can appear once only; the values have
// to be strings, and a number such as 7 must be written "7".
aws::Tags TagsOf(const json& a, const char* k = "tags") {
  aws::Tags t;
  if (a.contains(k))
    for (const auto& [key, value] : a[k].items()) t.push_back({key, value.get<std::string>()});
  return t;
}
// Reads two levels: the outer key is the resource type and the inner object its tags.
// {"tag_specifications": {"vpc": {"Name": "a", "ClusterID": "7"}}} gives one specification of type
// vpc with two tags, in the sorted order ClusterID, Name.
aws::TagSpecifications SpecsOf(const json& a) {
  aws::TagSpecifications s;
  if (a.contains("tag_specifications"))
    for (const auto& [type, tags] : a["tag_specifications"].items()) {
      aws::TagSpecification spec{type, {}};
      for (const auto& [k, v] : tags.items()) spec.tags.push_back({k, v.get<std::string>()});
      s.push_back(spec);
    }
  return s;
}

// Builds the launch request from flat JSON. Strings that are absent go in empty and lists that are
// absent go in empty, so it is left to the EC2 client and the service to judge whether the request
// is complete.
aws::RunInstancesRequest RunOf(const json& a) {
  aws::RunInstancesRequest r;
  r.image_id = Str(a, "image_id");
  r.instance_type = Str(a, "instance_type");
  r.key_name = Str(a, "key_name");
  // Both counts default to 1, so arguments that name only an image and a type ask for exactly one
  // instance. To ask for more, raise both or at least max_count.
  r.min_count = a.value("min_count", 1);
  r.max_count = a.value("max_count", 1);
  r.security_group_ids = Strings(a, "security_group_ids");
  r.subnet_id = Str(a, "subnet_id");
  r.user_data = Str(a, "user_data");
  r.tag_specifications = SpecsOf(a);
  if (a.contains("network_interfaces"))
    for (const auto& n : a["network_interfaces"]) {
      aws::InstanceNetworkInterfaceSpecification s;
      s.device_index = n.value("device_index", 0);
      s.network_interface_id = Str(n, "network_interface_id");
      s.subnet_id = Str(n, "subnet_id");
      s.groups = Strings(n, "groups");
      // Assigned only when the key is present, so that a request which says nothing keeps the
      // struct's own default, while an explicit false is passed on.
      if (n.contains("delete_on_termination")) s.delete_on_termination = n["delete_on_termination"].get<bool>();
      r.network_interfaces.push_back(s);
    }
  if (a.contains("block_device_mappings"))
    for (const auto& b : a["block_device_mappings"]) {
      aws::BlockDeviceMapping m;
      m.device_name = Str(b, "device_name");
      aws::EbsBlockDevice e;
      // As with the interface flag above, size, iops and delete_on_termination are touched only
      // when given, so that a 0 or false in the request is one the caller wrote.
      if (b.contains("volume_size")) e.volume_size = b["volume_size"].get<long long>();
      e.volume_type = Str(b, "volume_type");
      if (b.contains("iops")) e.iops = b["iops"].get<long long>();
      if (b.contains("delete_on_termination")) e.delete_on_termination = b["delete_on_termination"].get<bool>();
      // The EBS part is attached to every mapping, even to one that gives nothing but a device
      // name.
      m.ebs = e;
      r.block_device_mappings.push_back(m);
    }
  return r;
}

// Signs one request read from stdin without sending anything, and prints the intermediate texts
// next to the signature, so that a mismatch with a reference can be traced to the step where it
// first appears.
int Sign() {
  // With exceptions switched off, malformed input yields a discarded value. That is not an object
  // either, so the check below catches broken JSON, empty stdin and a top-level array alike.
  json in = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}), nullptr, false);
  if (!in.is_object()) {
    std::cerr << "aws_tool sign: stdin is not a JSON object\n";
    return 2;
  }
  aws::SigningRequest req;
  req.method = in.value("method", "GET");
  req.path = in.value("path", "/");
  // The query is an array of pairs, [["a", "1"], ["a", "2"]], not an object: this way repeated
  // names and their given order reach the signer.
  for (const auto& p : in.value("query", json::array())) req.query.emplace_back(p[0], p[1]);
  // The headers are taken just as given. ServiceClient::Build adds host and x-amz-date itself;
  // here the input has to list them if they are to be signed.
  for (const auto& h : in.value("headers", json::array())) req.headers.emplace_back(h[0], h[1]);
  // A given payload_hash wins and is used unhashed, even if a body is given too. Otherwise the
  // body is hashed, and an absent body is hashed as an empty one.
  req.payload_hash = in.contains("payload_hash") ? in["payload_hash"].get<std::string>()
                                                 : aws::Sha256Hex(in.value("body", std::string()));
  aws::Credentials c{in.value("access_key", ""), in.value("secret_key", ""), ""};
  // The date comes from the input and not from a clock, so the same input gives the same signature
  // on each run.
  aws::SigningScope scope{in.value("region", ""), in.value("service", ""), in.value("amz_date", "")};
  aws::Signature s = aws::Sign(req, c, scope, in.value("s3", false));
  std::cout << json{{"canonical_request", s.canonical_request}, {"string_to_sign", s.string_to_sign},
                    {"signature", s.signature}, {"authorization", s.authorization}}
                   .dump()
            << "\n";
  return 0;
}

// Folds an unset variable into an empty string, because building a std::string from a null pointer
// is undefined. Callers therefore cannot tell unset from empty, and treat both as not given.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Runs one operation against clients configured from the environment. The JSON result, error or
// not, goes to stdout with exit status 0; status 2 is kept for calls the tool itself could not
// make. A test therefore has to look for "error" in the output rather than at the exit status.
int Call(const std::string& op, const json& a) {
  std::vector<long long> pauses;
  aws::ClientConfig cfg;
  cfg.credentials = {Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_SESSION_TOKEN")};
  cfg.region = Env("AWS_REGION");
  // Records each retry pause and returns at once. The lengths are random within the back-off
  // bound, so a test can check their number and upper limits but not exact values. The client's
  // time budget is read from a real clock, so recorded pauses use up none of it.
  cfg.retry.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
  // Text that is not a number makes stoi throw, which ends in main's message. A value below 1 is
  // raised to 1 by the ServiceClient constructor, so one attempt is still made.
  if (std::string t = Env("AWS_TOOL_MAX_ATTEMPTS"); !t.empty()) cfg.retry.max_attempts = std::stoi(t);
  // A transport set here replaces the one each client would make for itself. The total then holds
  // for S3 as well, which otherwise runs without one, and the configured max_answer_bytes is not
  // applied to it.
  if (std::string t = Env("AWS_TOOL_TIMEOUT_MS"); !t.empty()) {
    aws::TransportOptions o;
    o.total_timeout = std::chrono::milliseconds(std::stoll(t));
    cfg.transport = aws::MakeCurlTransport(o);
  }
  // The waiters get a zero duration and a callback that neither sleeps nor records, so they poll
  // without delay and "pauses" lists retry pauses only.
  aws::WaitOptions wait{std::chrono::milliseconds(0), 20, [](std::chrono::milliseconds) {}};

  // All the clients are made for any operation. That is harmless when one of them cannot resolve
  // its endpoint, since the failure is stored and comes out only when that client is called:
  // GetUser works without AWS_REGION, because IAM has a fixed signing region, while DescribeVpcs
  // reports the invalid region.
  aws::Ec2Client ec2(cfg);
  aws::IamClient iam(cfg);
  aws::StsClient sts(cfg);
  aws::QuotasClient quotas(cfg);
  aws::S3Client s3(cfg);
  aws::UploadOptions up;
  // One number sets both the part size and the threshold for multipart, so a test can get a
  // multipart upload out of a small file. Only UploadFile uses these options.
  if (a.contains("part_size")) up.part_size = up.multipart_threshold = a["part_size"].get<unsigned long long>();

  using Op = std::function<json()>;
  // Each row reads its arguments and calls the client only when it is invoked, so building the
  // table sends nothing. The rows capture by reference and must not outlive this function. Out
  // brings the different result types to one JSON form, which is what lets them share a map.
  // Absent flags take the default written in the row: ModifyInstanceAttribute turns
  // source_dest_check off, ModifyVpcAttribute turns DNS host names on.
  const std::map<std::string, Op> ops = {
      {"CreateVpc", [&] { return Out(ec2.CreateVpc(Str(a, "cidr_block"), "default", false, SpecsOf(a))); }},
      {"DescribeVpcs", [&] { return Out(ec2.DescribeVpcs(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"ModifyVpcAttribute", [&] { return Out(ec2.ModifyVpcAttribute(Str(a, "vpc_id"), a.value("enable_dns_hostnames", true))); }},
      {"DeleteVpc", [&] { return Out(ec2.DeleteVpc(Str(a, "vpc_id"))); }},
      {"CreateInternetGateway", [&] { return Out(ec2.CreateInternetGateway(SpecsOf(a))); }},
      {"AttachInternetGateway", [&] { return Out(ec2.AttachInternetGateway(Str(a, "internet_gateway_id"), Str(a, "vpc_id"))); }},
      {"DetachInternetGateway", [&] { return Out(ec2.DetachInternetGateway(Str(a, "internet_gateway_id"), Str(a, "vpc_id"))); }},
      {"DeleteInternetGateway", [&] { return Out(ec2.DeleteInternetGateway(Str(a, "internet_gateway_id"))); }},
      {"DescribeInternetGateways", [&] { return Out(ec2.DescribeInternetGateways(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"DescribeRouteTables", [&] { return Out(ec2.DescribeRouteTables(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"CreateRoute", [&] { return Out(ec2.CreateRoute(Str(a, "route_table_id"), Str(a, "destination_cidr_block"), Str(a, "gateway_id"))); }},
      {"CreateSubnet", [&] { return Out(ec2.CreateSubnet(Str(a, "vpc_id"), Str(a, "cidr_block"), Str(a, "availability_zone"), SpecsOf(a))); }},
      {"DescribeSubnets", [&] { return Out(ec2.DescribeSubnets(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"ModifySubnetAttribute", [&] { return Out(ec2.ModifySubnetAttribute(Str(a, "subnet_id"), a.value("map_public_ip_on_launch", true))); }},
      {"DeleteSubnet", [&] { return Out(ec2.DeleteSubnet(Str(a, "subnet_id"))); }},
      {"CreateSecurityGroup", [&] { return Out(ec2.CreateSecurityGroup(Str(a, "group_name"), Str(a, "description"), Str(a, "vpc_id"), SpecsOf(a))); }},
      {"DescribeSecurityGroups", [&] { return Out(ec2.DescribeSecurityGroups(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"AuthorizeSecurityGroupIngress", [&] {
         // Builds one permission with one range per call; several rules take several calls.
         aws::IpPermission p;
         // In EC2 the protocol "-1" means all protocols. Together with the default range below, a
         // call with only a group_id admits all IPv4 traffic to the group.
         p.ip_protocol = a.value("ip_protocol", "-1");
         // The text for the range has its own key, range_description, apart from the "description"
         // that describes a group or an interface in other operations.
         p.ip_ranges.push_back({a.value("cidr_ip", "0.0.0.0/0"), Str(a, "range_description")});
         return Out(ec2.AuthorizeSecurityGroupIngress(Str(a, "group_id"), {p}));
       }},
      {"DeleteSecurityGroup", [&] { return Out(ec2.DeleteSecurityGroup(Str(a, "group_id"))); }},
      {"CreateTags", [&] { return Out(ec2.CreateTags(Strings(a, "resource_ids"), TagsOf(a))); }},
      {"DescribeTags", [&] { return Out(ec2.DescribeTags(FiltersOf(a), Int(a, "max_results"))); }},
      {"ImportKeyPair", [&] { return Out(ec2.ImportKeyPair(Str(a, "key_name"), Str(a, "public_key_material"))); }},
      {"DescribeKeyPairs", [&] { return Out(ec2.DescribeKeyPairs(Strings(a, "key_names"), a.value("include_public_key", false))); }},
      {"DeleteKeyPair", [&] { return Out(ec2.DeleteKeyPair(Str(a, "key_name"))); }},
      {"RunInstances", [&] { return Out(ec2.RunInstances(RunOf(a))); }},
      {"DescribeInstances", [&] { return Out(ec2.DescribeInstances(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"TerminateInstances", [&] { return Out(ec2.TerminateInstances(Strings(a, "ids"))); }},
      {"ModifyInstanceAttribute", [&] { return Out(ec2.ModifyInstanceAttribute(Str(a, "instance_id"), a.value("source_dest_check", false))); }},
      {"CreateNetworkInterface", [&] { return Out(ec2.CreateNetworkInterface(Str(a, "subnet_id"), Str(a, "description"), Strings(a, "group_ids"), SpecsOf(a))); }},
      {"DescribeNetworkInterfaces", [&] { return Out(ec2.DescribeNetworkInterfaces(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"ModifyNetworkInterfaceAttribute", [&] { return Out(ec2.ModifyNetworkInterfaceAttribute(Str(a, "network_interface_id"), a.value("source_dest_check", false))); }},
      {"DeleteNetworkInterface", [&] { return Out(ec2.DeleteNetworkInterface(Str(a, "network_interface_id"))); }},
      {"DescribeImages", [&] { return Out(ec2.DescribeImages(Strings(a, "owners"), FiltersOf(a), Strings(a, "ids"), Int(a, "max_results"))); }},
      {"DescribeRegions", [&] { return Out(ec2.DescribeRegions(a.value("all_regions", true))); }},
      {"DescribeAvailabilityZones", [&] { return Out(ec2.DescribeAvailabilityZones(FiltersOf(a))); }},
      {"DescribeInstanceTypeOfferings", [&] { return Out(ec2.DescribeInstanceTypeOfferings(a.value("location_type", "availability-zone"), FiltersOf(a), Int(a, "max_results"))); }},
      {"DescribeInstanceTypes", [&] { return Out(ec2.DescribeInstanceTypes(Strings(a, "instance_types"), FiltersOf(a))); }},
      {"AllocateAddress", [&] { return Out(ec2.AllocateAddress("vpc", SpecsOf(a))); }},
      {"AssociateAddress", [&] { return Out(ec2.AssociateAddress(Str(a, "allocation_id"), Str(a, "network_interface_id"), Str(a, "instance_id"))); }},
      {"DisassociateAddress", [&] { return Out(ec2.DisassociateAddress(Str(a, "association_id"))); }},
      {"ReleaseAddress", [&] { return Out(ec2.ReleaseAddress(Str(a, "allocation_id"))); }},
      {"DescribeAddresses", [&] { return Out(ec2.DescribeAddresses(Strings(a, "public_ips"), FiltersOf(a), Strings(a, "allocation_ids"))); }},
      {"DescribeVolumes", [&] { return Out(ec2.DescribeVolumes(Strings(a, "ids"), FiltersOf(a), Int(a, "max_results"))); }},
      {"DeleteVolume", [&] { return Out(ec2.DeleteVolume(Str(a, "volume_id"))); }},
      {"WaitUntilVpcAvailable", [&] { return Out(aws::WaitUntilVpcAvailable(ec2, Str(a, "vpc_id"), wait)); }},
      {"WaitUntilSubnetAvailable", [&] { return Out(aws::WaitUntilSubnetAvailable(ec2, Str(a, "subnet_id"), wait)); }},
      {"WaitUntilSecurityGroupExists", [&] { return Out(aws::WaitUntilSecurityGroupExists(ec2, Str(a, "group_id"), wait)); }},
      {"WaitUntilInstanceRunning", [&] { return Out(aws::WaitUntilInstanceRunning(ec2, Strings(a, "ids"), wait)); }},
      {"WaitUntilInstanceTerminated", [&] { return Out(aws::WaitUntilInstanceTerminated(ec2, Strings(a, "ids"), wait)); }},
      {"WaitUntilNetworkInterfaceAvailable", [&] { return Out(aws::WaitUntilNetworkInterfaceAvailable(ec2, Str(a, "network_interface_id"), wait)); }},
      {"GetUser", [&] { return Out(iam.GetUser()); }},
      {"GetCallerIdentity", [&] { return Out(sts.GetCallerIdentity()); }},
      {"GetServiceQuota", [&] { return Out(quotas.GetServiceQuota(Str(a, "service_code"), Str(a, "quota_code"))); }},
      {"ListServiceQuotas", [&] { return Out(quotas.ListServiceQuotas(Str(a, "service_code"), Int(a, "max_results"))); }},
      {"CreateBucket", [&] { return Out(s3.CreateBucket(Str(a, "bucket"))); }},
      {"HeadBucket", [&] { return Out(s3.HeadBucket(Str(a, "bucket"))); }},
      {"PutObject", [&] { return Out(s3.PutObject(Str(a, "bucket"), Str(a, "key"), Str(a, "body"))); }},
      {"PutObjectFromFile", [&] { return Out(s3.PutObjectFromFile(Str(a, "bucket"), Str(a, "key"), Str(a, "path"))); }},
      {"GetObject", [&] { return Out(s3.GetObject(Str(a, "bucket"), Str(a, "key"), Str(a, "path"))); }},
      {"HeadObject", [&] { return Out(s3.HeadObject(Str(a, "bucket"), Str(a, "key"))); }},
      {"DeleteObject", [&] { return Out(s3.DeleteObject(Str(a, "bucket"), Str(a, "key"))); }},
      {"ListObjectsV2", [&] { return Out(s3.ListObjectsV2(Str(a, "bucket"), Str(a, "prefix"), Int(a, "max_keys"))); }},
      {"AbortMultipartUpload", [&] { return Out(s3.AbortMultipartUpload(Str(a, "bucket"), Str(a, "key"), Str(a, "upload_id"))); }},
      {"UploadFile", [&] { return Out(s3.UploadFile(Str(a, "bucket"), Str(a, "key"), Str(a, "path"), up)); }},
  };
  // Names are matched exactly, case included. An unknown one leaves stdout empty, so a caller that
  // parses the output has to check the exit status first.
  auto it = ops.find(op);
  if (it == ops.end()) {
    std::cerr << "aws_tool: unknown operation " << op << "\n";
    return 2;
  }
  // The operation has to run before the pauses are stored, since they are collected while it runs.
  // Out gives an object in both outcomes, so "pauses" stands beside "result" or "error", as an
  // empty array when nothing was retried.
  json out = it->second();
  out["pauses"] = pauses;
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

// Picks the mode from the first argument. A missing or unknown one, and "call" without an
// operation, fall through to the usage text and status 2.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "sign") return Sign();
  if (cmd == "call" && argc >= 3) {
    // Leaving out the arguments means {}, enough for operations such as GetCallerIdentity.
    // Malformed JSON becomes a discarded value and fails the object check just below.
    json a = argc >= 4 ? json::parse(argv[3], nullptr, false) : json::object();
    if (!a.is_object()) {
      std::cerr << "aws_tool: the arguments are not a JSON object\n";
      return 2;
    }
    // The argument readers report a wrong type by throwing, for example when "vpc_id" is a number,
    // as does stoi on a bad variable. Catching here turns that into a message and status 2 instead
    // of an abort.
    try {
      return Call(argv[2], a);
    } catch (const std::exception& e) {
      std::cerr << "aws_tool: bad arguments: " << e.what() << "\n";
      return 2;
    }
  }
  std::cerr << "usage: aws_tool sign < request.json | aws_tool call OPERATION '{json}'\n";
  return 2;
}
