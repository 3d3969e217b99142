/*
 * Runs the cluster controller against a test database and a temporary home folder, and checks the
 * field rules, the port draw, the undoing of a failed add, the list filters, batch approval and
 * the elastic IPs of AWS clusters. The fixture owns one configuration and a request context made
 * from it; tests store rows directly, call a freshly made controller and compare error codes, rows
 * and files with what they expect. Some tests change the configuration after the context is built
 * and count on the controller seeing the change. The port draw needs no database and runs outside
 * the fixture.
 */
#include "models/clusters/clusters.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "models/clusters/info.hpp"
#include "models/clusters/cluster_keys.hpp"
#include "db/clusters/alert.hpp"
#include "db/db_test_fixture.hpp"
#include "db/providers/provider.hpp"
#include "app/mode.hpp"
#include "os/files.hpp"
#include "os/test_folder.hpp"
#include "peer/testing/aws_provider.hpp"
#include "mycrypto/test_keys.hpp"

namespace {

using os::testing::ReadFile;
using os::testing::WriteFile;

// Flattens a validation error into its rule codes, in the order they were reported. An error
// without a JSON body gives an empty list, just as no error does, so callers must also check the
// error itself.
std::vector<int64_t> FieldCodes(const base::Error& err) {
  std::vector<int64_t> out;
  if (const auto* j = errors::AsJson(err)) {
    for (const auto& f : j->Errors) out.push_back(f.ErrorCode);
  }
  return out;
}

// Members are destroyed in reverse order: the context goes first, then the configuration, and the
// folder that its paths point into goes last.
class ClusterTest : public db::testing::DBTest {
 protected:
  os::testing::TempDir dir;
  confs::Configuration conf;
  std::unique_ptr<app::Context> ctx;

  // The base has to run first, because the context takes db::DBHandle.
  // FailedAddTakesItsKeyLineBack calls this again for each of its cases; that replaces the context
  // and sets the same paths again, since the folder lives as long as the fixture.
  void SetUp() override {
    DBTest::SetUp();
    conf.HomeFolder = dir.path.string();
    conf.AuthorizedKeysFile = dir / "authorized_keys";
    conf.ScriptsPath = dir / "scripts";
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-cl", "tester"), db::DBHandle, conf);
  }
  // Gives a new controller on each call, so nothing a controller object holds can carry over from
  // one check to the next.
  models::clusterCtrl Ctrl() { return models::clusterCtrl(*ctx); }

