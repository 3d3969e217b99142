/*
 * Runs the controller against a test database and a simulated AWS, and after each operation
 * compares both sides: the stored interface row and the association the simulator holds. The
 * fixture builds the same two machines on each side, linked only by their private addresses. The
 * tests cover a full associate and disassociate round, the refusals with their status and code, a
 * database write that fails after AWS has changed, and the address text check.
 */
#include "models/instances/instance_ips.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "confs/confs.hpp"
#include "db/clusters/cluster.hpp"
#include "db/db_test_fixture.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "errors/errors.hpp"
#include "peer/testing/aws_provider.hpp"

namespace models {
namespace {

// At AWS (the simulator): the interface of vm1 at 10.0.0.5 and of vm2 at 10.0.0.6, with the
// elastic IP 3.3.3.3 on vm2's; 1.2.3.4 and 1.1.1.1 free.
class InstanceIPsTest : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The provider comes first because the cluster row below stores its ID.
    provider = std::make_unique<peer::testing::SimProvider>(sim, confs::Conf, db::DBHandle);
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-ips", "admin"), db::DBHandle, confs::Conf);
    cl.Name = "aws-1", cl.Status = "enabled", cl.Region = kRegion, cl.ExecutionProviderID = provider->ID;
    ASSERT_FALSE(cl.Create(h()));
    rg.Name = "g", rg.ClusterID = cl.ID;
    ASSERT_FALSE(rg.Create(h()));
    vm = Instance("vm1"), other = Instance("vm2");
    nic = Interface(vm.ID, "10.0.0.5", ""), otherNic = Interface(other.ID, "10.0.0.6", "3.3.3.3");
    const std::string subnet = sim.Subnet(kRegion, "10.0.0.0/24");
    // The simulator's interfaces use the private addresses of the rows above; that match is what
    // lets the controller find them.
    eni = sim.Interface(kRegion, subnet, "10.0.0.5").value("networkInterfaceId", "");
    otherEni = sim.Interface(kRegion, subnet, "10.0.0.6").value("networkInterfaceId", "");
    alloc = sim.ElasticIP(kRegion, "1.2.3.4");
    sim.ElasticIP(kRegion, "1.1.1.1");
    sim.Associate(kRegion, sim.ElasticIP(kRegion, "3.3.3.3"), otherEni);
    // A free address reads back as "" from AssociatedInterface, so an empty interface ID would let
    // the later comparisons pass for the wrong reason.
    ASSERT_FALSE(eni.empty() || otherEni.empty() || alloc.empty());
  }
  void TearDown() override { provider.reset(); }

  db::Instance Instance(const std::string& name) {
    db::Instance i;
    i.Name = name, i.ClusterID = cl.ID, i.ResourceGroupID = rg.ID;
    EXPECT_FALSE(i.Create(h()));
    return i;
  }
  db::InstanceInterface Interface(uint32_t instanceID, const std::string& ip, const std::string& pub) {
    db::InstanceInterface i;
    // CanBeAssociated follows from the address by the same rule Record applies.
    i.InstanceID = instanceID, i.ClusterID = cl.ID, i.IP = ip, i.AssociatedIP = pub, i.CanBeAssociated = pub.empty();
    EXPECT_FALSE(i.Create(h()));
    return i;
  }
  std::pair<std::string, bool> Stored(uint32_t id) {
    auto [rows, err] = db::GetInstanceInterfacesByInstance(h(), id);
    EXPECT_FALSE(err);
    // "?" is no address, so a missing row cannot pass for a free interface, which reads as "" and
    // true.
    return rows.empty() ? std::pair<std::string, bool>{"?", false}
                        : std::pair<std::string, bool>{rows[0].AssociatedIP, rows[0].CanBeAssociated};
  }
  static int64_t Code(const base::Error& e) {
    const auto* j = errors::AsJson(e);
    // 0 stands for an error that carries no JSON code and equals none of the codes expected here.
    return j ? j->ErrorCode : 0;
  }
  // The calls AWS got since the last look, each signed in the cluster's region with its
  // provider's key.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& c : sim.Calls()) {
      EXPECT_EQ(c.region, kRegion) << c.Text();
      EXPECT_EQ(c.accessKey, sim.key) << c.Text();
      out.push_back(c.Text());
    }
    return out;
  }
  void Fault(const std::string& action) {
    // The fault stays in force until the faults are deleted, which the refusal loop does before
    // each case.
    sim.Control("POST", "faults", {{"action", action}, {"code", "UnauthorizedOperation"}, {"status", 403}});
  }

  static constexpr const char* kRegion = "eu-west-1";
  peer::testing::AwsSim sim;
  std::unique_ptr<peer::testing::SimProvider> provider;
  std::unique_ptr<app::Context> ctx;
  db::Cluster cl;
  db::ResourceGroup rg;
  db::Instance vm, other;
  db::InstanceInterface nic, otherNic;
  std::string eni, otherEni, alloc;
};

