// The instance pull: rows matched in memory (a VM listed twice, new interfaces inserted
// together, device marks, an unchanged pull that writes nothing), and on an AWS cluster each
// interface's addresses from EC2 (the AWS simulator), by the MAC of the interface's network.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string_view>

#include "peer/testing/aws_provider.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instances.hpp"

namespace models {
namespace {

class InstancePullTest : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    cluster_ = StoredCluster("enabled");
    rg_.Name = "g", rg_.ClusterID = cluster_.ID, rg_.QuenlorID = 7;
    ASSERT_FALSE(rg_.Create(h()));
    net_.Name = "lan", net_.ClusterID = cluster_.ID, net_.QuenlorID = 51;
    ASSERT_FALSE(net_.Create(h()));
  }
  db::PciDev Dev(uint32_t quenlorID, std::optional<uint32_t> vm) {
    db::PciDev d;
    d.ResourceGroupID = rg_.ID, d.ClusterID = cluster_.ID, d.QuenlorID = quenlorID, d.VM = vm;
    EXPECT_FALSE(d.Create(h()));
    return d;
  }
  static json VM(uint32_t id, std::string name, json nics, json pci = json::array()) {
    return {{"name", std::move(name)}, {"id", id}, {"uuid", "u-" + std::to_string(id)}, {"resource_group_id", 7},
            {"state", "ACTIVE"}, {"networks", std::move(nics)}, {"pci_devs", std::move(pci)}};
  }
  static json Nic(uint32_t id, std::string ip) {
    return {{"id", id}, {"name", "eth"}, {"network_id", 51}, {"ip", std::move(ip)}, {"mac", "m"},
            {"associated_ip", ""}, {"can_be_associated", false}};
  }
  db::Cluster cluster_;
  db::ResourceGroup rg_;
  db::Network net_;
};

TEST_F(InstancePullTest, MatchesInMemoryAndAnUnchangedPullWritesNothing) {
  db::Instance old;
  old.Name = "vm1", old.ClusterID = cluster_.ID, old.QuenlorID = 1, old.UUID = "u-1", old.ResourceGroupID = rg_.ID;
  ASSERT_FALSE(old.Create(h()));
  const db::PciDev wanted = Dev(1, std::nullopt), dropped = Dev(2, old.ID);
  const json rec1 = VM(1, "vm1", json::array({Nic(11, "10.0.0.1")}), json::array({{{"id", 1}}}));
  const json rec2 = VM(2, "vm2b", json::array({Nic(21, "10.0.0.3"), Nic(22, "10.0.0.4")}));
  // VM 2 is new, and listed twice: one row, with the later record.
  sim().SetState({{"instances", json::array({rec1, VM(2, "vm2", json::array({Nic(21, "10.0.0.2")})), rec2})}});
  NewInstanceCtrl(*ctx).UpdateInstancesForCluster(cluster_.ID);

  auto [rows, err] = db::GetInstancesByCluster(h(), cluster_.ID);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.size(), 2u);
  auto [vm2, verr] = db::GetInstanceByClusterAndQuenlorID(h(), cluster_.ID, 2);
  ASSERT_FALSE(verr) << verr.Text();
  EXPECT_EQ(vm2.Name, "vm2b");
  auto [nics, nerr] = db::GetInstanceInterfacesByInstance(h(), vm2.ID);
  ASSERT_EQ(nics.size(), 2u);
  std::map<uint32_t, std::string> ips;
  for (const auto& n : nics) {
    ips[n.QuenlorID] = n.IP;
    EXPECT_EQ(n.NetworkID, net_.ID);
    EXPECT_EQ(n.ClusterID, cluster_.ID);
  }
  EXPECT_EQ(ips, (std::map<uint32_t, std::string>{{21, "10.0.0.3"}, {22, "10.0.0.4"}}));
  EXPECT_EQ(db::GetInstanceInterfacesByInstance(h(), old.ID).value.size(), 1u);
  auto [devs, derr] = db::GetPCIDevsByClusterID(h(), cluster_.ID);
  ASSERT_EQ(devs.size(), 2u);
  for (const auto& d : devs) {
    // Listed: marked as the VM's; no longer listed: freed.
    EXPECT_EQ(d.VM, d.ID == wanted.ID ? std::optional<uint32_t>(old.ID) : std::nullopt) << d.ID;
    EXPECT_TRUE(d.ID == wanted.ID || d.ID == dropped.ID);
  }

  // The rows' own list again: read, matched, and not one row written.
  sim().SetState({{"instances", json::array({rec1, rec2})}});
  size_t writes = 0;
  db::DBHandle.SetStatementLog([&](std::string_view q) { writes += !q.starts_with("SELECT"); });
  NewInstanceCtrl(*ctx).UpdateInstancesForCluster(cluster_.ID);
  db::DBHandle.SetStatementLog(nullptr);
  EXPECT_EQ(writes, 0u);
}

// A group whose list is the same text as at its last pull is not decoded again, but still
// matched against the rows as they are now: what changed since is put back, and what the
// pull fills in per pull (user data) is not kept from the last one.
TEST_F(InstancePullTest, TheSameListAgainIsMatchedAgainstTheRowsOfNow) {
  json rec = VM(1, "vm1", json::array({Nic(11, "10.0.0.1")}));
  rec["has_cloudinit"] = true;
  sim().SetState({{"instances", json::array({rec})}, {"user_data", {{"1", {{"userdata", "first"}}}}}});
  NewInstanceCtrl(*ctx).UpdateInstancesForCluster(cluster_.ID);
  auto [row, err] = db::GetInstanceByClusterAndQuenlorID(h(), cluster_.ID, 1);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(row.State, "ACTIVE");

  row.State = "SHUTOFF";
  ASSERT_FALSE(db::updateFields(h(), row, "instance", {"State"}));
  auto [nics, nerr] = db::GetInstanceInterfacesByInstance(h(), row.ID);
  ASSERT_EQ(nics.size(), 1u);
  ASSERT_FALSE(nics[0].Delete(h()));
  sim().SetState({{"instances", json::array({rec})}, {"user_data", {{"1", {{"userdata", "second"}}}}}});
  NewInstanceCtrl(*ctx).UpdateInstancesForCluster(cluster_.ID);

  auto [now, gerr] = db::GetInstanceByID(h(), row.ID);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(now.State, "ACTIVE");
  EXPECT_EQ(db::GetInstanceInterfacesByInstance(h(), row.ID).value.size(), 1u);
  EXPECT_EQ(now.UserData, "second");
}