  // Stores a provider whose name is its mode and returns the ID of the new row. Callers use that
  // ID as a valid reference, or as one of the wrong mode.
  uint32_t Provider(const std::string& mode) {
    db::Provider p;
    p.Mode = mode;
    p.Name = mode;
    EXPECT_FALSE(p.Create(h()));
    return p.ID;
  }
  // Writes the row straight to the table, past validateCluster, so a test can set up states that
  // an add would not produce in one step. The returned record carries its new ID and can be
  // changed and saved again with Update.
  db::Cluster Row(const std::string& name, uint32_t port, bool pending = false) {
    db::Cluster r;
    r.Name = name;
    r.Port = port;
    r.Status = "disabled";
    r.Host = "orvella";
    r.PendingApproval = pending;
    EXPECT_FALSE(r.Create(h()));
    return r;
  }
};

TEST_F(ClusterTest, FieldRules) {
  // Two providers of different modes serve both ways: each is right for its own field and is the
  // wrong-mode case for the other.
  const uint32_t gsp = Provider("GENERAL_STORAGE"), exec = Provider("EXECUTION");
  // Port 7200 lies inside the allowed range, so a request for it breaks the in-use rule and not
  // the range rule.
  Row("taken", 7200);
  models::Cluster add;  // passes every rule of an add
  add.Name = "alpha";
  add.Port = 7100;
  add.PublicKey = mycrypto::testing::KeyLine("K");
  add.IP = "10.0.0.5";
  add.Host = "orvella";
  // Port, public key and IP stay unset: their rules run only with the add flag, and this request
  // is validated without it.
  models::Cluster aws;  // passes every rule of the AWS flavour
  aws.Name = "beta";
  aws.Host = "aws";
  aws.ExecutionProviderID = exec;
  // Builds exactly one node type with one volume, because two node types would already fail with
  // 10100163 and hide the volume rule under test.
  auto vol = [](const char* type, uint64_t size) {
    models::VMNodeType nt;
    nt.Volumes.push_back({type, size, std::nullopt});
    return std::vector<models::VMNodeType>{nt};
  };
  // The number before a case name is the rule it aims at. The two names with high bytes show that
  // the first byte is judged alone: in Latin-1 0xC3 is a letter, while 0xD7 is the multiplication
  // sign, so a name in UTF-8 that starts with 0xD7 is refused.
  struct Case {
    const char* name;
    std::function<void(models::Cluster&)> change;
    // Picks the base request as well as the flag passed on: true starts from the plain add, false
    // from the AWS request.
    bool addFlag;
    // Expected codes in reporting order; an empty list means the request must pass.
    std::vector<int64_t> codes;
    // A cluster also occupies its port plus 1000 (expose) and plus 2000 (secure), and neither may
    // be the server's port. With 8999 that rules out 7999 and 6999, so the usual 7100 is free;
    // 8500 rules out 7500, and 9000 rules out 7000.
    int64_t serverPort = 8999;
  } cases[] = {
      {"valid add", [](auto&) {}, true, {}},
      {"valid AWS", [](auto&) {}, false, {}},
      {"1 name empty", [](auto& c) { c.Name = ""; }, true, {10100191}},
      {"2 name starts with a digit", [](auto& c) { c.Name = "1abc"; }, true, {10100101}},
      {"2 name starts with a blank", [](auto& c) { c.Name = " abc"; }, true, {10100101}},
      {"2 first byte 0xC3 is a letter", [](auto& c) { c.Name = "\xC3\xA9t\xC3\xA9"; }, true, {}},
      {"2 first byte 0xD7 is not", [](auto& c) { c.Name = "\xD7\x90"; }, true, {10100101}},
      {"3 port below range", [](auto& c) { c.Port = 6999; }, true, {10100102}},
      {"3 port at range end", [](auto& c) { c.Port = 8000; }, true, {10100102}},
      {"3 port 0: range only, not in use", [](auto& c) { c.Port = 0; }, true, {10100102}},
      {"3 expose port is the server's", [](auto& c) { c.Port = 7500; }, true, {10100102}, 8500},
      {"3 secure port is the server's", [](auto& c) { c.Port = 7000; }, true, {10100102}, 9000},
      {"3 not checked without the add flag", [](auto& c) { c.Port = 1; }, false, {}},
      {"4 public key empty", [](auto& c) { c.PublicKey = ""; }, true, {10100158}},
      {"4 public key with options", [](auto& c) { c.PublicKey = "no-pty " + c.PublicKey; }, true, {10100194}},
      {"4 public key not checked without the add flag", [](auto& c) { c.PublicKey = "x"; }, false, {}},
      {"5 storage provider unknown", [](auto& c) { c.GeneralStorageProviderID = 999; }, true, {10101111}},
      {"6 storage provider of another mode", [&](auto& c) { c.GeneralStorageProviderID = exec; }, true, {10101112}},
      {"5/6 storage provider right", [&](auto& c) { c.GeneralStorageProviderID = gsp; }, true, {}},
      {"7 two node types", [](auto& c) { c.VMNodeTypes = std::vector<models::VMNodeType>(2); }, false, {10100163}},
      {"8 no execution provider", [](auto& c) { c.ExecutionProviderID.reset(); }, false, {10100138}},
      {"9 execution provider unknown", [](auto& c) { c.ExecutionProviderID = 999; }, false, {10101113}},
      {"10 execution provider of another mode", [&](auto& c) { c.ExecutionProviderID = gsp; }, false, {10101114}},
      {"11 gp volume too small", [&](auto& c) { c.VMNodeTypes = vol("gp2", 1); }, false, {10101128}},
      {"12 gp volume too big", [&](auto& c) { c.VMNodeTypes = vol("gp3", 16385); }, false, {10101129}},
      {"13 io volume too small", [&](auto& c) { c.VMNodeTypes = vol("io1", 3); }, false, {10101130}},
      {"14 io volume too big", [&](auto& c) { c.VMNodeTypes = vol("io2", 16385); }, false, {10101131}},
      {"11-14 other types unchecked", [&](auto& c) { c.VMNodeTypes = vol("GP2", 1); }, false, {}},
      {"15 ip not an address", [](auto& c) { c.IP = "300.1.1.1"; }, true, {10100103}},
      {"15 IPv6 is an address", [](auto& c) { c.IP = "fe80::1"; }, true, {}},
      {"15 not checked without the add flag", [](auto& c) { c.IP = "x"; }, false, {}},
      {"16 host unknown", [](auto& c) { c.Host = "azure"; }, true, {10100104}},
      {"16 host in capitals", [](auto& c) { c.Host = "AWS"; }, true, {}},
      {"17 port in use", [](auto& c) { c.Port = 7200; }, true, {10100108}},
      {"every failing rule in order",
       [](auto& c) {
         // The empty name reports 10100191 alone, without the first-character code. Port 7200
         // passes the range rule but is taken, and its code comes last, after those for IP and
         // host, so the in-use check reports at the end.
         c.Name = "";
         c.Port = 7200;
         c.PublicKey = "";
         c.GeneralStorageProviderID = 999;
         c.IP = "";
         c.Host = "";
       },
       true,
       {10100191, 10100158, 10101111, 10100103, 10100104, 10100108}},
  };
  for (const auto& c : cases) {
    // Set for every case, because the configuration is shared and a port such as 8500 would
    // otherwise stay in force for the cases after it.
    conf.ServerPort = c.serverPort;
    // A copy, so that one case's change does not reach the next.
    models::Cluster req = c.addFlag ? add : aws;
    c.change(req);
    base::Error err = Ctrl().validateCluster(req, c.addFlag);
    EXPECT_EQ(FieldCodes(err), c.codes) << c.name;
    if (c.codes.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      // Must stop the test here, since the lines below dereference the JSON body of the error.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Status(), 422) << c.name;
      // The outer code and message are the same whichever rule failed; only the inner list tells
      // the rules apart.
      EXPECT_EQ(errors::AsJson(err)->ErrorCode, 10100105) << c.name;
      EXPECT_EQ(errors::AsJson(err)->Message, "Failed to create cluster due to validation errors.") << c.name;
    }
  }
  // The volume rules carry the limit in the detail.
  models::Cluster req = aws;
  // Size 1 is just below the minimum of 2 that the detail text names.
  req.VMNodeTypes = vol("gp2", 1);
  base::Error volErr = Ctrl().validateCluster(req, false);
  auto j = errors::AsJson(volErr);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Errors[0].Field, "gp_volume_size");
  EXPECT_EQ(j->Errors[0].Detail, "Min Size: 2");
}