TEST_F(InstanceIPsTest, AssociationAndDisassociationRecordTheInterface) {
  InstanceIPsCtrl c(*ctx);
  auto res = c.AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.2.3.4");
  ASSERT_FALSE(res.err) << res.err.Text();
  // The order matters: the interface is found by private address, then the allocation by public
  // address, and only then are the two joined.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "DescribeNetworkInterfaces Filter.1.Name=private-ip-address Filter.1.Value.1=10.0.0.5",
                         "DescribeAddresses PublicIp.1=1.2.3.4",
                         "AssociateAddress AllocationId=" + alloc + " NetworkInterfaceId=" + eni}));
  EXPECT_EQ(sim.AssociatedInterface("1.2.3.4"), eni);
  EXPECT_EQ(Stored(vm.ID), (std::pair<std::string, bool>{"1.2.3.4", false}));

  // Freeing an address works on a cluster that is down, and makes the interface free again.
  Exec("UPDATE clusters SET status='disabled'");
  // The group route is given no instance; it finds vm1's interface through the address the first
  // call recorded.
  res = c.DisassociateResourceGroupsPublicIP(rg.ID, "admin", "1.2.3.4");
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto calls = Calls();
  // Two calls, not three: disassociation does not ask AWS for the network interface.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "DescribeAddresses PublicIp.1=1.2.3.4");
  // Only the start is compared, since the test does not hold the full association ID.
  EXPECT_EQ(calls[1].rfind("DisassociateAddress AssociationId=eipassoc-", 0), 0u) << calls[1];
  EXPECT_EQ(sim.AssociatedInterface("1.2.3.4"), "");
  EXPECT_EQ(Stored(vm.ID), (std::pair<std::string, bool>{"", true}));
}

