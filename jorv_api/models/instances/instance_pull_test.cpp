// The instance pull of an AWS cluster: each interface's addresses come from EC2 through the
// replaceable client, by the MAC of the interface's network.
#include <gtest/gtest.h>

#include <map>

#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instances.hpp"

namespace models {
namespace {

class InstancePullAWSTest : public testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    saved_ = InstanceEC2Source();
    cluster_ = StoredCluster("enabled");
    cluster_.Host = "aws";
    cluster_.Region = "eu-west-1";
    ASSERT_FALSE(db::updateFields(h(), cluster_, "cluster", {"Host", "Region"}));
    db::ResourceGroup rg;
    rg.Name = "g", rg.ClusterID = cluster_.ID, rg.QuenlorID = 7;
    ASSERT_FALSE(rg.Create(h()));
    rg_ = rg.ID;
  }
  void TearDown() override {
    InstanceEC2Source() = saved_;
    ClusterSimTest::TearDown();
  }

  static json Iface(uint32_t id, uint32_t net) {
    return {{"id", id}, {"name", "eth0"}, {"network_id", net}, {"ip", "192.168.9.9"}, {"mac", "vm-mac"},
            {"associated_ip", ""}, {"can_be_associated", false}};
  }

  db::Cluster cluster_;
  uint32_t rg_ = 0;

 private:
  InstanceEC2Factory saved_;
};

TEST_F(InstancePullAWSTest, InterfacesTakeTheirAddressesFromEC2) {
  // Network 51 has a MAC with a private address and an elastic one, 52 a MAC with a private
  // address only, 53 no MAC.
  sim().SetState({{"networks", json::array({{{"id", 51}, {"mac", "m-51"}},
                                            {{"id", 52}, {"mac", "m-52"}},
                                            {{"id", 53}, {"mac", ""}}})},
                  {"instances", json::array({{{"name", "vm"}, {"id", 1}, {"uuid", "u-1"}, {"resource_group_id", 7},
                                              {"state", "ACTIVE"},
                                              {"networks", json::array({Iface(11, 51), Iface(12, 52), Iface(13, 53)})}}})}});
  std::string region;
  InstanceEC2Source() = [&](app::Context&, const std::string& r, uint32_t) -> base::Result<InstanceEC2> {
    region = r;
    InstanceEC2 c;
    c.GetPrivateIPFromMac = [](const std::string& mac) -> base::Result<std::string> {
      static const std::map<std::string, std::string> ips = {{"m-51", "10.1.0.51"}, {"m-52", "10.1.0.52"}};
      return {ips.at(mac), {}};
    };
    c.GetPrivateIPAssociation = [](const std::string& ip) -> base::Result<std::string> {
      return {ip == "10.1.0.51" ? "54.0.0.1" : "", {}};
    };
    return {c, {}};
  };
  NewInstanceCtrl(*ctx).UpdateInstancesForCluster(cluster_.ID);
  EXPECT_EQ(region, "eu-west-1");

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