// The range includes its low end and excludes its high end: 7000 to 7003 with 7000 and 7001 taken
// leaves only 7002. Each successful case leaves exactly one port, so the expected result is fixed
// although the draw is random. Server port 8500 removes 7500, whose expose port it is, and 9001
// removes 7001, whose secure port it is.
TEST(ClusterPortDraw, OnlyFreePortsAndAnErrorWhenNoneIsLeft) {
  struct Case {
    const char* name;
    int64_t lo, hi, server;
    std::vector<uint32_t> taken;
    std::set<uint32_t> want;  // empty: the draw fails
  } cases[] = {
      {"taken ports skipped", 7000, 7003, 8999, {7000, 7001}, {7002}},
      {"expose port is the server's", 7499, 7501, 8500, {}, {7499}},
      {"secure port is the server's", 7000, 7002, 9001, {}, {7000}},
      {"server port itself", 7000, 7002, 7000, {}, {7001}},
      {"every port taken", 7000, 7002, 8999, {7000, 7001}, {}},
      {"every port excluded", 7500, 7501, 8500, {}, {}},
      {"empty range", 7000, 7000, 8999, {}, {}},
      {"inverted range", 8000, 7000, 8999, {}, {}},
  };
  for (const auto& c : cases) {
    confs::Configuration conf;
    conf.MinClusterPort = c.lo;
    conf.MaxClusterPort = c.hi;
    conf.ServerPort = c.server;
    // Repeated because a single random draw could hit the right port by luck even if an exclusion
    // were ignored.
    for (int i = 0; i < 20; ++i) {
      auto [port, err] = models::DrawClusterPort(conf, c.taken);
      // With no port left the draw must return an error, not loop or hand out an excluded port;
      // one failure settles the case.
      if (c.want.empty()) {
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err.Status(), 500) << c.name;
        EXPECT_EQ(errors::AsJson(err)->ErrorCode, 10100192) << c.name;
        break;
      }
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_TRUE(c.want.count(port)) << c.name << ": " << port;
    }
  }
  confs::Configuration defaults;
  std::set<uint32_t> seen;
  // An even draw of 300 from the 1000 ports 7000 to 7999 gives about 259 different ones, so the
  // bound of 100 leaves ample room for chance.
  for (int i = 0; i < 300; ++i) {
    auto [port, err] = models::DrawClusterPort(defaults, {});
    ASSERT_FALSE(err);
    EXPECT_GE(port, 7000u);
    EXPECT_LT(port, 8000u);
    seen.insert(port);
  }
  EXPECT_GT(seen.size(), 100u);  // drawn across the range, not one fixed port
}

