/*
 * Does the server's work on AWS: a cluster's EC2 resources, the IAM account number, service quotas
 * and files in S3. The factories open the stored secret, build a client from the shared
 * AWSClientConfig and wrap it in a controller; after an error the EC2, IAM and S3 controllers hold
 * no client, so the error must be checked before any method is called. ClusterID and JORV UUID
 * tags tie a cluster's resources together: creation sets them, and the look-ups for the teardown
 * filter by them. Teardown follows AWS's dependencies, with instances first and the VPC last.
 */
#include "peer/aws/aws_ctrl.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/jobs.hpp"
#include "base/base64.hpp"
#include "db/clusters/alert.hpp"
#include "db/providers/provider.hpp"
#include "mycrypto/mycrypto.hpp"

namespace peer {

// One place for the limits of every AWS client made here. A configured value of zero or less means
// "not set": the two sizes then fall back to 16 and 64 MiB, while the total wait and the page
// count keep the client's own defaults.
aws::ClientConfig AWSClientConfig(const app::Context& ctx, const aws::Credentials& creds, const std::string& region) {
  const confs::Configuration& conf = ctx.Conf();
  // Turns a count of MiB into bytes. The count is held between 1 and 2^20 before the shift, so the
  // result is at most 2^40 and cannot overflow a 64-bit size_t. For example v = 0 with fallback 16
  // gives 16 << 20 = 16777216 bytes.
  auto mib = [](int64_t v, int64_t fallback) {
    return static_cast<size_t>(std::clamp<int64_t>(v > 0 ? v : fallback, 1, 1 << 20)) << 20;
  };
  aws::ClientConfig cfg;
  cfg.credentials = creds;
  cfg.region = region;
  // A request's calls end with the server's stop too, not only a job's: the jobs' stop is asked
  // for when the server stops, before it waits for the requests in flight.
  cfg.stop = app::Jobs().StopToken();
  // The closure keeps a pointer to the context's clock, so the clock must outlive the client made
  // from this configuration. Pausing through it keeps retries on the same clock as the rest of the
  // server.
  cfg.retry.sleep = [clock = &ctx.Clock()](std::chrono::milliseconds d) { clock->Pause(d); };
  if (conf.AWSCallTimeoutSecs > 0) cfg.retry.total_wait = std::chrono::seconds(conf.AWSCallTimeoutSecs);
  cfg.max_answer_bytes = mib(conf.MaxAWSAnswerMB, 16);
  cfg.list.max_bytes = mib(conf.MaxAWSListMB, 64);
  // Capped at 2^30 before the cast, since a larger 64-bit setting would not fit an int.
  if (conf.MaxAWSListPages > 0) cfg.list.max_pages = static_cast<int>(std::min<int64_t>(conf.MaxAWSListPages, 1 << 30));
  return cfg;
}

// The status to pass on when AWS gave no proper answer. An error that already carries 502 or 504
// keeps it; the rest is left to aws::UnansweredStatus. The IAM and S3 methods attach it to their
// general error texts, which would otherwise lose it.
int AWSUnanswered(const base::Error& err) {
  if (err.Status() == 502 || err.Status() == 504) return err.Status();
  return aws::UnansweredStatus(err);
}

namespace {

// Starts from the named waiter's defaults and replaces only the sleep, so that waits too go
// through the context's clock, which must outlive the wait.
aws::WaitOptions waitOptions(const app::Context& ctx, std::string_view waiter) {
  aws::WaitOptions o = aws::DefaultWait(waiter);
  o.sleep = [clock = &ctx.Clock()](std::chrono::milliseconds d) { clock->Pause(d); };
  return o;
}

}  // namespace

// Opens a secret in either of its two stored forms: a sealed text, which mycrypto::Open takes, or
// base64 around a ciphertext for the RSA key. The private key is read first because both need it,
// so a key file that cannot be read fails the call whatever the form.
base::Result<std::string> OpenStoredSecret(app::Context& ctx, const std::string& stored) {
  auto [key, kerr] = mycrypto::ReadRSAPrivateKeyFromFile(ctx.Conf().PrivateKeyForDecryption, "");
  if (kerr) return {{}, kerr};
  // The stored text itself tells its form; whatever is not sealed must decode as base64 or is
  // refused.
  if (mycrypto::IsSealed(stored)) {
    auto [plain, oerr] = mycrypto::Open(stored, key);
    if (oerr) {
      ctx.Log().Error(oerr);
      return {{}, oerr};
    }
    return {std::move(plain), {}};
  }
  auto raw = base::Base64Decode(stored);
  if (!raw) {
    base::Error err("illegal base64 data in the secret access key");
    ctx.Log().Error(err);
    return {{}, err};
  }
  auto [plain, derr] = mycrypto::DecryptWithPrivateKey(*raw, key);
  if (derr) {
    ctx.Log().Error(derr);
    return {{}, derr};
  }
  return {std::move(plain), {}};
}

// Makes the base64 form, which the last steps of OpenStoredSecret undo. The two key files in the
// configuration must belong together, or what is stored here cannot be opened again. Errors are
// returned without being logged.
base::Result<std::string> EncryptForStorage(app::Context& ctx, const std::string& plain) {
  auto [key, kerr] = mycrypto::ReadRSAPublicKeyFromFile(ctx.Conf().PublicKeyForEncryption);
  if (kerr) return {{}, kerr};
  auto [cipher, eerr] = mycrypto::EncryptWithPublicKey(plain, key);
  if (eerr) return {{}, eerr};
  return {base::Base64Encode(cipher), {}};
}

// Loads the provider's row and leaves the rest to the overload below; a caller that already has
// the row can go there directly and save the query.
base::Result<aws::Credentials> ProviderCredentials(app::Context& ctx, uint32_t providerID) {
  auto [row, err] = db::GetProvider(ctx.DB(), providerID);
  if (err) {
    ctx.Log().Error(err);
    return {{}, err};
  }
  return ProviderCredentials(ctx, row);
}

base::Result<aws::Credentials> ProviderCredentials(app::Context& ctx, const db::Provider& row) {
  ExecutionProviderDetails d;
  // Both steps can throw: parse on malformed text, value on a document that is no object or a
  // member that is not a string. Either becomes a logged error. A missing member does not throw;
  // it takes the default given.
  try {
    auto j = nlohmann::json::parse(row.Details);
    d.AccessKeyID = j.value("access_key_id", "");
    d.SecretAccessKey = j.value("secret_access_key", "");
  } catch (const std::exception& e) {
    base::Error perr(e.what());
    ctx.Log().Error(perr);
    return {{}, perr};
  }
  // OpenStoredSecret logs most of its failures itself, so this one is passed on as it is.
  auto [secret, serr] = OpenStoredSecret(ctx, d.SecretAccessKey);
  if (serr) return {{}, serr};
  return {aws::Credentials{d.AccessKeyID, std::move(secret), {}}, {}};
}

// AWS joins separate filters with "and", so a resource must carry both tags with these values: one
// with the same ClusterID but another JORV UUID is left out. The tag names must stay equal to
// those the create methods set.
aws::Filters ClusterTagFilters(const std::string& clusterID, const std::string& uuid) {
  return {{"tag:ClusterID", {clusterID}}, {"tag:JORV UUID", {uuid}}};
}

// ---- EC2 ----

base::Result<ec2Ctrl> NewEC2CtrlByCredentials(app::Context& ctx, const std::string& region,
                                              const std::string& accessKeyID, const std::string& secret) {
  aws::Ec2Client svc(AWSClientConfig(ctx, {accessKeyID, secret, {}}, region));
  if (svc.init_error()) {
    ctx.Log().Error("Could not login to EC2: ", svc.init_error().Text());
    // The result needs a controller beside the error, so one without a client is returned; only
    // the error may be used then.
    return {ec2Ctrl(ctx, std::nullopt), svc.init_error()};
  }
  return {ec2Ctrl(ctx, std::move(svc)), {}};
}

base::Result<ec2Ctrl> NewEC2Ctrl(app::Context& ctx, const std::string& region, uint32_t providerID) {
  auto [creds, err] = ProviderCredentials(ctx, providerID);
  if (err) return {ec2Ctrl(ctx, std::nullopt), err};
  return NewEC2CtrlByCredentials(ctx, region, creds.access_key_id, creds.secret_access_key);
}

// Logs only when there is an error and returns it unchanged, so a call can be wrapped in it right
// in a return statement: success passes through silently.
base::Error ec2Ctrl::logged(const std::string& what, const base::Error& err) {
  if (err) ctx_->Log().Error(what, err.Text());
  return err;
}

// Tags one resource, trying again because EC2 may not know a new resource everywhere at once. The
// setting counts retries after the first attempt: 3 gives attempts 0, 1, 2 and 3, so up to four
// calls, with a pause after each failure. The last error is the one returned.
base::Error ec2Ctrl::CreateTags(const aws::Tags& tags, const std::string& resourceID) {
  ctx_->Log().Info("Tagging resource ", resourceID);
  const int64_t retries = ctx_->Conf().AWSCreateTagsRetries;
  // A negative interval counts as no pause.
  const auto pause = std::chrono::seconds(std::max<int64_t>(0, ctx_->Conf().AWSCreateTagsRetryIntervalSecs));
  base::Error last;
  for (int64_t attempt = 0; attempt <= retries; ++attempt) {
    last = svc_->CreateTags({resourceID}, tags);
    if (!last) {
      ctx_->Log().Info("Successfully tagged resource " + resourceID + " after " + std::to_string(attempt) +
                       " retries.");
      return {};
    }
    ctx_->Log().Info("Failed to tag resource " + resourceID + " after " + std::to_string(attempt) + " retries.");
    ctx_->Clock().Pause(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
  }
  // With a negative retry count nothing was tagged: that is a failure, not a success.
  if (!last) last = base::Error("no tagging attempt was made (aws_create_tags_retries is negative)");
  ctx_->Log().Error("Could not create tags for resource with id: " + resourceID + ".", last.Text());
  return last;
}

// The ClusterID and JORV UUID entries are what ClusterTagFilters searches for; a key renamed here
// alone would hide new resources from the teardown.
aws::Tags ec2Ctrl::ClusterTags(const std::string& clusterID, const std::string& name, const std::string& uuid,
                               const std::string& recipeRun) {
  return {{"ClusterID", clusterID},
          {"Name", name},
          {"Recipe Run", recipeRun.empty() ? "No recipe" : recipeRun},
          {"JORV UUID", uuid}};
}

// Builds the VPC in the order AWS needs: the VPC must be available before it is changed, the
// gateway attached before a route can point to it. Only a failed attribute change deletes the VPC
// again here. After other failures it stays, carrying the cluster's tags from its creation, so
// GetVPC finds it and DeleteVPC can remove it.
base::Result<aws::Vpc> ec2Ctrl::CreateVPC(const std::string& clusterID, const std::string& name,
                                          const std::string& uuid, const std::string& recipeRun) {
  const aws::Tags tags = ClusterTags(clusterID, name, uuid, recipeRun);
  auto [vpc, err] = svc_->CreateVpc(ctx_->Conf().DefaultCIDR, "default", false, {{"vpc", tags}});
  if (err) return {{}, logged("Could not create vpc: ", err)};
  if (base::Error werr = aws::WaitUntilVpcAvailable(*svc_, vpc.vpc_id, waitOptions(*ctx_, "VpcAvailable"))) {
    return {{}, logged("Failed to initiaze vpc: ", werr)};
  }
  if (base::Error merr = svc_->ModifyVpcAttribute(vpc.vpc_id, true)) {
    logged("Could not modify vpc: ", merr);
    // A failed clean-up is only logged; the caller gets the error that caused it.
    logged("Could not delete vpc: ", svc_->DeleteVpc(vpc.vpc_id));
    return {{}, merr};
  }
  // The gateway carries its tags from its making on: an attach that fails leaves nothing the
  // teardown cannot find.
  auto [igw, gerr] = svc_->CreateInternetGateway({{"internet-gateway", tags}});
  if (gerr) return {{}, logged("Could not create internet gateway: ", gerr)};
  if (base::Error aerr = svc_->AttachInternetGateway(igw.internet_gateway_id, vpc.vpc_id)) {
    logged("Could not attach internet gateway to vpc: ", aerr);
    // A gateway that is not attached is not found through its VPC: it goes at once.
    logged("Could not delete internet gateway: ", svc_->DeleteInternetGateway(igw.internet_gateway_id));
    return {{}, aerr};
  }
  // AWS gives each new VPC a main route table, which subnets without a table of their own use. The
  // default route to the gateway goes in there, so it holds for the cluster's subnet without a
  // further association.
  auto [tables, terr] = svc_->DescribeRouteTables({}, {{"vpc-id", {vpc.vpc_id}}});
  // An empty answer is made an error here because front() below needs an element.
  if (!terr && tables.empty()) terr = base::Error("the new vpc has no route table");
  if (terr) return {{}, logged("Could not create the route table: ", terr)};
  if (base::Error rerr = svc_->CreateRoute(tables.front().route_table_id, "0.0.0.0/0", igw.internet_gateway_id)) {
    return {{}, logged("Could not create the route table: ", rerr)};
  }
  ctx_->Log().Info("Created vpc: ", vpc.vpc_id);
  return {std::move(vpc), {}};
}

base::Result<aws::Subnet> ec2Ctrl::CreateSubnet(const std::string& vpcID, const std::string& clusterID,
                                                const std::string& uuid, const std::string& zone) {
  aws::Tags tags{{"ClusterID", clusterID}, {"JORV UUID", uuid}};
  // The subnet gets the same DefaultCIDR as the VPC and so fills it whole: a second subnet would
  // not fit into that VPC.
  auto [subnet, err] = svc_->CreateSubnet(vpcID, ctx_->Conf().DefaultCIDR, zone, {{"subnet", tags}});
  if (err) return {{}, logged("Could not create subnet: ", err)};
  if (base::Error werr =
          aws::WaitUntilSubnetAvailable(*svc_, subnet.subnet_id, waitOptions(*ctx_, "SubnetAvailable"))) {
    return {{}, logged("Failed to initialize Subnet: ", werr)};
  }
  // A subnet whose attribute cannot be set is of no use to the caller and is deleted at once; if
  // that fails too, its tags still lead GetSubnet to it.
  if (base::Error merr = svc_->ModifySubnetAttribute(subnet.subnet_id, true)) {
    logged("Could not modify the subnet to have public ip: ", merr);
    logged("Could not delete subnet: ", svc_->DeleteSubnet(subnet.subnet_id));
    return {{}, merr};
  }
  ctx_->Log().Info("Created subnet: ", subnet.subnet_id);
  return {std::move(subnet), {}};
}

base::Result<std::string> ec2Ctrl::CreateSecurityGroup(const std::string& vpcID, const std::string& clusterID,
                                                       const std::string& name, const std::string& uuid,
                                                       const std::string& recipeRun) {
  // Derived from the cluster alone, for example "DKSG-12" for cluster 12. EC2 wants a name and a
  // description, and the name must be unique within its VPC; the same text serves for both.
  const std::string groupName = "DKSG-" + clusterID;
  auto [id, err] = svc_->CreateSecurityGroup(groupName, groupName, vpcID,
                                             {{"security-group", ClusterTags(clusterID, name, uuid, recipeRun)}});
  if (err) return {{}, logged("Could not create security group: ", err)};
  // The rule below names the group by its id, so the group must be visible first.
  if (base::Error werr = aws::WaitUntilSecurityGroupExists(*svc_, id, waitOptions(*ctx_, "SecurityGroupExists"))) {
    return {{}, logged("", werr)};
  }
  // The sources the cluster's VMs take traffic from; all of them unless the operator narrows it.
  aws::IpPermission perm;
  // In EC2, -1 stands for all protocols, and then all ports are open to the ranges listed.
  perm.ip_protocol = "-1";
  for (const auto& cidr : ctx_->Conf().AWSIngressCIDRs) perm.ip_ranges.push_back({cidr, "all"});
  // Without configured ranges no rule is added, and a new group admits no inbound traffic until
  // one is.
  if (!perm.ip_ranges.empty()) {
    if (base::Error aerr = svc_->AuthorizeSecurityGroupIngress(id, {perm})) {
      return {{}, logged("Could not update inbound security group rules: ", aerr)};
    }
  }
  ctx_->Log().Info("Created security group: ", id);
  return {id, {}};
}

// Gives back the id only once the interface is available, so that a launch or an address
// association that follows does not meet one still being made. The tags are part of the creation
// request, so an interface whose wait fails can still be found by them.
base::Result<std::string> ec2Ctrl::CreateNetworkInterface(const std::string& description, const std::string& groupID,
                                                          const std::string& subnetID, const aws::Tags& tags) {
  ctx_->Log().Info("CreateNetworkInterface start - ", groupID);
  auto [eni, err] = svc_->CreateNetworkInterface(subnetID, description, {groupID}, {{"network-interface", tags}});
  if (err) return {{}, logged("Could not create Network Interface: ", err)};
  ctx_->Log().Info("Waiting NIC " + eni.network_interface_id + " to become available");
  if (base::Error werr = aws::WaitUntilNetworkInterfaceAvailable(*svc_, eni.network_interface_id,
                                                                 waitOptions(*ctx_, "NetworkInterfaceAvailable"))) {
    ctx_->Log().Error("Network interface ", eni.network_interface_id,
                      " did not become available after creation. Err: ", werr.Text());
    return {{}, werr};
  }
  (void)svc_->ModifyNetworkInterfaceAttribute(eni.network_interface_id, false);
  return {eni.network_interface_id, {}};
}

// Builds the first-boot data of a node as two MIME parts: settings for cloud-init, which have user
// scripts run on every boot, and a shell script that edits grub.cfg and restarts the machine. The
// script puts the given number in place of chassis_id=1; with chassis 3 the line reads
// chassis_id=3. The whole is encoded because the EC2 API takes user data as base64.
std::string NodeUserData(int64_t chassis) {
  std::string doc =
      "Content-Type: multipart/mixed; boundary=\"//\"\n"
      "MIME-Version: 1.0\n"
      "--//\n"
      "Content-Type: text/cloud-config; charset=\"us-ascii\"\n"
      "MIME-Version: 1.0\n"
      "Content-Transfer-Encoding: 7bit\n"
      "Content-Disposition: attachment; filename=\"cloud-config.txt\"\n"
      "#cloud-config\n"
      "cloud_final_modules:\n"
      "- [scripts-user, always]\n"
      "--//\n"
      "Content-Type: text/x-shellscript; charset=\"us-ascii\"\n"
      "MIME-Version: 1.0\n"
      "Content-Transfer-Encoding: 7bit\n"
      "Content-Disposition: attachment; filename=\"userdata.txt\"\n"
      "#!/bin/bash\n"
      "\n"
      "chassis_id=" + std::to_string(chassis) + "\n"
      "sed -i \"s/^\\(\\s*set\\sdefault\\s*=\\s*\\).*\\$/\\1\\\"ZK-Super-Mode\\\"/\" /boot/grub/grub.cfg\n"
      "sed -i 's/chassis_id=1/chassis_id='\"$chassis_id\"'/' /boot/grub/grub.cfg\n"
      "sudo reboot\n"
      "--//";
  return base::Base64Encode(doc);
}

// Launches one of two kinds of VM, told apart by spec.interfaces. With interfaces it is a node: it
// gets those, the block devices and the user data, and is returned as soon as EC2 accepts the
// launch. Without them it is the manager VM: it gets the server's key, a security group and a
// subnet, and is returned only once it runs.
base::Result<aws::Instance> ec2Ctrl::CreateInstance(const InstanceSpec& spec) {
  std::string image;
  // The two look-ups differ on "not found": GetImageIDByProductCode makes it an error, while
  // GetImageID gives an empty optional, which is turned into an error here before it is
  // dereferenced.
  if (spec.byProductCode) {
    auto [id, err] = GetImageIDByProductCode(spec.image);
    if (err) return {{}, logged("Could not create instance: ", err)};
    image = id;
  } else {
    auto [id, err] = GetImageID(spec.image);
    if (!err && !id) err = base::Error("no image named " + spec.image);
    if (err) return {{}, logged("Could not create instance: ", err)};
    image = *id;
  }
  aws::RunInstancesRequest req;
  req.image_id = image;
  req.instance_type = spec.instanceType;
  req.key_name = ctx_->Conf().JorvPrivateKeyName;
  const bool node = !spec.interfaces.empty();
  // Whatever the launch makes carries the same tags: the volumes, and the manager VM's own
  // interface, so that nothing billed is left where the teardown cannot find it.
  req.tag_specifications = {{"instance", spec.tags}, {"volume", spec.tags}};
  if (!node) req.tag_specifications.push_back({"network-interface", spec.tags});
  if (node) {
    req.network_interfaces = spec.interfaces;
    req.block_device_mappings = spec.blockDevices;
    req.user_data = NodeUserData(spec.chassis);
  } else {
    std::ifstream in(ctx_->Conf().JorvPublicKeyPath, std::ios::binary);
    // Checked before anything is launched, so a missing key file costs no VM.
    if (!in) {
      base::Error err("No RSA public key found");
      ctx_->Log().Error(err, ": ", ctx_->Conf().JorvPublicKeyPath);
      return {{}, err};
    }
    std::stringstream key;
    key << in.rdbuf();
    // A name that holds another key would give VMs the server cannot log in to: that fails here.
    if (base::Error kerr = ImportKeyPair(req.key_name, key.str())) return {{}, kerr};
    // Set on the request only in this branch: EC2 refuses a group or subnet at this level when the
    // request also lists network interfaces, which bring their own.
    req.security_group_ids = {spec.securityGroupID};
    req.subnet_id = spec.subnetID;
  }
  auto [res, err] = svc_->RunInstances(req);
  // A success without an instance is made an error, as front() below needs one.
  if (!err && res.instances.empty()) err = base::Error("RunInstances answered no instance");
  if (err) return {{}, logged("Could not create instance: ", err)};
  // A copy of the launch answer. The wait below does not refresh it, so its state is that of the
  // launch; GetInstanceInfo gives the current one.
  aws::Instance inst = res.instances.front();
  // An error in this block does not terminate the instance: it exists by then and is to be found
  // by the tags of the launch.
  if (!node) {
    if (base::Error werr =
            aws::WaitUntilInstanceRunning(*svc_, {inst.instance_id}, waitOptions(*ctx_, "InstanceRunning"))) {
      return {{}, logged("Could not create instance: ", werr)};
    }
    if (base::Error merr = svc_->ModifyInstanceAttribute(inst.instance_id, false)) {
      return {{}, logged("Could not modify instance attribute: ", merr)};
    }
  }
  ctx_->Log().Info("Created instance: ", inst.instance_id);
  return {std::move(inst), {}};
}

// EC2 groups instances into reservations, so both levels are walked and the first instance is
// taken. An answer without any gives an empty optional and no error; an id EC2 does not know is
// reported by EC2 as an error.
base::Result<std::optional<aws::Instance>> ec2Ctrl::GetInstanceInfo(const std::string& id) {
  auto [res, err] = svc_->DescribeInstances({id});
  if (err) return {std::nullopt, logged("Could not search for instance: ", err)};
  for (const auto& r : res)
    for (const auto& i : r.instances) return {i, {}};
  return {std::nullopt, {}};
}

// Makes sure the name stands for this very key. It can be called before each launch: once the key
// is there, EC2 answers "duplicate", and the key held is compared with the one given.
base::Error ec2Ctrl::ImportKeyPair(const std::string& name, const std::string& publicKey) {
  auto [_, err] = svc_->ImportKeyPair(name, publicKey);
  if (!err) return {};
  if (aws::ErrorCode(err) != "InvalidKeyPair.Duplicate") return logged("Could not import the key pair: ", err);
  // The name is taken: only the same key may stand under it.
  auto [pairs, derr] = svc_->DescribeKeyPairs({name}, true);
  if (derr) return logged("Could not import the key pair: ", derr);
  // Reduces a public key line to its type and body, so that a differing comment or spacing does
  // not count: "ssh-rsa AAAA host1" and "ssh-rsa AAAA" both give "ssh-rsa AAAA".
  auto words = [](const std::string& line) {
    std::istringstream in(line);
    std::string type, body;
    in >> type >> body;
    return type + " " + body;
  };
  for (const auto& p : pairs) {
    if (p.key_name == name && words(p.public_key) == words(publicKey)) return {};
  }
  return logged("Could not import the key pair: ",
                base::Error("the key pair " + name + " holds another key than the server's"));
}

// Returns the address itself, not its allocation id; the other address methods take it in that
// form and look the id up when they need it.
base::Result<std::string> ec2Ctrl::AllocatePublicIP(const std::string& clusterID, const std::string& jorvUUID) {
  // GetPublicIPs filters by all three of these tags, so an address that lacks one would not be
  // listed for its cluster.
  aws::Tags tags{{"OrvellaResource", "true"}, {"ClusterID", clusterID}, {"JORV UUID", jorvUUID}};
  // Tagged in the allocation itself, so that an address is never billed without its tags; the
  // tagging after it makes sure of them where the allocation's tags were not applied.
  auto [addr, err] = svc_->AllocateAddress("vpc", {{"elastic-ip", tags}});
  if (err) {
    ctx_->Log().Error("Could not allocate public ips: ", err.Text());
    return {{}, err};
  }
  // Setting the tags again does no harm: EC2 overwrites a key that exists, here with the same
  // value.
  if (base::Error terr = CreateTags(tags, addr.allocation_id)) {
    // An untagged address would be found by no listing and never released: give it back.
    if (base::Error rerr = svc_->ReleaseAddress(addr.allocation_id)) {
      ctx_->Log().Error("Could not release public ips: ", rerr.Text());
    }
    return {{}, terr};
  }
  return {addr.public_ip, {}};
}

namespace {

// Looks an address up for callers that cannot go on without it, and so makes an empty answer an
// error. DisassociatePublicIP does its own look-up, because there an empty answer counts as done.
base::Result<aws::Address> firstAddress(aws::Ec2Client& svc, const std::string& ip) {
  auto [list, err] = svc.DescribeAddresses({ip});
  if (err) return {{}, err};
  if (list.empty()) return {{}, base::Error("the address " + ip + " is not known")};
  return {list.front(), {}};
}

}  // namespace

base::Result<std::string> ec2Ctrl::ReleasePublicIP(const std::string& ip) {
  auto [addr, err] = firstAddress(*svc_, ip);
  // Runs only when the look-up succeeded and reuses its error variable, so the line below reports
  // a failure of either step.
  if (!err) err = svc_->ReleaseAddress(addr.allocation_id);
  if (err) return {{}, logged("Could not release public ips: ", err)};
  return {ip, {}};
}

base::Result<std::string> ec2Ctrl::AssociatePublicIP(const std::string& ip, const std::string& networkInterfaceID) {
  auto [addr, err] = firstAddress(*svc_, ip);
  // Only the error is kept; DisassociatePublicIP reads the association id afresh from AWS.
  if (!err) err = svc_->AssociateAddress(addr.allocation_id, networkInterfaceID).err;
  if (err) return {{}, logged("Could not associate public ip: ", err)};
  return {ip, {}};
}

// Can be repeated: an address that is not associated is answered with success, the same as one
// just released from its interface.
base::Result<std::string> ec2Ctrl::DisassociatePublicIP(const std::string& ip) {
  auto [list, err] = svc_->DescribeAddresses({ip});
  if (err) return {{}, logged("Could not describe addressed to disassociate public ip: ", err)};
  if (list.empty() || list.front().association_id.empty()) return {ip, {}};
  if (base::Error derr = svc_->DisassociateAddress(list.front().association_id)) {
    return {{}, logged("Could not disassociate public ip: ", derr)};
  }
  return {ip, {}};
}

// Answers with the address only when it is known to the account and free. One already associated
// gives an empty optional without an error; an unknown one gives an error.
base::Result<std::optional<std::string>> ec2Ctrl::IsPublicIP(const std::string& ip) {
  ctx_->Log().Info("Check ip: ", ip);
  auto [addr, err] = firstAddress(*svc_, ip);
  if (err) return {std::nullopt, logged("Could not describe address: ", err)};
  if (!addr.association_id.empty()) return {std::nullopt, {}};
  return {addr.public_ip, {}};
}

// Lists the cluster's addresses by tag, associated or not, except leaveOut, which lets a caller
// keep one address out of what it does with the rest.
base::Result<std::vector<std::string>> ec2Ctrl::GetPublicIPs(const std::string& clusterID, const std::string& jorvUUID,
                                                             const std::string& leaveOut) {
  aws::Filters f = ClusterTagFilters(clusterID, jorvUUID);
  f.push_back({"tag:OrvellaResource", {"true"}});
  auto [list, err] = svc_->DescribeAddresses({}, f);
  if (err) return {{}, logged("Could not search for ips: ", err)};
  std::vector<std::string> out;
  for (const auto& a : list) {
    if (a.public_ip != leaveOut) out.push_back(a.public_ip);
  }
  return {std::move(out), {}};
}

base::Result<std::string> ec2Ctrl::GetPublicIPAssociation(const std::string& ip) {
  // Searches by filter, not by address: EC2 answers a filter without a match with an empty list,
  // where naming an unknown address is an error. That is why "not found" comes back as an empty
  // string here.
  auto [list, err] = svc_->DescribeAddresses({}, {{"public-ip", {ip}}});
  if (err) return {{}, logged("Could not search for ips: ", err)};
  for (const auto& a : list) {
    if (!a.private_ip_address.empty()) return {a.private_ip_address, {}};
  }
  return {"", {}};
}

// The reverse of GetPublicIPAssociation, with the same rule: an empty string without an error
// means that no public address belongs to this private one.
base::Result<std::string> ec2Ctrl::GetPrivateIPAssociation(const std::string& privateIP) {
  auto [list, err] = svc_->DescribeAddresses({}, {{"private-ip-address", {privateIP}}});
  if (err) return {{}, logged("Could not search for ips: ", err)};
  for (const auto& a : list) {
    if (!a.public_ip.empty()) return {a.public_ip, {}};
  }
  return {"", {}};
}

// An empty string means that no interface has this MAC address; callers must check for it, since
// no error is set.
base::Result<std::string> ec2Ctrl::GetPrivateIPFromMac(const std::string& mac) {
  auto [list, err] = svc_->DescribeNetworkInterfaces({}, {{"mac-address", {mac}}});
  if (err) return {{}, logged("Could not search for ips: ", err)};
  if (list.empty()) return {"", {}};
  return {list.front().private_ip_address, {}};
}

// Here "not found" is an empty optional, so it cannot be mistaken for an id.
base::Result<std::optional<std::string>> ec2Ctrl::GetNetworkInterfaceIDFromPrivateIP(const std::string& privateIP) {
  auto [list, err] = svc_->DescribeNetworkInterfaces({}, {{"private-ip-address", {privateIP}}});
  if (err) return {std::nullopt, logged("Could not search for network: ", err)};
  if (list.empty()) return {std::nullopt, {}};
  return {list.front().network_interface_id, {}};
}

base::Result<std::optional<std::string>> ec2Ctrl::GetImageID(const std::string& name) {
  // Only images of this account and of the accounts the configuration trusts: a public image
  // that anyone may publish under the same name must not become a cluster's VM.
  auto [images, err] = svc_->DescribeImages(ctx_->Conf().AWSImageOwners, {{"name", {name}}});
  if (err) return {std::nullopt, logged("Could not search for image: ", err)};
  // Not an error at this point: the caller decides, as CreateInstance does by refusing to launch.
  if (images.empty()) return {std::nullopt, {}};
  return {images.front().image_id, {}};
}

// Several images can carry one product code, so the newest is chosen. An empty answer is an error,
// which also keeps front() valid.
base::Result<std::string> ec2Ctrl::GetImageIDByProductCode(const std::string& code) {
  auto [images, err] = svc_->DescribeImages({}, {{"product-code", {code}}});
  if (err) return {{}, logged("Could not search for image: ", err)};
  if (images.empty()) return {{}, base::Error("Failed to retrieve image.")};
  const aws::Image* newest = &images.front();
  for (const auto& img : images) {
    ctx_->Log().Info("Image creation date:", img.creation_date, " latest image creation data:", newest->creation_date);
    // The dates are ISO 8601 texts of one form, so comparing them as strings compares the times:
    // "2023-04-..." is less than "2023-11-...". Of two equal dates the first listed stays.
    if (img.creation_date > newest->creation_date) newest = &img;
  }
  ctx_->Log().Info("Image ID:", newest->image_id);
  return {newest->image_id, {}};
}

base::Result<std::vector<aws::Region>> ec2Ctrl::GetRegions() {
  auto res = svc_->DescribeRegions(true);
  // Does nothing when the call succeeded, so the result goes back unchanged in both cases, its
  // error included.
  logged("Could not search for regions: ", res.err);
  return res;
}

base::Result<std::vector<aws::AvailabilityZone>> ec2Ctrl::GetRegionAvailabilityZones(const std::string& region) {
  auto res = svc_->DescribeAvailabilityZones({{"region-name", {region}}}, true);
  logged("Could not search for zones: ", res.err);
  return res;
}

base::Result<std::vector<aws::InstanceTypeOffering>> ec2Ctrl::GetAvailabilityZoneInstanceTypes(const std::string& zone) {
  auto res = svc_->DescribeInstanceTypeOfferings("availability-zone", {{"location", {zone}}}, 1000);
  if (res.err) return {{}, logged("Could not search for Instance Type Offerings: ", res.err)};
  return res;
}

// Instances in any state but terminated are listed, stopped and shutting-down ones too, so that
// DeleteInstances waits for all that still hold interfaces.
base::Result<std::vector<std::string>> ec2Ctrl::GetClusterInstances(const std::string& clusterID, const std::string& uuid) {
  auto [res, err] = svc_->DescribeInstances({}, ClusterTagFilters(clusterID, uuid));
  if (err) return {{}, logged("Could not search for instances belonging to cluster: " + clusterID + " ", err)};
  std::vector<std::string> out;
  for (const auto& r : res)
    for (const auto& i : r.instances) {
      // A terminated instance is gone already: waiting for it again would only repeat the wait.
      if (i.state != "terminated") out.push_back(i.instance_id);
    }
  return {std::move(out), {}};
}

// An empty optional without an error means there is none left, which a teardown must tell apart
// from a look-up that failed. Creation makes one VPC for a cluster, so the first match is taken;
// GetSubnet and GetSecurityGroup follow the same rule.
base::Result<std::optional<std::string>> ec2Ctrl::GetVPC(const std::string& clusterID, const std::string& uuid) {
  auto [res, err] = svc_->DescribeVpcs({}, ClusterTagFilters(clusterID, uuid));
  if (err) return {std::nullopt, logged("Could not search for VPCs belonging to cluster: " + clusterID + " ", err)};
  if (res.empty()) return {std::nullopt, {}};
  return {res.front().vpc_id, {}};
}

base::Result<std::optional<std::string>> ec2Ctrl::GetSubnet(const std::string& clusterID, const std::string& uuid) {
  auto [res, err] = svc_->DescribeSubnets({}, ClusterTagFilters(clusterID, uuid));
  if (err) return {std::nullopt, logged("Could not search for subnets belonging to cluster: " + clusterID + " ", err)};
  if (res.empty()) return {std::nullopt, {}};
  return {res.front().subnet_id, {}};
}

base::Result<std::optional<std::string>> ec2Ctrl::GetSecurityGroup(const std::string& clusterID, const std::string& uuid) {
  auto [res, err] = svc_->DescribeSecurityGroups({}, ClusterTagFilters(clusterID, uuid));
  if (err) {
    return {std::nullopt,
            logged("Could not search for security groups belonging to cluster: " + clusterID + " ", err)};
  }
  if (res.empty()) return {std::nullopt, {}};
  return {res.front().group_id, {}};
}

// Returns every match, unlike the look-ups above, since a cluster has several interfaces and each
// must go before its subnet can.
base::Result<std::vector<std::string>> ec2Ctrl::GetNetworkInterfaces(const std::string& clusterID, const std::string& uuid) {
  auto [res, err] = svc_->DescribeNetworkInterfaces({}, ClusterTagFilters(clusterID, uuid));
  if (err) {
    return {{}, logged("Could not search for network interfaces belonging to cluster: " + clusterID + " ", err)};
  }
  std::vector<std::string> out;
  for (const auto& n : res) out.push_back(n.network_interface_id);
  return {std::move(out), {}};
}

// Returns success only when the instances are gone, not merely told to stop: until then they hold
// their interfaces, and EC2 refuses to delete the security group and the subnet those use.
base::Error ec2Ctrl::DeleteInstances(const std::vector<std::string>& ids, const std::string& clusterID,
                                     const std::string& uuid) {
  if (auto [_, err] = svc_->TerminateInstances(ids); err) return logged("Could not terminate instances: ", err);
  aws::WaitOptions o = waitOptions(*ctx_, "InstanceTerminated");
  // Overrides only the delay of the waiter; its other limits stay at their defaults.
  o.delay = std::chrono::seconds(30);
  if (base::Error err = aws::WaitUntilInstanceTerminated(*svc_, ids, o)) {
    ctx_->Log().Error("Can not delete instances of  " + clusterID + " from JORV " + uuid +
                          " . Please check AWS management web page. ",
                      err.Text());
    // Instances that outlast the wait may go on costing money, so an alert is stored besides the
    // log line. If storing it fails, that is only logged, and the caller still gets the error of
    // the wait.
    db::Alert a;
    a.Description = "Can not delete instances of  " + clusterID + " from JORV " + uuid +
                    ". Please check AWS management web page.";
    a.Level = "Warning";
    a.ObjectType = "AWS";
    a.Title = "Failed to create AWS cluster";
    if (base::Error aerr = a.Create(ctx_->DB())) ctx_->Log().Error(aerr);
    return err;
  }
  return {};
}

base::Error ec2Ctrl::DeleteNetworkInterfaces(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // Stops at the first failure. Those before it are deleted already, so another try should start
    // from a fresh GetNetworkInterfaces.
    if (base::Error err = svc_->DeleteNetworkInterface(id)) return logged("Could not delete network interfaces: ", err);
  }
  return {};
}

// Must come after the instances and interfaces that use the group are gone, or EC2 answers with a
// dependency error.
base::Error ec2Ctrl::DeleteSecurityGroup(const std::string& groupID) {
  return logged("Could not delete security group: ", svc_->DeleteSecurityGroup(groupID));
}

base::Error ec2Ctrl::DeleteSubnet(const std::string& subnetID) {
  return logged("Could not delete subnet: ", svc_->DeleteSubnet(subnetID));
}

// Finds gateways by their tags and so also those attached to no VPC, which DeleteVPC cannot see.
// It goes on after a failure, so that one stuck gateway does not keep the others, and returns the
// first error met.
base::Error ec2Ctrl::DeleteClusterInternetGateways(const std::string& clusterID, const std::string& uuid) {
  auto [gws, err] = svc_->DescribeInternetGateways({}, ClusterTagFilters(clusterID, uuid));
  if (err) return logged("Could not search for internet gateways belonging to cluster: " + clusterID + " ", err);
  base::Error first;
  for (const auto& g : gws) {
    const std::string& id = g.internet_gateway_id;
    base::Error gerr;
    // EC2 deletes only a detached gateway. When a detach fails the delete is skipped; with no
    // attachments the loop does nothing and the gateway is deleted directly.
    for (const auto& a : g.attachments) {
      gerr = logged("Could not detach internet gateway: ", svc_->DetachInternetGateway(id, a.vpc_id));
      if (gerr) break;
    }
    if (!gerr) gerr = logged("Could not delete internet gateway: ", svc_->DeleteInternetGateway(id));
    if (!first) first = gerr;
  }
  return first;
}

// Removes the gateways attached to the VPC, whatever their tags, because EC2 does not delete a VPC
// that still has one. It stops at the first error, so the VPC is tried only when all of them are
// gone.
base::Error ec2Ctrl::DeleteVPC(const std::string& vpcID) {
  auto [gws, err] = svc_->DescribeInternetGateways({}, {{"attachment.vpc-id", {vpcID}}});
  if (err) return logged("", err);
  for (const auto& g : gws) {
    // Detach comes first: an attached gateway cannot be deleted.
    if (base::Error e = svc_->DetachInternetGateway(g.internet_gateway_id, vpcID)) return logged("", e);
    if (base::Error e = svc_->DeleteInternetGateway(g.internet_gateway_id)) return logged("", e);
  }
  return logged("Could not delete VPC: ", svc_->DeleteVpc(vpcID));
}

// ---- IAM ----

base::Result<iamCtrl> NewIAMCtrlByCredentials(app::Context& ctx, const std::string& accessKeyID,
                                              const std::string& secret) {
  aws::IamClient svc(AWSClientConfig(ctx, {accessKeyID, secret, {}}, ""));
  if (svc.init_error()) {
    ctx.Log().Error("Could not login to AWS: ", svc.init_error().Text());
    // The cause is in the log; the caller gets only a general text.
    return {iamCtrl(ctx, std::nullopt), base::Error("Failed to connect to IAM service")};
  }
  return {iamCtrl(ctx, std::move(svc)), {}};
}

base::Result<iamCtrl> NewIAMCtrl(app::Context& ctx, const std::string& region, uint32_t providerID) {
  auto [creds, err] = ProviderCredentials(ctx, providerID);
  if (err) return {iamCtrl(ctx, std::nullopt), err};
  aws::IamClient svc(AWSClientConfig(ctx, creds, region));
  if (svc.init_error()) {
    ctx.Log().Error("Could not login to AWS session: ", svc.init_error().Text());
    return {iamCtrl(ctx, std::nullopt), base::Error("Failed to connect to IAM service")};
  }
  return {iamCtrl(ctx, std::move(svc)), {}};
}

// Takes the account number from the ARN of the user the keys belong to:
// "arn:aws:iam::123456789012:user/x" gives "123456789012". It therefore needs keys that may call
// GetUser.
base::Result<std::string> iamCtrl::GetIAMAccountID() {
  auto [user, err] = svc_->GetUser();
  if (err) {
    ctx_->Log().Error("Could not Get User: ", err.Text());
    // The text is general, but the status still tells the caller when AWS did not answer.
    return {{}, base::Error("Failed to get account ID for the current account.").WithStatus(AWSUnanswered(err))};
  }
  auto [arn, aerr] = aws::ParseArn(user.arn);
  if (aerr) {
    ctx_->Log().Error("Could not parse arn: ", aerr.Text());
    return {{}, base::Error("Failed to connect to IAM service")};
  }
  return {arn.account, {}};
}

// ---- Service Quotas ----

base::Result<QUOTAEC2> GetQuotaService(app::Context& ctx, const std::string& region, uint32_t providerID) {
  auto [creds, err] = ProviderCredentials(ctx, providerID);
  // Built before the error is checked because QUOTAEC2 holds a client by value and the result
  // needs one even then. After a failed look-up it has no usable credentials and must not be
  // called.
  aws::QuotasClient qts(AWSClientConfig(ctx, creds, region));
  if (err) return {QUOTAEC2(std::move(qts)), err};
  if (qts.init_error()) {
    ctx.Log().Error("Could not create session: ", qts.init_error().Text());
    return {QUOTAEC2(std::move(qts)), qts.init_error()};
  }
  return {QUOTAEC2(std::move(qts)), {}};
}

base::Result<aws::ServiceQuota> QUOTAEC2::GetQuotas(const std::string& quotaCode, const std::string& serviceCode) {
  // The client takes the service first and the quota second, the reverse of this method; both are
  // strings, so the compiler would not notice a swap.
  return QTS.GetServiceQuota(serviceCode, quotaCode);
}

// ---- S3 ----

base::Result<s3Ctrl> NewS3Ctrl(app::Context& ctx, const S3Credentials& creds) {
  // The caller hands over the secret as stored; it is opened only here, just before the client is
  // made.
  auto [secret, err] = OpenStoredSecret(ctx, creds.SecretAccessKeyEncrypted);
  if (err) return {s3Ctrl(ctx, std::nullopt), err};
  aws::S3Client svc(AWSClientConfig(ctx, {creds.AccessKeyID, secret, {}}, creds.Region));
  if (svc.init_error()) return {s3Ctrl(ctx, std::nullopt), svc.init_error()};
  return {s3Ctrl(ctx, std::move(svc)), {}};
}

base::Error s3Ctrl::UploadToBucket(const std::string& localPath, const std::string& bucket, const std::string& key) {
  const base::Error failed("Local file failed to be uploaded to the S3 bucket.");
  // Opening the file first tells a local problem from one of AWS: the first is logged with the
  // system's reason and returned without a status, the second gets the status of AWSUnanswered.
  if (FILE* f = std::fopen(localPath.c_str(), "rb")) {
    std::fclose(f);
  } else {
    ctx_->Log().Error("open ", localPath, ": ", std::strerror(errno));
    return failed;
  }
  if (base::Error err = s3Session_->UploadFile(bucket, key, localPath)) {
    ctx_->Log().Error(err);
    return failed.WithStatus(AWSUnanswered(err));
  }
  return {};
}

// S3 also answers success for a key that does not exist, so deleting an object twice is no error.
base::Error s3Ctrl::DeleteFromBucket(const std::string& bucket, const std::string& key) {
  if (base::Error err = s3Session_->DeleteObject(bucket, key)) {
    ctx_->Log().Error(err);
    return base::Error("Failed to delete the file from the S3 bucket.").WithStatus(AWSUnanswered(err));
  }
  return {};
}

base::Result<std::vector<std::string>> s3Ctrl::ListBucket(const std::string&, const std::string& bucket) {
  // Every page: the backup retention must see the oldest objects too.
  auto [objs, err] = s3Session_->ListObjectsV2(bucket);
  if (err) {
    ctx_->Log().Error(err);
    return {{}, base::Error("Failed to list files from the S3 bucket.").WithStatus(AWSUnanswered(err))};
  }
  std::vector<std::string> keys;
  for (const auto& o : objs) keys.push_back(o.key);
  return {std::move(keys), {}};
}

}  // namespace peer
