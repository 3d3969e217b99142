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

namespace models {
namespace {

// The EC2 double: what it was asked, and how it answers.
struct FakeEC2 {
  std::vector<std::string> calls;
  bool openFails = false;
  std::string eni = "eni-1";
  bool associateFails = false;
  bool disassociateFails = false;
};

class InstanceIPsTest : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-ips", "admin"), db::DBHandle, confs::Conf);
    cl.Name = "aws-1", cl.Status = "enabled", cl.Region = "eu-west-1", cl.ExecutionProviderID = 4;
    ASSERT_FALSE(cl.Create(h()));
    rg.Name = "g", rg.ClusterID = cl.ID;
    ASSERT_FALSE(rg.Create(h()));
    vm = Instance("vm1"), other = Instance("vm2");
    nic = Interface(vm.ID, "10.0.0.5", ""), otherNic = Interface(other.ID, "10.0.0.6", "3.3.3.3");
    saved = peer::InstanceIPsEC2Source();
    peer::InstanceIPsEC2Source() = [this](app::Context&, const std::string& region, uint32_t provider)
        -> base::Result<peer::InstanceIPsEC2> {
      fake.calls.push_back("open " + region + " " + std::to_string(provider));
      if (fake.openFails) return {{}, base::Error("no credentials")};
      peer::InstanceIPsEC2 c;
      c.GetNetworkInterfaceIDFromPrivateIP = [this](const std::string& ip) -> base::Result<std::string> {
        fake.calls.push_back("eni " + ip);
        return {fake.eni, {}};
      };
      c.AssociatePublicIP = [this](const std::string& pub, const std::string& eni) -> base::Error {
        fake.calls.push_back("associate " + pub + " " + eni);
        return fake.associateFails ? base::Error("denied") : base::Error();
      };
      c.DisassociatePublicIP = [this](const std::string& pub) -> base::Error {
        fake.calls.push_back("disassociate " + pub);
        return fake.disassociateFails ? base::Error("denied") : base::Error();
      };
      return {c, {}};
    };
  }
  void TearDown() override { peer::InstanceIPsEC2Source() = saved; }

  db::Instance Instance(const std::string& name) {
    db::Instance i;
    i.Name = name, i.ClusterID = cl.ID, i.ResourceGroupID = rg.ID;
    EXPECT_FALSE(i.Create(h()));
    return i;
  }
  db::InstanceInterface Interface(uint32_t instanceID, const std::string& ip, const std::string& pub) {
    db::InstanceInterface i;
    i.InstanceID = instanceID, i.ClusterID = cl.ID, i.IP = ip, i.AssociatedIP = pub, i.CanBeAssociated = pub.empty();
    EXPECT_FALSE(i.Create(h()));
    return i;
  }
  std::pair<std::string, bool> Stored(uint32_t id) {
    auto [rows, err] = db::GetInstanceInterfacesByInstance(h(), id);
    EXPECT_FALSE(err);
    return rows.empty() ? std::pair<std::string, bool>{"?", false}
                        : std::pair<std::string, bool>{rows[0].AssociatedIP, rows[0].CanBeAssociated};
  }
  static int64_t Code(const base::Error& e) {
    const auto* j = errors::AsJson(e);
    return j ? j->ErrorCode : 0;
  }

  std::unique_ptr<app::Context> ctx;
  db::Cluster cl;
  db::ResourceGroup rg;
  db::Instance vm, other;
  db::InstanceInterface nic, otherNic;
  FakeEC2 fake;
  peer::InstanceIPsEC2Factory saved;
};

TEST_F(InstanceIPsTest, AssociationAndDisassociationRecordTheInterface) {
  InstanceIPsCtrl c(*ctx);
  auto res = c.AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.2.3.4");
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"open eu-west-1 4", "eni 10.0.0.5", "associate 1.2.3.4 eni-1"}));
  EXPECT_EQ(Stored(vm.ID), (std::pair<std::string, bool>{"1.2.3.4", false}));

  // Freeing an address works on a cluster that is down, and makes the interface free again.
  Exec("UPDATE clusters SET status='disabled'");
  fake.calls.clear();
  res = c.DisassociateResourceGroupsPublicIP(rg.ID, "admin", "1.2.3.4");
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"open eu-west-1 4", "disassociate 1.2.3.4"}));
  EXPECT_EQ(Stored(vm.ID), (std::pair<std::string, bool>{"", true}));
}

TEST_F(InstanceIPsTest, RefusalsLeaveTheInterfaceAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<base::Result<base::Empty>(InstanceIPsCtrl&)> call;
    int status;
    int64_t code;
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
      {"EC2 cannot be opened", [&] { fake.openFails = true; },
       [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.1.1.1"); }, 500, 10109148,
       true},
      {"no network interface", [&] { fake.eni = ""; },
       [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.1.1.1"); }, 500, 10109149,
       true},
      {"association refused", [&] { fake.associateFails = true; },
       [&](InstanceIPsCtrl& c) { return c.AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.1.1.1"); }, 500, 10109150,
       true},
      {"disassociation refused", [&] { fake.disassociateFails = true; },
       [&](InstanceIPsCtrl& c) { return c.DisassociatePublicIP(other.ID, "admin", "3.3.3.3"); }, 500, 10109157, true},
      {"instance missing", [] {}, [&](InstanceIPsCtrl& c) { return c.DisassociatePublicIP(999, "admin", "3.3.3.3"); },
       404, 10109201, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Exec("UPDATE clusters SET status='enabled', execution_provider_id=4");
    fake = FakeEC2{};
    tc.arrange();
    InstanceIPsCtrl c(*ctx);
    auto res = tc.call(c);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Status(), tc.status);
    EXPECT_EQ(Code(res.err), tc.code);
    EXPECT_EQ(!fake.calls.empty(), tc.awsAsked);
    EXPECT_EQ(Stored(vm.ID), (std::pair<std::string, bool>{"", true}));
    EXPECT_EQ(Stored(other.ID), (std::pair<std::string, bool>{"3.3.3.3", false}));
  }
}

TEST_F(InstanceIPsTest, AFailedRecordAfterTheChangeAtAWSIsReported) {
  // The row goes away while AWS is asked, so the write that records the association fails.
  auto ec2 = peer::InstanceIPsEC2Source();
  peer::InstanceIPsEC2Source() = [&, ec2](app::Context& c, const std::string& region, uint32_t provider) {
    auto out = ec2(c, region, provider);
    auto assoc = out.value.AssociatePublicIP;
    out.value.AssociatePublicIP = [&, assoc](const std::string& pub, const std::string& eni) {
      Exec("UPDATE instance_interfaces SET deleted_at=NOW() WHERE id=" + std::to_string(nic.ID));
      return assoc(pub, eni);
    };
    return out;
  };
  auto res = InstanceIPsCtrl(*ctx).AssociatePublicIP(vm.ID, "admin", "10.0.0.5", "1.2.3.4");
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Status(), 500);
  EXPECT_EQ(Code(res.err), 10109413);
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