class InstancePullAWSTest : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    provider_ = std::make_unique<peer::testing::SimProvider>(aws_, confs::Conf, db::DBHandle);
    cluster_ = StoredCluster("enabled");
    cluster_.Host = "aws";
    cluster_.Region = kRegion;
    cluster_.ExecutionProviderID = provider_->ID;
    ASSERT_FALSE(db::updateFields(h(), cluster_, "cluster", {"Host", "Region", "ExecutionProviderID"}));
    db::ResourceGroup rg;
    rg.Name = "g", rg.ClusterID = cluster_.ID, rg.QuenlorID = 7;
    ASSERT_FALSE(rg.Create(h()));
    rg_ = rg.ID;
  }
  void TearDown() override {
    provider_.reset();
    ClusterSimTest::TearDown();
  }

  static json Iface(uint32_t id, uint32_t net) {
    return {{"id", id}, {"name", "eth0"}, {"network_id", net}, {"ip", "192.168.9.9"}, {"mac", "vm-mac"},
            {"associated_ip", ""}, {"can_be_associated", false}};
  }

  static constexpr const char* kRegion = "eu-west-1";
  peer::testing::AwsSim aws_;
  db::Cluster cluster_;
  uint32_t rg_ = 0;

 private:
  std::unique_ptr<peer::testing::SimProvider> provider_;
};

TEST_F(InstancePullAWSTest, InterfacesTakeTheirAddressesFromEC2) {
  // Network 51 has a MAC with a private address and an elastic one, 52 a MAC with a private
  // address only, 53 no MAC.
  const std::string subnet = aws_.Subnet(kRegion, "10.1.0.0/24");
  const json withPublic = aws_.Interface(kRegion, subnet, "10.1.0.51"), privateOnly = aws_.Interface(kRegion, subnet, "10.1.0.52");
  aws_.Associate(kRegion, aws_.ElasticIP(kRegion, "54.0.0.1"), withPublic.value("networkInterfaceId", ""));
  sim().SetState({{"networks", json::array({{{"id", 51}, {"mac", withPublic.value("macAddress", "")}},
                                            {{"id", 52}, {"mac", privateOnly.value("macAddress", "")}},
                                            {{"id", 53}, {"mac", ""}}})},
                  {"instances", json::array({{{"name", "vm"}, {"id", 1}, {"uuid", "u-1"}, {"resource_group_id", 7},
                                              {"state", "ACTIVE"},
                                              {"networks", json::array({Iface(11, 51), Iface(12, 52), Iface(13, 53)})}}})}});
  NewInstanceCtrl(*ctx).UpdateInstancesForCluster(cluster_.ID);
  const auto calls = aws_.Calls();
  EXPECT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.region, kRegion) << c.Text();

  auto [row, err] = db::GetInstanceByClusterAndQuenlorID(h(), cluster_.ID, 1);
  ASSERT_FALSE(err) << err.Text();
  auto [ifaces, ierr] = db::GetInstanceInterfacesByInstance(h(), row.ID);
  ASSERT_EQ(ifaces.size(), 3u);
  struct Want {
    std::string ip, associated;
    bool canBeAssociated;
  };
  const std::map<uint32_t, Want> want = {
      {11, {"10.1.0.51", "54.0.0.1", false}},
      {12, {"10.1.0.52", "", true}},
      {13, {"192.168.9.9", "", false}},  // no MAC: the controller's addresses stay
  };
  for (const auto& f : ifaces) {
    const auto& w = want.at(f.QuenlorID);
    EXPECT_EQ(f.IP, w.ip) << f.QuenlorID;
    EXPECT_EQ(f.AssociatedIP, w.associated) << f.QuenlorID;
    EXPECT_EQ(f.CanBeAssociated, w.canBeAssociated) << f.QuenlorID;
  }
}

TEST_F(InstancePullAWSTest, AFailedNetworkReadStopsTheGroupAndRemovesNothing) {
  db::Instance old;
  old.Name = "old", old.ClusterID = cluster_.ID, old.QuenlorID = 9, old.UUID = "u-9", old.ResourceGroupID = rg_;
  ASSERT_FALSE(old.Create(h()));
  // Network 51 is unknown to the controller: the group's list fails as a whole.
  sim().SetState({{"networks", json::array()},
                  {"instances", json::array({{{"name", "vm"}, {"id", 1}, {"uuid", "u-1"}, {"resource_group_id", 7},
                                              {"state", "ACTIVE"}, {"networks", json::array({Iface(11, 51)})}}})}});
  NewInstanceCtrl(*ctx).UpdateInstancesForCluster(cluster_.ID);
  auto [gone, gerr] = db::GetInstanceByClusterAndQuenlorID(h(), cluster_.ID, 1);
  EXPECT_TRUE(gerr);
  auto [kept, kerr] = db::GetInstanceByID(h(), old.ID);
  EXPECT_FALSE(kerr);
}

}  // namespace
}  // namespace models