TEST_F(InstanceIPsTest, RefusalsLeaveTheInterfaceAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<base::Result<base::Empty>(InstanceIPsCtrl&)> call;
    int status;
    int64_t code;
    // Whether the refusal comes after at least one AWS call; false means the controller stopped on
    // its own checks.
    bool awsAsked;
  };
  const std::vector<Case> cases = {
      {"no access", [] {}, [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "nobody", "10.0.0.5", "1.1.1.1"); },
       403, 10100002, false},
      {"cluster not enabled", [&] { Exec("UPDATE clusters SET status='disabled'"); },
       [&](InstanceIPsCtrl& c) { return c.AssociateResourceGroupsPublicIP(rg.ID, "admin", "10.0.0.5", "1.1.1.1"); },
       500, 10109227, false},
      {"no execution provider", [&] { Exec("UPDATE clusters SET execution_provider_id=NULL"); },
       [&](InstanceIPsCtrl& c) { return c.DisassociatePublicIP(other.ID, "admin", "3.3.3.3"); }, 422, 10109410, false},
      // On the instance route only the named instance's interfaces count.
      {"address of another instance", [] {},
       [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "admin", "10.0.0.6", "1.1.1.1"); }, 404, 10109411,
       false},
      {"public address nobody holds", [] {},
       [&](InstanceIPsCtrl& c) { return c.DisassociateResourceGroupsPublicIP(rg.ID, "admin", "9.9.9.9"); }, 404,
       10109412, false},
      // The client is made locally: a secret that cannot be opened reaches no AWS call.
      {"EC2 cannot be opened", [&] { provider->StoreSecret(h(), "###"); },
       [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.1.1.1"); }, 500, 10109148,
       false},
      {"no network interface", [&] { Exec("UPDATE instance_interfaces SET ip='10.0.0.7' WHERE id=" + std::to_string(nic.ID)); },
       [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "admin", "10.0.0.7", "1.1.1.1"); }, 500, 10109149,
       true},
      {"association refused", [&] { Fault("AssociateAddress"); },
       [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.1.1.1"); }, 500, 10109150,
       true},
      {"disassociation refused", [&] { Fault("DisassociateAddress"); },
       [&](InstanceIPsCtrl& c) { return c.DisassociatePublicIP(other.ID, "admin", "3.3.3.3"); }, 500, 10109157, true},
      {"instance missing", [] {}, [&](InstanceIPsCtrl& c) { return c.DisassociatePublicIP(999, "admin", "3.3.3.3"); },
       404, 10109201, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Exec("UPDATE clusters SET status='enabled', execution_provider_id=" + std::to_string(provider->ID));
    Exec("UPDATE instance_interfaces SET ip='10.0.0.5' WHERE id=" + std::to_string(nic.ID));
    provider->StoreSecret(h(), provider->Wrapped());
    sim.Control("DELETE", "faults");
    // This has to follow the resets, which would otherwise wipe out the case's own setup.
    tc.arrange();
    InstanceIPsCtrl c(*ctx);
    auto res = tc.call(c);
    // An unexpected success ends the test here, because the resets above do not undo an
    // association and later cases would start from a changed row.
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Status(), tc.status);
    EXPECT_EQ(Code(res.err), tc.code);
    // Reading the calls also empties the record, so the next case counts only its own.
    EXPECT_EQ(!Calls().empty(), tc.awsAsked);
    // Both rows are checked in each case, so a refusal that touched the wrong interface would show
    // as well.
    EXPECT_EQ(Stored(vm.ID), (std::pair<std::string, bool>{"", true}));
    EXPECT_EQ(Stored(other.ID), (std::pair<std::string, bool>{"3.3.3.3", false}));
    EXPECT_EQ(sim.AssociatedInterface("1.1.1.1"), "");
    EXPECT_EQ(sim.AssociatedInterface("3.3.3.3"), otherEni);
  }
}

TEST_F(InstanceIPsTest, AFailedRecordAfterTheChangeAtAWSIsReported) {
  // The row goes away after AWS was asked, just before the write that records the association,
  // which therefore fails.
  bool gone = false;
  // The hook sees the text of each statement and waits for the first UPDATE that names
  // instance_interfaces, which is the write made by Record.
  db::DBHandle.SetStatementLog([&](std::string_view q) {
    if (gone || !q.starts_with("UPDATE") || q.find("instance_interfaces") == std::string_view::npos) return;
    // Set before the statement below, which is itself an UPDATE on instance_interfaces: should it
    // pass through this hook too, it returns at once and does not recurse.
    gone = true;
    Exec("UPDATE instance_interfaces SET deleted_at=NOW() WHERE id=" + std::to_string(nic.ID));
  });
  auto res = InstanceIPsCtrl(*ctx).AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.2.3.4");
  // The hook holds references to locals of this test, so it is removed before an ASSERT can return
  // early and leave them dangling.
  db::DBHandle.SetStatementLog(nullptr);
  // Shows that the hook did fire, so the failure checked next comes from the vanished row.
  ASSERT_TRUE(gone);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Status(), 500);
  EXPECT_EQ(Code(res.err), 10109413);
  EXPECT_EQ(sim.AssociatedInterface("1.2.3.4"), eni);  // done at AWS: what the report says
}

TEST(InstanceIPsAddress, OnlyDottedQuadsAreAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.0.0.1", true}, {"255.255.255.255", true}, {"", false},          {"10.0.0", false},
      {"10.0.0.256", false}, {"1.2.3.4 ", false},    {"::1", false},       {"a.b.c.d", false},
      {"1.2.3.4/32", false}, {"1.2.3.4,5.6.7.8", false}, {"*", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsIPv4(text), want) << text;
}

}  // namespace
}  // namespace models
