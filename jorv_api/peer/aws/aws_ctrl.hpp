// The server's AWS controllers: short-lived clients made from a stored provider (its secret
// decrypted with the server's private key each time) or from plain credentials, and the EC2,
// IAM, Service Quotas and S3 operations the server makes with them. Each failure is logged
// with the operation's own text and returned.
//
// Endpoints: the public regional ones, or AWS_ENDPOINT_URL / AWS_ENDPOINT_URL_<SERVICE> (read
// when a client is made; see lib/aws).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "aws/aws.hpp"
#include "base/error.hpp"
#include "db/providers/provider.hpp"

namespace peer {

// The two keys of a provider's details that make AWS credentials.
struct ExecutionProviderDetails {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // encrypted: see OpenStoredSecret
};

// The plain credentials of a stored provider: its row, its details, the private key file and
// the opening of its secret, each failure logged and passed on. Every AWS client made from a
// stored provider (EC2, IAM, Service Quotas, S3 of the general storage and of the database
// backups) takes its credentials from here.
base::Result<aws::Credentials> ProviderCredentials(app::Context& ctx, uint32_t providerID);
base::Result<aws::Credentials> ProviderCredentials(app::Context& ctx, const db::Provider& row);
// Opens a stored secret access key with the configured private key. The server writes base64
// of the RSA PKCS#1 v1.5 ciphertext (EncryptForStorage); a sealed text (mycrypto::Seal, its
// prefix outside the base64 alphabet, so the two forms never overlap) is opened as well.
base::Result<std::string> OpenStoredSecret(app::Context& ctx, const std::string& stored);
// Encrypts a secret with the configured public key as it is stored: base64 of the ciphertext.
base::Result<std::string> EncryptForStorage(app::Context& ctx, const std::string& plain);

// The settings of every AWS client the server makes: the bounds of answers, listings and of a
// call's whole wait from the context's configuration, the pauses between retries on its clock.
aws::ClientConfig AWSClientConfig(const app::Context& ctx, const aws::Credentials& creds, const std::string& region);

// What a client is told when AWS hung, cut or broke its answer, or failed in itself.
inline constexpr const char* kAWSDidNotAnswer = "AWS did not answer";
// 504 (timed out) or 502 when `err` is an AWS call that got no proper answer, 0 when AWS
// answered it (a refusal of the credentials, say) or it failed locally. Errors that this layer
// words anew keep the status of their cause.
int AWSUnanswered(const base::Error& err);

class ec2Ctrl {
 public:
  ec2Ctrl(app::Context& ctx, std::optional<aws::Ec2Client> svc) : ctx_(&ctx), svc_(std::move(svc)) {}
  aws::Ec2Client& GetEc2() { return *svc_; }

  // Tagging, retried: aws_create_tags_retries + 1 attempts, the retry interval apart.
  base::Error CreateTags(const aws::Tags& tags, const std::string& resourceID);

  // The tags of a cluster's VPC, gateway and security group ("Name" and "Recipe Run" besides
  // the two that find them again); recipeRun empty: "No recipe".
  static aws::Tags ClusterTags(const std::string& clusterID, const std::string& name, const std::string& uuid,
                               const std::string& recipeRun);

  // A cluster's network, each resource tagged in the call that makes it, so that whatever
  // fails later, the teardown finds it.
  base::Result<aws::Vpc> CreateVPC(const std::string& clusterID, const std::string& name, const std::string& uuid,
                                   const std::string& recipeRun);
  base::Result<aws::Subnet> CreateSubnet(const std::string& vpcID, const std::string& clusterID,
                                         const std::string& uuid, const std::string& zone);
  base::Result<std::string> CreateSecurityGroup(const std::string& vpcID, const std::string& clusterID,
                                                const std::string& name, const std::string& uuid,
                                                const std::string& recipeRun);
  base::Result<std::string> CreateNetworkInterface(const std::string& description, const std::string& groupID,
                                                   const std::string& subnetID, const aws::Tags& tags);
  // One instance of a cluster: the manager VM (no interfaces: in the subnet and group, with the
  // server's key pair imported, waited for until it runs, its source/destination check off) or
  // a node (on its interfaces, with its volumes and the user data of its chassis number).
  struct InstanceSpec {
    std::string image;  // a name, or a product code
    bool byProductCode = false;
    std::string instanceType;
    std::string securityGroupID, subnetID;
    std::vector<aws::InstanceNetworkInterfaceSpecification> interfaces;
    aws::Tags tags;
    int64_t chassis = 0;
    std::vector<aws::BlockDeviceMapping> blockDevices;
  };
  base::Result<aws::Instance> CreateInstance(const InstanceSpec& spec);
  base::Result<std::optional<aws::Instance>> GetInstanceInfo(const std::string& id);

  // Imports the key pair under that name; a name that holds other key material already is an
  // error (the VMs would not take the server's key), the same material is no error.
  base::Error ImportKeyPair(const std::string& name, const std::string& publicKey);