// A failed add leaves neither its authorized-keys line nor an exposure nor a live row behind;
// a line that was there before the add stays.
TEST_F(ClusterTest, FailedAddTakesItsKeyLineBack) {
  models::Cluster req;
  req.Name = "alpha";
  req.Port = 7100;
  req.PublicKey = mycrypto::testing::KeyLine("NEWKEY");
  req.IP = "10.0.0.5";
  struct Case {
    const char* name;
    // The second case already holds the very key being added, so undoing the add must not remove
    // it. The third has no newline at its end, which shows that the file has to come back byte for
    // byte.
    std::string before;
    bool failInsert;  // else the key pair cannot be written
    int64_t code;
  } cases[] = {
      {"key pair fails", mycrypto::testing::KeyLine("OTHER") + "\n", false, 10100159},
      {"key pair fails, key there before", mycrypto::testing::KeyLine("NEWKEY") + "\n", false, 10100159},
      {"insert fails", mycrypto::testing::KeyLine("OTHER"), true, 10100193},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one alert and no cluster rows, so it must start from a fresh
    // database and not from what the previous case left.
    SetUp();
    WriteFile(conf.AuthorizedKeysFile, c.before);
    // This blocks the key pair in all three cases. The dropped table still yields 10100193 and not
    // 10100159, so the insert is tried before the key files are written.
    WriteFile(dir / ".ssh", "not a folder");  // no key file can be written below it
    if (c.failInsert) Exec("DROP TABLE clusters");
    auto [served, err] = Ctrl().AddCluster(req);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Status(), 500) << c.name;
    EXPECT_EQ(errors::AsJson(err)->ErrorCode, c.code) << c.name;
    EXPECT_EQ(ReadFile(conf.AuthorizedKeysFile), c.before) << c.name;
    // After the table is dropped there is nothing to read, so the row check applies only to the
    // key pair cases.
    if (!c.failInsert) {
      auto [rows, rerr] = db::GetClusters(h());
      EXPECT_TRUE(rows.empty()) << c.name;
    }
    auto [alerts, aerr] = db::GetAllAlerts(h());
    ASSERT_EQ(alerts.size(), 1u) << c.name;
    EXPECT_EQ(alerts[0].Title, "Failed to add cluster") << c.name;
    // The mode is state of the whole process, not of the request, so a failed add must leave it at
    // Normal or later work would be affected.
    EXPECT_EQ(app::GetJORVModeState().mode, "Normal") << c.name;
    std::remove((dir / ".ssh").c_str());
  }
}

