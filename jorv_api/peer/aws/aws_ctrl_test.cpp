// The server's EC2, IAM, Service Quotas and S3 operations against the AWS simulator
// (tests/sim/aws), each checked against the simulator's request log and state.
#include "peer/aws/aws_ctrl.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/test_clock.hpp"
#include "base/base64.hpp"
#include "confs/confs.hpp"
#include "mycrypto/mycrypto.hpp"
#include "os/process.hpp"
#include "peer/testing/aws_sim.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using peer::testing::AwsSim;


// Each test gets its own simulator, settings and scratch folder. A context made from db and conf
// sees later changes to conf, as the second test relies on when it changes a setting after its
// client exists.
class AwsCtrlTest : public ::testing::Test {
 protected:
  // The endpoint goes into the environment before a test makes its first client, because the
  // clients are given only a region and keys. The simulator's port is checked first: a fatal
  // failure here keeps the test body from running at all.
  void SetUp() override {
    ASSERT_GT(sim.port, 0);
    setenv("AWS_ENDPOINT_URL", sim.url.c_str(), 1);
    // The process ID in the name keeps test programs that run at the same time out of each other's
    // key files.
    dir = fs::temp_directory_path() / ("jorv-awsctl-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto [key, err] = mycrypto::GeneratePrivateKey(2048);
    ASSERT_FALSE(err);
    // The unnamed stream is closed at the end of the statement, so the PEM file is complete before
    // its path goes into conf.
    std::ofstream(dir / "priv.pem") << mycrypto::EncodePrivateKeyToPEM(key);
    std::ofstream(dir / "pub.pem") << mycrypto::EncodePublicKeyToPEM(key);
    conf.PrivateKeyForDecryption = (dir / "priv.pem").string();
    conf.PublicKeyForEncryption = (dir / "pub.pem").string();
    // One retry means two attempts in all, the count that the tagging test's fault is sized to.
    conf.AWSCreateTagsRetries = 1;
    conf.AWSImageOwners = {"self"};
    conf.AWSIngressCIDRs = {"0.0.0.0/0"};
    conf.AWSCreateTagsRetryIntervalSecs = 0;
    // Pauses return at once, so tests that go through retries or polling spend no real time
    // waiting.
    clock.pause = [](std::chrono::milliseconds) {};
    sim.Control("PUT", "settings", {{"terminate_describes", 0}, {"pending_describes", 0}});
  }
  void TearDown() override {
    // The variable belongs to the whole process; left set, it would point later tests at a
    // simulator that is gone.
    unsetenv("AWS_ENDPOINT_URL");
    fs::remove_all(dir);
  }

  AwsSim sim;
  app::TestClock clock;
  fs::path dir;
  confs::Configuration conf;
  sql::DB db;
};

// One long scenario whose steps depend on each other: the rows build a network, the middle part
// queries it, and the deletions take it down until the simulator reports nothing left. Moving a
// step changes what the later ones find.
TEST_F(AwsCtrlTest, EveryOperationAgainstTheSimulatorLog) {
  app::Context ctx(uxlog::RequestLog("t", ""), db, conf);
  auto [ec2, err] = peer::NewEC2CtrlByCredentials(ctx, "eu-central-1", sim.key, sim.secret);
  ASSERT_FALSE(err);
  const std::string cid = "7", uuid = "u-1";
  // The rows' lambdas fill these by reference, and later rows read them only when they run; an ID
  // is therefore still empty while the table is being built.
  std::string vpc, subnet, sg, eni, ip, img;
  std::vector<std::string> instances;
  // Two images share the name and differ only in owner. With AWSImageOwners set to "self" the
  // lookup has to pick the one of 123456789012, which is the account the IAM step reports.
  sim.Control("POST", "images", {{"name", "DKImage"}, {"region", "eu-central-1"}, {"owner", "123456789012"}});
  sim.Control("POST", "images", {{"name", "DKImage"}, {"region", "eu-central-1"}, {"owner", "999999999999"}});
  sim.Control("POST", "images",
              {{"name", "p-old"}, {"region", "eu-central-1"}, {"product_codes", {"pc1"}}, {"creation_date", "2024-05-01"}});
  sim.Control("POST", "images",
              {{"name", "p-new"}, {"region", "eu-central-1"}, {"product_codes", {"pc1"}}, {"creation_date", "2024-06-01"}});
  sim.Control("POST", "buckets", {{"name", "bk"}, {"region", "eu-central-1"}});
  // Actions() hands out the calls logged since the last time and clears them. A bare call like
  // this one drops the setup's entries so that the next comparison starts from nothing.
  sim.Actions();

  // One step of the scenario: a label for failure messages, the operation, and the API actions it
  // must cause in this order. Repeats of an action in a row appear once in such a list.
  struct Row {
    const char* what;
    std::function<base::Error()> run;
    std::vector<std::string> actions;
  };
  std::vector<Row> rows = {
      {"create vpc", [&] { auto r = ec2.CreateVPC(cid, "c7", uuid, ""); vpc = r.value.vpc_id; return r.err; },
       {"CreateVpc", "DescribeVpcs", "ModifyVpcAttribute", "CreateInternetGateway", "AttachInternetGateway",
        "DescribeRouteTables", "CreateRoute"}},
      {"create subnet", [&] { auto r = ec2.CreateSubnet(vpc, cid, uuid, ""); subnet = r.value.subnet_id; return r.err; },
       {"CreateSubnet", "DescribeSubnets", "ModifySubnetAttribute"}},
      {"create group", [&] { auto r = ec2.CreateSecurityGroup(vpc, cid, "c7", uuid, ""); sg = r.value; return r.err; },
       {"CreateSecurityGroup", "DescribeSecurityGroups", "AuthorizeSecurityGroupIngress"}},
      {"create interface",
       [&] { auto r = ec2.CreateNetworkInterface("n", sg, subnet, {{"ClusterID", cid}, {"JORV UUID", uuid}}); eni = r.value; return r.err; },
       {"CreateNetworkInterface", "DescribeNetworkInterfaces", "ModifyNetworkInterfaceAttribute"}},
      {"import key", [&] { return ec2.ImportKeyPair("manager_vm", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIN+neMWlYshsAQzaAL/3UlxGlXJ7jWBBiCyu7c0MTelD x"); }, {"ImportKeyPair"}},
      {"import same key again", [&] { return ec2.ImportKeyPair("manager_vm", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIN+neMWlYshsAQzaAL/3UlxGlXJ7jWBBiCyu7c0MTelD y"); },
       {"ImportKeyPair", "DescribeKeyPairs"}},
      {"allocate", [&] { auto r = ec2.AllocatePublicIP(cid, uuid); ip = r.value; return r.err; },
       {"AllocateAddress", "CreateTags"}},
      {"associate", [&] { return ec2.AssociatePublicIP(ip, eni).err; }, {"DescribeAddresses", "AssociateAddress"}},
      {"public side of the interface",
       [&]() -> base::Error {
         // Goes from the public address to the private one, then from the private one back to the
         // public address and to the interface ID. The last two lookups both use
         // DescribeNetworkInterfaces, so the expected list has it once.
         auto [priv, e1] = ec2.GetPublicIPAssociation(ip);
         auto [pub, e2] = ec2.GetPrivateIPAssociation(priv);
         auto [id, e3] = ec2.GetNetworkInterfaceIDFromPrivateIP(priv);
         if (e1 || e2 || e3) return e1 ? e1 : e2 ? e2 : e3;
         // The ID is an optional, and an empty one is unequal to any string, so an interface that
         // was not found also counts as a mismatch.
         if (priv.empty() || pub != ip || id != eni) return base::Error("addresses do not match: " + priv + " " + pub);
         return {};
       },
       {"DescribeAddresses", "DescribeNetworkInterfaces"}},
      {"taken address is not free",
       [&]() -> base::Error { auto r = ec2.IsPublicIP(ip); return r.err ? r.err : r.value ? base::Error("free") : base::Error(); },
       {"DescribeAddresses"}},
      {"regions", [&] { auto r = ec2.GetRegions(); return r.err ? r.err : r.value.size() == 4 ? base::Error() : base::Error("regions"); },
       {"DescribeRegions"}},
      {"zones",
       [&] { auto r = ec2.GetRegionAvailabilityZones("eu-central-1"); return r.err ? r.err : r.value.size() == 3 ? base::Error() : base::Error("zones"); },
       {"DescribeAvailabilityZones"}},
      {"own image only",
       [&]() -> base::Error { auto r = ec2.GetImageID("DKImage"); if (r.err) return r.err; img = r.value.value_or(""); return img.empty() ? base::Error("none") : base::Error(); },
       {"DescribeImages"}},
      {"newest image of a product",
       [&]() -> base::Error { auto r = ec2.GetImageIDByProductCode("pc1"); return r.err ? r.err : r.value.empty() ? base::Error("none") : base::Error(); },
       {"DescribeImages"}},
  };
  // The log is read after each row even if the row failed, which keeps its calls from being
  // charged to the next one. EXPECT lets the remaining rows run, so a single failure may bring
  // others after it.
  for (auto& row : rows) {
    base::Error e = row.run();
    EXPECT_FALSE(e) << row.what << ": " << e.Text();
    EXPECT_EQ(sim.Actions(), row.actions) << row.what;
  }
  // The image found by name is the account's own.
  json state = sim.Control("GET", "state");
  // The lookup returned just an ID; the owner comes from the simulator's state. It stays empty,
  // and the check fails, if no image has that ID.
  std::string owner;
  for (const auto& im : state["ec2"]["image"]) {
    if (im.value("id", "") == img) owner = im.value("owner", "");
  }
  EXPECT_EQ(owner, "123456789012");

  // Other key material under the taken name is an error.
  EXPECT_TRUE(ec2.ImportKeyPair("manager_vm", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILn7f9OA0na8R1RbL2OxWBmR1rCnHaYrHtSoUuqapXo1 x"));
  sim.Actions();

  // A throttled call is tried again; the listing of every page.
  sim.Control("POST", "faults", {{"action", "DescribeAddresses"}, {"code", "RequestLimitExceeded"}, {"status", 503}});
  auto [ips, perr] = ec2.GetPublicIPs(cid, uuid, "");
  ASSERT_FALSE(perr);
  EXPECT_EQ(ips, std::vector<std::string>{ip});
  json log = sim.Control("GET", "log");
  // Two entries are needed before log[0] and log[1] are read: the refused call and its repeat. The
  // fault was given no count and hits one call.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].value("error_code", ""), "RequestLimitExceeded");
  // A successful call has a JSON null here. value() with a string default would throw on a null
  // that is present, hence the direct access.
  EXPECT_TRUE(log[1]["error_code"].is_null());
  sim.Actions();
  // With one item to a page, the number of requests must equal the number of offers: five offers
  // would take five calls. The setting stays in force, so the tag lookups below have to follow
  // pages too.
  sim.Control("PUT", "settings", {{"page_size", 1}});
  auto [offers, oerr] = ec2.GetAvailabilityZoneInstanceTypes("eu-central-1a");
  ASSERT_FALSE(oerr);
  EXPECT_GT(offers.size(), 3u);
  EXPECT_EQ(sim.Control("GET", "log").size(), offers.size());
  sim.Actions();

  // Deletion, found by tags across pages.
  auto [ifaces, ierr] = ec2.GetNetworkInterfaces(cid, uuid);
  EXPECT_EQ(ifaces, std::vector<std::string>{eni});
  // The order follows AWS's dependencies: an address is taken off before its release, and
  // interfaces go before the group and subnet they use, which go before the VPC. Deleting a
  // resource still in use would be refused.
  EXPECT_FALSE(ec2.DisassociatePublicIP(ip).err);
  EXPECT_FALSE(ec2.DisassociatePublicIP(ip).err);  // free already: nothing to do
  EXPECT_FALSE(ec2.ReleasePublicIP(ip).err);
  EXPECT_FALSE(ec2.DeleteNetworkInterfaces(ifaces));
  EXPECT_FALSE(ec2.DeleteNetworkInterfaces({}));
  auto [g, gerr] = ec2.GetSecurityGroup(cid, uuid);
  // A lookup without a match gives an empty optional and no ID, so the test has to stop here
  // before the dereference. The subnet and the VPC are handled the same way.
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(ec2.DeleteSecurityGroup(*g));
  auto [s, serr] = ec2.GetSubnet(cid, uuid);
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(ec2.DeleteSubnet(*s));
  auto [v, verr] = ec2.GetVPC(cid, uuid);
  ASSERT_TRUE(v.has_value());
  sim.Actions();
  EXPECT_FALSE(ec2.DeleteVPC(*v));
  // The VPC cannot go while a gateway is attached, and a gateway cannot be deleted before it is
  // detached, so DeleteVPC finds and removes it first.
  EXPECT_EQ(sim.Actions(), (std::vector<std::string>{"DescribeInternetGateways", "DetachInternetGateway",
                                                      "DeleteInternetGateway", "DeleteVpc"}));
  EXPECT_EQ(sim.Control("GET", "leftovers"), json::object());
  EXPECT_FALSE(ec2.GetVPC(cid, uuid).value.has_value());

  // IAM: the account of the credentials.
  auto [iam, iamErr] = peer::NewIAMCtrlByCredentials(ctx, sim.key, sim.secret);
  ASSERT_FALSE(iamErr);
  auto [account, aerr] = iam.GetIAMAccountID();
  EXPECT_FALSE(aerr);
  EXPECT_EQ(account, "123456789012");

  // Service Quotas.
  aws::ClientConfig qc;
  qc.credentials = {sim.key, sim.secret, {}};
  qc.region = "eu-central-1";
  peer::QUOTAEC2 q{aws::QuotasClient(qc)};
  auto [quota, qerr] = q.GetQuotas("L-F678F1CE", "vpc");
  EXPECT_FALSE(qerr);
  EXPECT_EQ(quota.value, 5);

  // S3 from the stored (encrypted) secret: upload in parts, list every page, delete.
  auto [enc, eerr] = peer::EncryptForStorage(ctx, sim.secret);
  ASSERT_FALSE(eerr);
  // The stored form must not contain the plain secret anywhere.
  EXPECT_EQ(enc.find(sim.secret), std::string::npos);
  auto [s3, s3err] = peer::NewS3Ctrl(ctx, {sim.key, enc, "eu-central-1"});
  ASSERT_FALSE(s3err);
  fs::path big = dir / "big.bin";
  // 9u << 20 is 9,437,184 bytes (9 MiB), large enough for the upload to go through the multipart
  // calls expected below.
  std::ofstream(big) << std::string(9u << 20, 'x');
  sim.Actions();
  EXPECT_FALSE(s3.UploadToBucket(big.string(), "bk", "a/big.bin"));
  EXPECT_EQ(sim.Actions(), (std::vector<std::string>{"CreateMultipartUpload", "UploadPart", "CompleteMultipartUpload"}));
  EXPECT_FALSE(s3.UploadToBucket(big.string(), "bk", "b/big.bin"));
  // A local file that cannot be read gives this fixed text; the missing bucket further down
  // likewise gives a fixed text for listing.
  EXPECT_EQ(s3.UploadToBucket((dir / "missing").string(), "bk", "c").Text(),
            "Local file failed to be uploaded to the S3 bucket.");
  sim.Actions();
  auto [keys, lerr] = s3.ListBucket("", "bk");
  EXPECT_FALSE(lerr);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/big.bin", "b/big.bin"}));
  EXPECT_EQ(sim.Actions(), std::vector<std::string>{"ListObjectsV2"});
  EXPECT_FALSE(s3.DeleteFromBucket("bk", "a/big.bin"));
  EXPECT_EQ(s3.ListBucket("", "nope").err.Text(), "Failed to list files from the S3 bucket.");

  // A secret encrypted under another key pair cannot be opened: no client, no call.
  auto [other, oerr2] = mycrypto::GeneratePrivateKey(2048);
  ASSERT_FALSE(oerr2);
  auto [cipher, cerr] = mycrypto::EncryptWithPublicKey(sim.secret, other);
  ASSERT_FALSE(cerr);
  sim.Actions();
  // Decryption fails while the client is being made, so the error comes from NewS3Ctrl itself and
  // the log stays empty.
  EXPECT_TRUE(peer::NewS3Ctrl(ctx, {sim.key, base::Base64Encode(cipher), "eu-central-1"}).err);
  EXPECT_TRUE(sim.Actions().empty());
}

// Covers the two ends of the retry count: attempts used up after an address was allocated, and a
// count that allows no attempt.
TEST_F(AwsCtrlTest, TaggingRetriesAndANegativeCountIsAFailure) {
  app::Context ctx(uxlog::RequestLog("t", ""), db, conf);
  auto [ec2, err] = peer::NewEC2CtrlByCredentials(ctx, "eu-central-1", sim.key, sim.secret);
  ASSERT_FALSE(err);
  // Two failed attempts (retries 1): the allocated address is released again.
  sim.Control("POST", "faults", {{"action", "CreateTags"}, {"code", "InvalidParameterValue"}, {"status", 400}, {"times", 2}});
  // The fault's two uses match the first attempt and its single retry; a third attempt would have
  // succeeded. Both show as one CreateTags in the list below.
  EXPECT_TRUE(ec2.AllocatePublicIP("7", "u").err);
  EXPECT_EQ(sim.Actions(), (std::vector<std::string>{"AllocateAddress", "CreateTags", "ReleaseAddress"}));
  // The existing client picks up the new value. A count of -1 leaves -1 + 1 = 0 attempts, which
  // must be reported as an error and not pass as success just because no call failed.
  conf.AWSCreateTagsRetries = -1;
  EXPECT_TRUE(ec2.CreateTags({{"a", "b"}}, "vpc-1"));
  EXPECT_TRUE(sim.Actions().empty());
  EXPECT_EQ(sim.Control("GET", "leftovers"), json::object());
}

}  // namespace