  // Elastic IPs
  base::Result<std::string> AllocatePublicIP(const std::string& clusterID, const std::string& jorvUUID);
  base::Result<std::string> ReleasePublicIP(const std::string& ip);
  base::Result<std::string> AssociatePublicIP(const std::string& ip, const std::string& networkInterfaceID);
  base::Result<std::string> DisassociatePublicIP(const std::string& ip);
  // (the address when it is free, nullopt when it is associated)
  base::Result<std::optional<std::string>> IsPublicIP(const std::string& ip);
  base::Result<std::vector<std::string>> GetPublicIPs(const std::string& clusterID, const std::string& jorvUUID,
                                                      const std::string& leaveOut);
  base::Result<std::string> GetPublicIPAssociation(const std::string& ip);
  base::Result<std::string> GetPrivateIPAssociation(const std::string& privateIP);
  base::Result<std::string> GetPrivateIPFromMac(const std::string& mac);
  base::Result<std::optional<std::string>> GetNetworkInterfaceIDFromPrivateIP(const std::string& privateIP);

  // Images, regions, zones, offerings
  base::Result<std::optional<std::string>> GetImageID(const std::string& name);
  base::Result<std::string> GetImageIDByProductCode(const std::string& code);
  base::Result<std::vector<aws::Region>> GetRegions();
  base::Result<std::vector<aws::AvailabilityZone>> GetRegionAvailabilityZones(const std::string& region);
  base::Result<std::vector<aws::InstanceTypeOffering>> GetAvailabilityZoneInstanceTypes(const std::string& zone);

  // A cluster's resources, found by the "ClusterID" and "JORV UUID" tags (every page).
  base::Result<std::vector<std::string>> GetClusterInstances(const std::string& clusterID, const std::string& uuid);
  base::Result<std::optional<std::string>> GetVPC(const std::string& clusterID, const std::string& uuid);
  base::Result<std::optional<std::string>> GetSubnet(const std::string& clusterID, const std::string& uuid);
  base::Result<std::optional<std::string>> GetSecurityGroup(const std::string& clusterID, const std::string& uuid);
  base::Result<std::vector<std::string>> GetNetworkInterfaces(const std::string& clusterID, const std::string& uuid);

  // Deletions
  base::Error DeleteInstances(const std::vector<std::string>& ids, const std::string& clusterID,
                              const std::string& uuid);
  base::Error DeleteNetworkInterfaces(const std::vector<std::string>& ids);
  base::Error DeleteSecurityGroup(const std::string& groupID);
  base::Error DeleteSubnet(const std::string& subnetID);
  base::Error DeleteVPC(const std::string& vpcID);
  // The internet gateways tagged with the cluster, attached or not: detached and deleted.
  base::Error DeleteClusterInternetGateways(const std::string& clusterID, const std::string& uuid);

 private:
  base::Error logged(const std::string& what, const base::Error& err);
  app::Context* ctx_;
  std::optional<aws::Ec2Client> svc_;
};

// The user data of a node: base64 of the cloud-init document that sets its chassis number and
// boots it into the node mode.
std::string NodeUserData(int64_t chassis);

// The EC2 client for the region from the stored provider; the error when it cannot be made.
base::Result<ec2Ctrl> NewEC2Ctrl(app::Context& ctx, const std::string& region, uint32_t providerID);
base::Result<ec2Ctrl> NewEC2CtrlByCredentials(app::Context& ctx, const std::string& region,
                                              const std::string& accessKeyID, const std::string& secret);

class iamCtrl {
 public:
  iamCtrl(app::Context& ctx, std::optional<aws::IamClient> svc) : ctx_(&ctx), svc_(std::move(svc)) {}
  // The account of the credentials' IAM user (GetUser, then its ARN).
  base::Result<std::string> GetIAMAccountID();

 private:
  app::Context* ctx_;
  std::optional<aws::IamClient> svc_;
};

base::Result<iamCtrl> NewIAMCtrl(app::Context& ctx, const std::string& region, uint32_t providerID);
base::Result<iamCtrl> NewIAMCtrlByCredentials(app::Context& ctx, const std::string& accessKeyID,
                                              const std::string& secret);

class QUOTAEC2 {
 public:
  explicit QUOTAEC2(aws::QuotasClient qts) : QTS(std::move(qts)) {}
  base::Result<aws::ServiceQuota> GetQuotas(const std::string& quotaCode, const std::string& serviceCode);
  aws::QuotasClient QTS;
};
base::Result<QUOTAEC2> GetQuotaService(app::Context& ctx, const std::string& region, uint32_t providerID);

struct S3Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKeyEncrypted;
  std::string Region;
};

class s3Ctrl {
 public:
  s3Ctrl(app::Context& ctx, std::optional<aws::S3Client> session) : ctx_(&ctx), s3Session_(std::move(session)) {}
  base::Error UploadToBucket(const std::string& localPath, const std::string& bucket, const std::string& key);
  base::Error DeleteFromBucket(const std::string& bucket, const std::string& key);
  // Every key of the bucket, all pages.
  base::Result<std::vector<std::string>> ListBucket(const std::string& region, const std::string& bucket);

 private:
  app::Context* ctx_;
  std::optional<aws::S3Client> s3Session_;
};
base::Result<s3Ctrl> NewS3Ctrl(app::Context& ctx, const S3Credentials& creds);

// The tag filters that find a cluster's resources.
aws::Filters ClusterTagFilters(const std::string& clusterID, const std::string& uuid);

}  // namespace peer