TEST_F(ClusterTest, AnnouncedKeyMustBeOneKeyLine) {
  models::Cluster req;
  req.PendingApproval = true;
  // In an authorized_keys line, text before the key type holds options for sshd, here a command to
  // run. An announced key therefore has to begin with its type, the same rule and code as for an
  // add.
  req.PublicKey = "command=\"/bin/sh\" ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ==";
  auto [served, err] = Ctrl().AddClusterFromQuenlor(req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Status(), 422);
  EXPECT_EQ(FieldCodes(err), std::vector<int64_t>{10100194});
  // The fixture only names this file and never creates it, so its absence shows that the key was
  // refused before anything was written.
  EXPECT_FALSE(os::FileExists(conf.AuthorizedKeysFile));
  auto [rows, rerr] = db::GetClusters(h());
  EXPECT_TRUE(rows.empty());
}

TEST_F(ClusterTest, ListFilters) {
  const uint32_t gsp = Provider("GENERAL_STORAGE");
  auto a = Row("approved", 7001);
  auto p = Row("pending", 7002, true);
  auto s = Row("storage", 7003);
  // Row takes no provider, so the link is added by a second write.
  s.GeneralStorageProviderID = gsp;
  ASSERT_FALSE(s.Update(h()));
  // Reads only the value of the result, so a failed query would show up as an empty list of names.
  auto names = [&](const std::string& role, std::optional<uint64_t> provider, bool accepted) {
    std::vector<std::string> out;
    for (const auto& c : Ctrl().GetClusters(role, provider, false, accepted).value) out.push_back(c.Name);
    std::sort(out.begin(), out.end());  // rows made in the same instant have no order
    return out;
  };
  EXPECT_EQ(names("admin", std::nullopt, true), (std::vector<std::string>{"approved", "storage"}));
  // The last argument splits the rows: true lists the approved clusters, false those still
  // pending, and no row appears in both.
  EXPECT_EQ(names("admin", std::nullopt, false), std::vector<std::string>{"pending"});
  EXPECT_EQ(names("admin", gsp, true), std::vector<std::string>{"storage"});
  // An ID that no cluster refers to gives an empty list.
  EXPECT_EQ(names("admin", gsp + 1, true), std::vector<std::string>{});
  // The same call as admin finds two clusters, so the role alone empties this list.
  EXPECT_EQ(names("viewer", std::nullopt, true), std::vector<std::string>{});
}

TEST_F(ClusterTest, ApprovalInABatch) {
  auto a = Row("a", 7001, true);
  auto b = Row("b", 7002, true);
  // The unknown 999 stands before b to show that it does not stop the batch, and a comes twice to
  // show that a repeated ID is no error. Only failures produce an entry, hence one entry for four
  // IDs.
  auto entries = Ctrl().AcceptClusters({{a.ID, 999, b.ID, a.ID}, true});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, 999u);
  EXPECT_EQ(entries[0].Status, 404u);
  EXPECT_EQ(entries[0].Error, std::optional<std::string>("Cluster not found"));
  for (uint32_t id : {a.ID, b.ID}) EXPECT_FALSE(db::GetCluster(h(), id).value.PendingApproval);
  // The flag works in both directions: false puts an approved cluster back to pending.
  EXPECT_TRUE(Ctrl().AcceptClusters({{b.ID}, false}).empty());
  EXPECT_TRUE(db::GetCluster(h(), b.ID).value.PendingApproval);
}

