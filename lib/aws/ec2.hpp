// EC2 over the query protocol (API version 2016-11-15): the calls the cluster build, its
// teardown, the elastic IPs, the zone refresh and the quota check make, each returning the
// service's description in a plain struct, and the waiters for the states those callers wait on.
//
// Every Describe* reads every page the service gives (NextToken), also where no MaxResults
// was sent. `max_results` (0: not sent) sets only the size of a page.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aws/query.hpp"

namespace aws {

struct TagSpecification {
  std::string resource_type;  // "vpc", "instance", "elastic-ip", "network-interface", ...
  Tags tags;
};
using TagSpecifications = std::vector<TagSpecification>;

struct Vpc {
  std::string vpc_id, state, cidr_block, instance_tenancy, owner_id;
  bool is_default = false;
  Tags tags;
};

struct Subnet {
  std::string subnet_id, vpc_id, state, cidr_block, availability_zone;
  bool map_public_ip_on_launch = false;
  long long available_ip_address_count = 0;
  Tags tags;
};

struct IpRange {
  std::string cidr_ip, description;
};
struct IpPermission {
  std::string ip_protocol = "-1";  // "-1": every protocol and port
  std::optional<int> from_port, to_port;
  std::vector<IpRange> ip_ranges;
};

struct SecurityGroup {
  std::string group_id, group_name, description, vpc_id, owner_id;
  std::vector<IpPermission> ip_permissions;
  Tags tags;
};

struct InternetGatewayAttachment {
  std::string vpc_id, state;
};
struct InternetGateway {
  std::string internet_gateway_id, owner_id;
  std::vector<InternetGatewayAttachment> attachments;
  Tags tags;
};

struct Route {
  std::string destination_cidr_block, gateway_id, state;
};
struct RouteTable {
  std::string route_table_id, vpc_id;
  bool main = false;  // the VPC's main table
  std::vector<Route> routes;
  Tags tags;
};

struct InstanceNetworkInterface {
  std::string network_interface_id, subnet_id, vpc_id, mac_address, private_ip_address,
      public_ip, status, description;
  long long device_index = 0;
};
struct Instance {
  std::string instance_id, image_id, instance_type, key_name, launch_time;
  std::string state;  // "pending", "running", "shutting-down", "terminated", "stopping", "stopped"
  long long state_code = 0;
  std::string private_ip_address, public_ip_address, subnet_id, vpc_id, availability_zone;
  long long core_count = 0, threads_per_core = 0;  // CPU options
  bool source_dest_check = true;
  std::vector<InstanceNetworkInterface> network_interfaces;
  std::vector<std::string> security_group_ids;
  Tags tags;
};
struct Reservation {
  std::string reservation_id, owner_id;
  std::vector<Instance> instances;
};

struct InstanceStateChange {
  std::string instance_id, previous_state, current_state;
};

// One network interface of RunInstances: either an existing interface (network_interface_id)
// or a new one in subnet_id with the groups.
struct InstanceNetworkInterfaceSpecification {
  long long device_index = 0;
  std::string network_interface_id;
  std::string subnet_id;
  std::vector<std::string> groups;
  std::string description;
  std::string private_ip_address;
  std::optional<bool> associate_public_ip_address;
  std::optional<bool> delete_on_termination;
};

struct EbsBlockDevice {
  std::optional<long long> volume_size;  // GiB
  std::string volume_type;               // "gp2", "gp3", "io1", "io2", ...
  std::optional<long long> iops;
  std::optional<long long> throughput;
  std::optional<bool> delete_on_termination;
  std::string snapshot_id;
  std::optional<bool> encrypted;
};
struct BlockDeviceMapping {
  std::string device_name;  // "/dev/sdb"
  std::optional<EbsBlockDevice> ebs;
  std::string virtual_name;
  bool no_device = false;
};

struct RunInstancesRequest {
  std::string image_id, instance_type, key_name;
  long long min_count = 1, max_count = 1;
  std::vector<std::string> security_group_ids;  // with subnet_id, not with network_interfaces
  std::string subnet_id;
  std::string private_ip_address;
  std::vector<InstanceNetworkInterfaceSpecification> network_interfaces;
  std::vector<BlockDeviceMapping> block_device_mappings;
  std::string user_data;  // sent as it stands: the caller base64-encodes it
  TagSpecifications tag_specifications;
  // EC2's idempotency token: a launch retried after a lost answer does not start a second
  // instance. Empty: a random one per RunInstances call (the same for its retries).
  std::string client_token;
};

struct NetworkInterface {
  std::string network_interface_id, subnet_id, vpc_id, availability_zone, description, status,
      mac_address, private_ip_address, owner_id;
  std::vector<std::string> private_ip_addresses;
  std::string attachment_instance_id, attachment_id;
  std::string association_public_ip;  // the public address on its primary private address
  bool source_dest_check = true;
  std::vector<std::string> group_ids;
  Tags tags;  // EC2 names this list tagSet
};

struct KeyPair {
  std::string key_name, key_pair_id, key_fingerprint;
  std::string public_key;  // DescribeKeyPairs with include_public_key
  Tags tags;
};

struct Image {
  std::string image_id, name, creation_date, state, owner_id, architecture, description;
  std::vector<std::string> product_codes;  // product code IDs
  Tags tags;
};

struct Region {
  std::string region_name, endpoint, opt_in_status;
};

struct AvailabilityZone {
  std::string zone_name, zone_id, state, region_name, opt_in_status, zone_type;
};

struct InstanceTypeOffering {
  std::string instance_type, location_type, location;
};

struct InstanceTypeInfo {
  std::string instance_type;
  long long default_vcpus = 0, default_cores = 0, default_threads_per_core = 0;
  long long memory_mib = 0;
  bool current_generation = false;
  long long instance_storage_disks = 0;  // the instance-store disks (every "disks" entry's count)
};

struct Address {
  std::string public_ip, allocation_id, association_id, domain, network_interface_id,
      network_interface_owner_id, private_ip_address, instance_id;
  Tags tags;
};

struct VolumeAttachment {
  std::string instance_id, device, state;
  bool delete_on_termination = false;
};
struct Volume {
  std::string volume_id, volume_type, state, availability_zone, snapshot_id, create_time;
  long long size = 0, iops = 0;
  bool encrypted = false;
  std::vector<VolumeAttachment> attachments;
  Tags tags;
};

struct TagDescription {
  std::string resource_id, resource_type, key, value;
};

// How long a waiter polls. The defaults are the SDKs' for each waiter (see the Wait* below).
struct WaitOptions {
  std::chrono::milliseconds delay{15'000};
  int max_attempts = 40;
  // Default: sleeps; tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class Ec2Client {
 public:
  explicit Ec2Client(const ClientConfig& config);

  // The error with which every call of a client that could not be made fails.
  const base::Error& init_error() const { return query_.service().init_error(); }
  const std::string& region() const { return query_.service().region(); }

  // VPCs
  base::Result<Vpc> CreateVpc(const std::string& cidr_block, const std::string& instance_tenancy = "default",
                              bool amazon_provided_ipv6 = false, const TagSpecifications& tags = {});
  base::Result<std::vector<Vpc>> DescribeVpcs(const std::vector<std::string>& vpc_ids = {},
                                              const Filters& filters = {}, int max_results = 0);
  // Sets the attributes given (EC2 takes one per call; each is a call of its own).
  base::Error ModifyVpcAttribute(const std::string& vpc_id, std::optional<bool> enable_dns_hostnames,
                                 std::optional<bool> enable_dns_support = std::nullopt);
  base::Error DeleteVpc(const std::string& vpc_id);

  // Internet gateways and routes
  base::Result<InternetGateway> CreateInternetGateway(const TagSpecifications& tags = {});
  base::Error AttachInternetGateway(const std::string& internet_gateway_id, const std::string& vpc_id);
  base::Error DetachInternetGateway(const std::string& internet_gateway_id, const std::string& vpc_id);
  base::Error DeleteInternetGateway(const std::string& internet_gateway_id);
  base::Result<std::vector<InternetGateway>> DescribeInternetGateways(
      const std::vector<std::string>& ids = {}, const Filters& filters = {}, int max_results = 0);
  base::Result<std::vector<RouteTable>> DescribeRouteTables(const std::vector<std::string>& ids = {},
                                                            const Filters& filters = {}, int max_results = 0);
  base::Error CreateRoute(const std::string& route_table_id, const std::string& destination_cidr_block,
                          const std::string& gateway_id);

  // Subnets
  base::Result<Subnet> CreateSubnet(const std::string& vpc_id, const std::string& cidr_block,
                                    const std::string& availability_zone = {},
                                    const TagSpecifications& tags = {});
  base::Result<std::vector<Subnet>> DescribeSubnets(const std::vector<std::string>& subnet_ids = {},
                                                    const Filters& filters = {}, int max_results = 0);
  base::Error ModifySubnetAttribute(const std::string& subnet_id, bool map_public_ip_on_launch);
  base::Error DeleteSubnet(const std::string& subnet_id);

  // Security groups
  // Returns the new group's ID.
  base::Result<std::string> CreateSecurityGroup(const std::string& group_name, const std::string& description,
                                                const std::string& vpc_id, const TagSpecifications& tags = {});
  base::Result<std::vector<SecurityGroup>> DescribeSecurityGroups(const std::vector<std::string>& group_ids = {},
                                                                  const Filters& filters = {}, int max_results = 0);
  base::Error AuthorizeSecurityGroupIngress(const std::string& group_id,
                                            const std::vector<IpPermission>& permissions);
  base::Error DeleteSecurityGroup(const std::string& group_id);

  // Tags
  base::Error CreateTags(const std::vector<std::string>& resource_ids, const Tags& tags);
  base::Error DeleteTags(const std::vector<std::string>& resource_ids, const Tags& tags);
  base::Result<std::vector<TagDescription>> DescribeTags(const Filters& filters = {}, int max_results = 0);

  // Key pairs
  base::Result<KeyPair> ImportKeyPair(const std::string& key_name, const std::string& public_key_material,
                                      const TagSpecifications& tags = {});
  base::Result<std::vector<KeyPair>> DescribeKeyPairs(const std::vector<std::string>& key_names = {},
                                                      bool include_public_key = false,
                                                      const Filters& filters = {});
  base::Error DeleteKeyPair(const std::string& key_name);

  // Instances
  base::Result<Reservation> RunInstances(const RunInstancesRequest& req);
  base::Result<std::vector<Reservation>> DescribeInstances(const std::vector<std::string>& instance_ids = {},
                                                           const Filters& filters = {}, int max_results = 0);
  base::Result<std::vector<InstanceStateChange>> TerminateInstances(const std::vector<std::string>& instance_ids);
  base::Error ModifyInstanceAttribute(const std::string& instance_id, bool source_dest_check);

  // Network interfaces
  base::Result<NetworkInterface> CreateNetworkInterface(const std::string& subnet_id, const std::string& description,
                                                        const std::vector<std::string>& group_ids,
                                                        const TagSpecifications& tags = {});
  base::Result<std::vector<NetworkInterface>> DescribeNetworkInterfaces(
      const std::vector<std::string>& ids = {}, const Filters& filters = {}, int max_results = 0);
  base::Error ModifyNetworkInterfaceAttribute(const std::string& network_interface_id, bool source_dest_check);
  base::Error DeleteNetworkInterface(const std::string& network_interface_id);

  // Images, regions, zones, instance types
  base::Result<std::vector<Image>> DescribeImages(const std::vector<std::string>& owners = {},
                                                  const Filters& filters = {},
                                                  const std::vector<std::string>& image_ids = {},
                                                  int max_results = 0);
  base::Result<std::vector<Region>> DescribeRegions(bool all_regions, const Filters& filters = {});
  base::Result<std::vector<AvailabilityZone>> DescribeAvailabilityZones(const Filters& filters = {},
                                                                        bool all_availability_zones = false);
  // location_type: "region", "availability-zone" or "availability-zone-id".
  base::Result<std::vector<InstanceTypeOffering>> DescribeInstanceTypeOfferings(
      const std::string& location_type, const Filters& filters = {}, int max_results = 0);
  base::Result<std::vector<InstanceTypeInfo>> DescribeInstanceTypes(const std::vector<std::string>& instance_types,
                                                                    const Filters& filters = {}, int max_results = 0);

  // Elastic IPs. AllocateAddress answers the address with public_ip and allocation_id set.
  base::Result<Address> AllocateAddress(const std::string& domain = "vpc", const TagSpecifications& tags = {});
  // Returns the association ID. Either interface or instance ID.
  base::Result<std::string> AssociateAddress(const std::string& allocation_id, const std::string& network_interface_id,
                                             const std::string& instance_id = {},
                                             const std::string& private_ip_address = {});
  base::Error DisassociateAddress(const std::string& association_id);
  base::Error ReleaseAddress(const std::string& allocation_id);
  base::Result<std::vector<Address>> DescribeAddresses(const std::vector<std::string>& public_ips = {},
                                                       const Filters& filters = {},
                                                       const std::vector<std::string>& allocation_ids = {});

  // Volumes
  base::Result<std::vector<Volume>> DescribeVolumes(const std::vector<std::string>& volume_ids = {},
                                                    const Filters& filters = {}, int max_results = 0);
  base::Error DeleteVolume(const std::string& volume_id);

  // The underlying query client, for a call without a typed form here.
  QueryClient& query() { return query_; }

 private:
  base::Error Simple(const std::string& action, Pairs params);
  QueryClient query_;
};

// Waiters: poll until the state is reached, and fail when a state is reached from which it can
// no longer come (an instance terminated while waiting for "running"), or after max_attempts.
// Defaults as the SDKs': VPC and subnet available 15 s x 40, security group exists 5 s x 6,
// instance running / terminated 15 s x 40, network interface available 20 s x 10.
WaitOptions DefaultWait(std::string_view waiter);
base::Error WaitUntilVpcAvailable(Ec2Client& ec2, const std::string& vpc_id, WaitOptions o = DefaultWait("VpcAvailable"));
base::Error WaitUntilSubnetAvailable(Ec2Client& ec2, const std::string& subnet_id,
                                     WaitOptions o = DefaultWait("SubnetAvailable"));
base::Error WaitUntilSecurityGroupExists(Ec2Client& ec2, const std::string& group_id,
                                         WaitOptions o = DefaultWait("SecurityGroupExists"));
base::Error WaitUntilInstanceRunning(Ec2Client& ec2, const std::vector<std::string>& instance_ids,
                                     WaitOptions o = DefaultWait("InstanceRunning"));
base::Error WaitUntilInstanceTerminated(Ec2Client& ec2, const std::vector<std::string>& instance_ids,
                                        WaitOptions o = DefaultWait("InstanceTerminated"));
base::Error WaitUntilNetworkInterfaceAvailable(Ec2Client& ec2, const std::string& network_interface_id,
                                               WaitOptions o = DefaultWait("NetworkInterfaceAvailable"));

// The generic poll under the waiters: `check` answers done, not yet, or a failure that ends
// the wait.
enum class WaitStep { kDone, kRetry, kFailed };
base::Error WaitFor(const WaitOptions& o, const std::string& what,
                    const std::function<std::pair<WaitStep, base::Error>()>& check);

}  // namespace aws