// The elastic IPs of an AWS cluster: served split for the single view (whatever the status) and
// for an "enabled" cluster in the list, only the addresses tagged with the cluster and this
// server; a failed lookup is a 404 for the view and null lists in the list.
TEST_F(ClusterTest, AWSElasticIPs) {
  // The source is a process-wide hook. It is replaced so that the server's ID equals the uuid-1
  // used in the tags below, and the saved one is put back at the end.
  auto savedUUID = models::ServerUUIDSource();
  models::ServerUUIDSource() = [](app::Context&) { return base::Result<std::string>{"uuid-1", {}}; };
  peer::testing::AwsSim sim;
  peer::testing::SimProvider provider(sim, conf, db::DBHandle);
  const std::string region = "eu-west-1";
  auto row = Row("cloud", 7001);
  row.Host = "aws";
  row.Region = region;
  row.Status = "enabled";
  row.ExecutionProviderID = provider.ID;
  ASSERT_FALSE(row.Update(h()));
  // The address contains the row's ID: for ID 1 it is 1.1.1.1.
  const std::string cid = std::to_string(row.ID), own = "1.1.1." + cid;
  auto tags = [](const std::string& cluster, const std::string& uuid) {
    return peer::testing::AwsSim::Tags{{"OrvellaResource", "true"}, {"ClusterID", cluster}, {"JORV UUID", uuid}};
  };
  const std::string taken = sim.ElasticIP(region, own, tags(cid, "uuid-1"));
  sim.ElasticIP(region, "2.2.2.2", tags(cid, "uuid-1"));
  sim.ElasticIP(region, "3.3.3.3", tags(cid, "uuid-2"));        // another server's
  // Appending a zero turns ID 1 into 10, so a match on the beginning of the tag would wrongly take
  // this address; the whole value must be equal.
  sim.ElasticIP(region, "4.4.4.4", tags(cid + "0", "uuid-1"));  // another cluster's
  sim.Associate(region, taken, sim.Interface(region, sim.Subnet(region, "10.0.0.0/24"), "10.0.0.5")["networkInterfaceId"]);

  auto [one, err] = Ctrl().GetCluster(row.ID);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(one.AllocatedIPs, std::optional<std::vector<std::string>>({own}));
  EXPECT_EQ(one.AvailableIPs, std::optional<std::vector<std::string>>({"2.2.2.2"}));
  auto list = Ctrl().GetClusters("admin", std::nullopt, false, true).value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].AllocatedIPs, one.AllocatedIPs);
  // Each request must go to the cluster's own region with the provider's key. The loop also takes
  // the recorded calls out of the simulator, which the check for no calls at the end depends on.
  for (const auto& call : sim.Calls()) {
    EXPECT_EQ(call.region, region) << call.Text();
    EXPECT_EQ(call.accessKey, sim.key) << call.Text();
  }

  provider.StoreSecret(h(), "###");  // the provider's secret cannot be opened
  auto failed = Ctrl().GetCluster(row.ID);
  EXPECT_EQ(failed.err.Status(), 404);
  EXPECT_EQ(failed.err.Text(), "illegal base64 data in the secret access key");
  list = Ctrl().GetClusters("admin", std::nullopt, false, true).value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].AllocatedIPs);
  EXPECT_FALSE(list[0].AvailableIPs);

  // The secret is still unreadable, so an attempted lookup would give null lists as above. The
  // empty list that is present instead shows that no lookup was tried.
  row.Status = "disabled";  // the list asks only for enabled clusters
  ASSERT_FALSE(row.Update(h()));
  list = Ctrl().GetClusters("admin", std::nullopt, false, true).value;
  EXPECT_EQ(list[0].AllocatedIPs, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_TRUE(sim.Calls().empty());
  models::ServerUUIDSource() = savedUUID;
}

}  // namespace
