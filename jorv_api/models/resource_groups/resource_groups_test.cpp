// Resource groups, networks, devices and DHCP subnets against the simulated controller
// (tests/sim/quenlor, a child process) and a real MariaDB: the pulls in the asset sync's order,
// the operations that change a cluster, and the checks that keep one cluster's objects out of
// another cluster's calls.
#include "models/resource_groups/resource_groups.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "db/db_test_fixture.hpp"
#include "db/instances/instance.hpp"
#include "db/resource_groups/network_path_map.hpp"
#include "db/resource_groups/subnet.hpp"
#include "db/storage/datastore.hpp"
#include "db/storage/flavor.hpp"
#include "db/clusters/node.hpp"
#include "db/accounts/permissions.hpp"
#include "db/resource_groups/resource_group_datastore.hpp"
#include "db/resource_groups/resource_group_network.hpp"
#include "db/accounts/role.hpp"
#include "models/resource_groups/dhcp_subnets.hpp"
#include "models/resource_groups/networks.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/accounts/permissions.hpp"
#include "models/resource_groups/plt_devs.hpp"
#include "json/jsonfields.hpp"
#include "peer/testing/quenlor_sim.hpp"

namespace models {
namespace {

using Json = nlohmann::json;
using peer::testing::QuenlorSim;

// Fixture for the tests below: one simulator process and one temporary working directory serve the
// whole suite, while the database set-up and the simulator's Reset run before each test. Clusters
// made through cluster() point at the simulator's port, so the code under test reaches it as it
// would a real controller.
class WithSim : public db::testing::DBTest {
 protected:
  static void SetUpTestSuite() {
    // The connector keeps its session files in the working directory.
    char t[] = "/tmp/rg_test_XXXXXX";
    // mkdtemp replaces the X's inside t itself, so t has to be a writable array. The returned
    // pointer points into t, and dir_ takes a copy before t goes out of scope.
    dir_ = mkdtemp(t);
    // Saved before the change below, because teardown needs the former directory to go back to.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    peer::testing::UseSimCredentials();
    sim_ = new QuenlorSim();
  }
  static void TearDownTestSuite() {
    // The order is the reverse of the set-up: the simulator goes first, then the process leaves
    // the temporary directory, and only then is that directory deleted. Removing it earlier would
    // leave the test process standing in a directory that no longer exists.
    delete sim_;
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    DBTest::SetUp();
    // The simulator outlives a single test, so lists, injected failures and recorded calls from
    // the test before would otherwise leak into this one.
    sim_->Reset();
  }

  QuenlorSim& sim() { return *sim_; }
  app::Context ctx() { return app::Context::Job("req-test"); }

  // Stores a cluster row and returns it with the ID that Create filled in. A port of 0 means the
  // simulator's own port. The check is an EXPECT because gtest's ASSERT macros return without a
  // value and cannot be used in a function that returns one.
  db::Cluster cluster(const std::string& name, const std::string& status = "enabled", uint64_t port = 0) {
    db::Cluster c;
    c.Name = name;
    c.Status = status;
    c.Port = static_cast<uint32_t>(port ? port : sim_->port);
    EXPECT_FALSE(c.Create(h()));
    return c;
  }
  // Static because gtest builds a new fixture object for every test, while the process and its
  // directory belong to the suite.
  static inline QuenlorSim* sim_ = nullptr;
  static inline std::string dir_;
  static inline std::filesystem::path old_;
};

// ---- every pull against the same failures ----

struct PullUnderTest {
  const char* name;
  // Merged into the injected failure as its "path", so that only this pull's list request fails.
  const char* path;
  // Key under which SetState places the list that the simulator then serves for this pull.
  const char* stateKey;
  Json two;  // two entries of the controller's list
  void (*run)(app::Context&, const db::Cluster&);
  // Counts the rows stored for one cluster. It is a plain function pointer, so an instance of the
  // Count template for each record type fits in the table.
  size_t (*count)(db::Handle&, uint32_t);
};

template <class R>
size_t Count(db::Handle& h, uint32_t clusterID) {
  return db::FindByCluster<R>(h, clusterID).value.size();
}

Json Net(int id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"state", "enabled"}, {"vnet_id", std::to_string(id)},
          {"physical_paths", {id}}, {"subnet", {{"cidr", "10.0." + std::to_string(id) + ".0/24"}}}};
}

// One row per pull. Path, state key, function and counter have to belong to the same kind of
// object, and the list needs exactly two entries, since the test below expects two rows after the
// first pull.
const PullUnderTest kPulls[] = {
    {"networks", "api/networks", "networks", Json::array({Net(1, "a"), Net(2, "b")}), &UpdateNetworksForCluster,
     &Count<db::Network>},
    {"pci devices", "api/pcidevs", "pcidevs",
     Json::array({{{"id", 1}, {"vendor", "v"}, {"vm", ""}}, {{"id", 2}, {"vendor", "w"}, {"vm", ""}}}),
     &UpdatePCIDevsForCluster, &Count<db::PciDev>},
    {"platform devices", "api/pltdevs", "pltdevs",
     Json::array({{{"id", 1}, {"model_name", "m"}, {"vm", ""}}, {{"id", 2}, {"model_name", "n"}, {"vm", ""}}}),
     &UpdatePLTDevsForCluster, &Count<db::PltDev>},
    {"resource groups", "api/resource_groups", "resource_groups",
     Json::array({{{"id", 1}, {"name", "g1"}}, {{"id", 2}, {"name", "g2"}}}), &UpdateResourceGroupsForCluster,
     &Count<db::ResourceGroup>},
    {"dhcp subnets", "api/dhcp_subnets", "dhcp_subnets",
     Json::array({{{"uuid", "u-1"}, {"interface", "eth1"}, {"cidr", "10.1.0.0/24"}},
                  {{"uuid", "u-2"}, {"interface", "eth1"}, {"cidr", "10.2.0.0/24"}}}),
     &UpdateDHCPSubnetsForCluster, &Count<db::DHCPSubnet>},
};

// Runs five pulls against eight cases, 40 combinations. In each one a first pull stores two rows
// and a second pull runs under the case's conditions. What matters is the difference between an
// empty list, which truly means that everything is gone, and an answer that is no list, which must
// not delete anything.
TEST_F(WithSim, EveryPullKeepsItsRowsOnAFailedFetchAndFollowsAGoodList) {
  struct Case {
    const char* name;
    Json fault;         // null: none
    Json list;          // null: the two entries stay listed
    bool disabled;
    size_t want;
  };
  // The disabled case also sets an empty list on purpose: if the pull went out in spite of the
  // status, the count would drop to 0 instead of staying at 2.
  const Case cases[] = {
      {"good list", nullptr, nullptr, false, 2},
      {"2xx object", {{"kind", "error"}, {"status", 200}, {"body", Json::object()}}, nullptr, false, 2},
      {"2xx null", {{"kind", "error"}, {"status", 200}, {"body", nullptr}}, nullptr, false, 2},
      {"error body", {{"kind", "error"}, {"status", 500}}, nullptr, false, 2},
      {"not JSON", {{"kind", "not_json"}, {"status", 200}}, nullptr, false, 2},
      {"transport failure", {{"kind", "drop"}, {"apply", false}, {"times", 0}}, nullptr, false, 2},
      {"disabled cluster", nullptr, Json::array(), true, 2},
      {"empty list", nullptr, Json::array(), false, 0},
  };
  for (const auto& p : kPulls) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      // SetUp resets the simulator once for the whole test, so each combination needs its own
      // reset.
      sim().Reset();
      // A new cluster per combination keeps the counts apart, because the rows of earlier
      // combinations are still in the same database.
      auto cl = cluster(std::string("c-") + p.name + c.name);
      auto x = ctx();
      sim().SetState({{p.stateKey, p.two}});
      p.run(x, cl);
      // Without two rows to begin with, "the rows were kept" would prove nothing. This ASSERT ends
      // the whole test, not just the current combination.
      ASSERT_EQ(p.count(h(), cl.ID), 2u);
      if (!c.list.is_null()) sim().SetState({{p.stateKey, c.list}});
      if (!c.fault.is_null()) {
        // Copied because the case is const and is used again for the next pull, which puts in
        // another path.
        Json f = c.fault;
        f["path"] = p.path;
        sim().Fault(f);
      }
      // Only this object changes; the stored row stays enabled. The pull therefore has to go by
      // the status of the cluster it is handed.
      if (c.disabled) cl.Status = "disabled";
      // Drops the calls of the first pull, so that the check for a disabled cluster sees only what
      // the second one sent.
      sim().ForgetCalls();
      p.run(x, cl);
      sim().ClearFaults();
      EXPECT_EQ(p.count(h(), cl.ID), c.want);
      if (c.disabled) {
        EXPECT_TRUE(sim().Calls().empty());
      }
    }
  }
}

// ---- what each pull stores ----

TEST_F(WithSim, DevicePullsTakeVMAndGroupFromTheStoredInstance) {
  auto cl = cluster("c1");
  db::Instance inst;
  inst.ClusterID = cl.ID;
  // The controller names an instance by this number, written as text in a device's "vm". The pull
  // has to turn "77" into the database ID inst.ID.
  inst.QuenlorID = 77;
  // No group row with ID 5 exists here: the pull takes the number over from the instance row.
  inst.ResourceGroupID = 5;
  ASSERT_FALSE(inst.Create(h()));
  db::Node node;
  node.ClusterID = cl.ID;
  node.QuenlorID = "node-a";
  ASSERT_FALSE(node.Create(h()));
  // PCI device 1 names the stored instance. The other three cover the ways of having none: 78 is a
  // number no stored instance has, "x7" is not a number, and "" means unattached. All four devices
  // still get a row.
  sim().SetState({{"pcidevs", Json::array({{{"id", 1}, {"vm", "77"}},
                                           {{"id", 2}, {"vm", "78"}},
                                           {{"id", 3}, {"vm", "x7"}},
                                           {{"id", 4}, {"vm", ""}}})},
                  {"pltdevs", Json::array({{{"id", 1}, {"vm", "77"}, {"node", "node-a"}},
                                           {{"id", 2}, {"vm", ""}, {"node", "node-b"}}})}});
  auto x = ctx();
  UpdatePCIDevsForCluster(x, cl);
  UpdatePLTDevsForCluster(x, cl);
  struct Case {
    uint32_t qid;
    std::optional<uint32_t> vm, rg;
  };
  // Device 1 takes both its instance and that instance's group 5. For the others both columns must
  // be null rather than 0, hence the optionals.
  for (const Case& c : {Case{1, inst.ID, 5u}, Case{2, {}, {}}, Case{3, {}, {}}, Case{4, {}, {}}}) {
    auto [d, err] = db::GetPCIDevByClusterIDAndQuenlorID(h(), cl.ID, c.qid);
    ASSERT_FALSE(err) << c.qid;
    EXPECT_EQ(d.VM, c.vm) << c.qid;
    EXPECT_EQ(d.ResourceGroupID, c.rg) << c.qid;
  }
  auto [p1, e1] = db::GetPLTDevByClusterIDAndQuenlorID(h(), cl.ID, 1);
  auto [p2, e2] = db::GetPLTDevByClusterIDAndQuenlorID(h(), cl.ID, 2);
  EXPECT_EQ(p1.VM, inst.ID);
  EXPECT_EQ(p1.ResourceGroupID, 5u);
  EXPECT_EQ(p1.Node, node.ID);
  EXPECT_EQ(p2.Node, 0u);  // unknown node: 0 on a new row

  // A second sync upserts: the listed device keeps its row, the missing one is removed.
  uint32_t keptID = p1.ID;
  // Device 2 is left out, and device 1 comes back with a new model name, no instance and a node
  // that is not stored.
  sim().SetState({{"pltdevs", Json::array({{{"id", 1}, {"model_name", "new"}, {"vm", ""}, {"node", "node-b"}}})}});
  UpdatePLTDevsForCluster(x, cl);
  auto [again, aerr] = db::GetPLTDevByClusterIDAndQuenlorID(h(), cl.ID, 1);
  EXPECT_EQ(again.ID, keptID);
  EXPECT_EQ(again.ModelName, "new");
  EXPECT_EQ(again.Node, node.ID);  // a node that matches nothing keeps the one it had
  // Unlike the node, the instance is not kept: "vm" went from "77" to "", and that clears the
  // column.
  EXPECT_FALSE(again.VM);
  EXPECT_EQ(Count<db::PltDev>(h(), cl.ID), 1u);
}

TEST_F(WithSim, NetworkPullStoresSubnetPathsAndVifsAndRemovesAVanishedNetworkWhole) {
  auto cl = cluster("c1");
  db::Instance inst;
  inst.ClusterID = cl.ID;
  inst.QuenlorID = 9;
  ASSERT_FALSE(inst.Create(h()));
  Json n1 = Net(1, "a");
  // Paths that differ from the network's ID show that they are stored from the record and not
  // derived from the ID.
  n1["physical_paths"] = {3, 7};
  n1["subnet"] = {{"cidr", "10.0.1.0/24"}, {"enable_dhcp", true},
                  {"allocation_pools", {{{"ip_start", "10.0.1.10"}, {"ip_end", "10.0.1.20"}}}}};
  // The interfaces are listed under the controller's network ID as text, "1". Interface 11 belongs
  // to the stored instance 9, while interface 12 names instance 99, which is not stored.
  sim().SetState({{"networks", Json::array({n1, Net(2, "b")})},
                  {"network_vifs", {{"1", Json::array({{{"id", 11}, {"ip", "10.0.1.5"}, {"instance_id", 9}},
                                                       {{"id", 12}, {"instance_id", 99}}})}}}});
  auto x = ctx();
  UpdateNetworksForCluster(x, cl);
  auto [net, err] = db::GetNetworkByClusterIDAndQuenlorID(h(), cl.ID, 1);
  ASSERT_FALSE(err);
  auto served = SerializeNetwork(x, net);
  EXPECT_EQ(served["physical_paths"], OJson({3, 7}));
  EXPECT_EQ(served["subnet"]["cidr"], "10.0.1.0/24");
  EXPECT_EQ(served["subnet"]["enable_dhcp"], true);
  EXPECT_EQ(served["subnet"]["allocation_pools"][0]["ip_end"], "10.0.1.20");
  // A network without links serves null here, not an empty array.
  EXPECT_EQ(served["resource_group_ids"], nullptr);
  auto [vifs, verr] = db::GetNetworkVifsByNetworkID(h(), net.ID);
  ASSERT_EQ(vifs.size(), 2u);
  // Interface 12 still gets its row; only its instance stays null.
  for (const auto& v : vifs) EXPECT_EQ(v.InstanceID, v.QuenlorID == 11 ? std::optional<uint32_t>(inst.ID) : std::nullopt);

  // A record without "enable_dhcp" keeps the flag; a dropped path goes.
  n1["physical_paths"] = {7};
  n1["subnet"].erase("enable_dhcp");
  db::ResourceGroupNetwork link;
  // The link row is all the serializer needs: no group with ID 4 exists in this test.
  link.ResourceGroupID = 4;
  link.NetworkID = net.ID;
  ASSERT_FALSE(link.Create(h()));
  sim().SetState({{"networks", Json::array({n1})}});
  // Read before the pull, because the row is about to go and its ID is needed afterwards to look
  // for leftover paths and a leftover subnet.
  auto [two, terr] = db::GetNetworkByClusterIDAndQuenlorID(h(), cl.ID, 2);
  UpdateNetworksForCluster(x, cl);
  // net is the copy read before the second pull, yet the answer shows path 7 alone and the new
  // link. Paths, subnet and links are thus looked up by the network's ID on each call and not
  // taken from the object passed in.
  served = SerializeNetwork(x, net);
  EXPECT_EQ(served["physical_paths"], OJson({7}));
  EXPECT_EQ(served["subnet"]["enable_dhcp"], true);
  EXPECT_EQ(served["resource_group_ids"], OJson({4}));
  EXPECT_EQ(Count<db::Network>(h(), cl.ID), 1u);
  EXPECT_TRUE(db::GetNetworkPathMapsByNetworkID(h(), two.ID).value.empty());
  EXPECT_TRUE(db::GetSubnetByNetwork(h(), two.ID).err);
}

// Follows one group through three pulls: stored with its members, edited in place, then gone from
// the controller's list.
TEST_F(WithSim, GroupPullLinksMarksAndRemovesAVanishedGroupWithItsPairs) {
  auto cl = cluster("c1");
  auto x = ctx();
  db::Datastore ds;
  ds.ClusterID = cl.ID;
  ds.QuenlorID = "ds-1";
  ASSERT_FALSE(ds.Create(h()));
  db::Core core;
  core.ClusterID = cl.ID;
  core.QuenlorID = "core-1";
  ASSERT_FALSE(core.Create(h()));
  // Networks and devices are pulled before the group, because the group pull can only link or mark
  // rows that already exist.
  sim().SetState({{"networks", Json::array({Net(5, "n")})},
                  {"pcidevs", Json::array({{{"id", 1}, {"vm", ""}}, {{"id", 2}, {"vm", ""}}})},
                  {"pltdevs", Json::array({{{"id", 3}, {"vm", ""}}})}});
  UpdateNetworksForCluster(x, cl);
  UpdatePCIDevsForCluster(x, cl);
  UpdatePLTDevsForCluster(x, cl);
  // Cores, networks and datastores each name one stored object and one unknown: core-9, network 6
  // and ds-9. The unknown ones are passed over without failing the group, so each served list
  // below has one entry.
  Json g = {{"id", 1},
            {"name", "g"},
            {"cores", {"core-1", "core-9"}},
            {"network_ids", {5, 6}},
            {"datastores", {{{"datastore_id", "ds-1"}}, {{"datastore_id", "ds-9"}}}},
            {"pcidevs_ids", {1}},
            {"pltdevs_ids", {3}},
            {"fault_tolerance", {{"is_enabled", true}, {"automated_failover", true}}}};
  sim().SetState({{"resource_groups", Json::array({g})}});
  UpdateResourceGroupsForCluster(x, cl);
  auto [rg, err] = db::GetResourceGroupByClusterAndQuenlorID(h(), cl.ID, 1);
  ASSERT_FALSE(err);
  EXPECT_TRUE(rg.FaultToleranceAutomatedFailover);
  auto served = ResourceGroupCtrl(x).GetRGFromDB(false, rg);
  EXPECT_EQ(served["datastores"].size(), 1u);
  EXPECT_EQ(served["networks"].size(), 1u);
  EXPECT_EQ(served["cores"].size(), 1u);
  EXPECT_EQ(served["pcidevs"].size(), 1u);
  EXPECT_EQ(served["pltdevs"].size(), 1u);
  EXPECT_EQ(served["pcidevs_ids"], nullptr);

  // A record without "automated_failover" keeps the stored value; an edit keeps the row ID.
  g["fault_tolerance"].erase("automated_failover");
  g["name"] = "renamed";
  sim().SetState({{"resource_groups", Json::array({g})}});
  UpdateResourceGroupsForCluster(x, cl);
  auto [same, serr] = db::GetResourceGroupByClusterAndQuenlorID(h(), cl.ID, 1);
  EXPECT_EQ(same.ID, rg.ID);
  EXPECT_EQ(same.Name, "renamed");
  EXPECT_TRUE(same.FaultToleranceAutomatedFailover);

  // The group vanishes: its pairs and links go and its PCI devices are freed.
  db::Role role;
  // The role and its pair give the vanished group a permission row, which has to go together with
  // the group.
  role.Name = "ops";
  role.Status = "enabled";
  ASSERT_FALSE(role.Create(h()));
  db::Permissions perm;
  perm.RoleID = role.ID;
  perm.ResourceGroupID = rg.ID;
  ASSERT_FALSE(perm.Create(h()));
  // An empty array is a valid answer, so it counts as "no groups left" and not as a failed fetch.
  sim().SetState({{"resource_groups", Json::array()}});
  UpdateResourceGroupsForCluster(x, cl);
  EXPECT_TRUE(db::GetResourceGroup(h(), rg.ID).err);
  EXPECT_TRUE(db::GetPermissionsPerResourceGroup(h(), rg.ID).value.empty());
  EXPECT_TRUE(db::GetResourceGroupDatastoresByRGID(h(), rg.ID).value.empty());
  EXPECT_TRUE(db::GetResourceGroupNetworksByRGID(h(), rg.ID).value.empty());
  auto [dev, derr] = db::GetPCIDevByClusterIDAndQuenlorID(h(), cl.ID, 1);
  EXPECT_FALSE(dev.ResourceGroupID);
  // The role itself still exists and is enabled, so the refusal can only come from the removed
  // pair.
  EXPECT_FALSE(HasPermissionAtRG("ops", rg.ID));
}

// Checks that an attach in progress writes back no stale data. The attach reads the device, waits
// for the controller and then stores the result; two pulls change the same row during the wait.
TEST_F(WithSim, AnAttachHeldByTheControllerDoesNotUndoThePullsMeanwhile) {
  auto cl = cluster("c1");
  auto x = ctx();
  sim().SetState({{"resource_groups", Json::array({{{"id", 1}, {"name", "g"}, {"pltdevs_ids", {1}}}})},
                  {"pltdevs", Json::array({{{"id", 1}, {"vm", ""}}})}});
  // Devices come first: the group pull then marks the stored device as the group's. The device has
  // no instance to take a group from, so the group it holds below comes from that second pull.
  UpdatePLTDevsForCluster(x, cl);
  UpdateResourceGroupsForCluster(x, cl);
  auto [rg, rerr] = db::GetResourceGroupByClusterAndQuenlorID(h(), cl.ID, 1);
  ASSERT_FALSE(rerr);
  db::Instance inst;
  inst.ClusterID = cl.ID;
  inst.QuenlorID = 30;
  inst.ResourceGroupID = rg.ID;
  ASSERT_FALSE(inst.Create(h()));
  auto dev = db::GetPLTDevByClusterIDAndQuenlorID(h(), cl.ID, 1).value;
  ASSERT_EQ(dev.ResourceGroupID, rg.ID);

  // The controller holds the attach's answer; meanwhile the device leaves the group and the
  // pulls store that.
  sim().Fault({{"kind", "delay"}, {"delay", 1.5}, {"path", "api/instances/30/pltdevs"}});
  base::Result<OJson> attached;
  std::thread attach([&] {
    auto y = ctx();
    attached = PltDevCtrl(y).AttachPLTDevicesToInstance(inst.ID, {}, "admin", {std::vector<uint32_t>{dev.ID}});
  });
  // Waits up to 200 times 10 ms, 2 seconds, for the attach request to arrive. By then the attach
  // has passed its own checks. If the pulls ran earlier, the device would already be out of the
  // group and the attach would be refused.
  for (int i = 0; i < 200 && sim().Calls("api/instances/30/pltdevs").empty(); ++i) usleep(10000);
  sim().SetState({{"resource_groups", Json::array({{{"id", 1}, {"name", "g"}}})}});
  UpdatePLTDevsForCluster(x, cl);
  UpdateResourceGroupsForCluster(x, cl);
  // Shows that the pulls stored their change before the attach was over; otherwise the last check
  // would not test the overlap.
  EXPECT_FALSE(db::GetPLTDev(h(), dev.ID).value.ResourceGroupID);
  // The thread writes attached, so the result may be read only after the join.
  attach.join();
  ASSERT_FALSE(attached.err) << attached.err.Text();
  auto after = db::GetPLTDev(h(), dev.ID).value;
  // The attach may store the instance only. Saving the whole row as read before the call would
  // bring back the old group.
  EXPECT_EQ(after.VM, inst.ID);
  EXPECT_FALSE(after.ResourceGroupID);  // what the pulls stored stands
}

TEST_F(WithSim, GroupPullStopsAskingAControllerThatTimedOut) {
  // Under the one group lock, a hung controller costs one call's time-out, not one per group.
  auto cl = cluster("c1");
  auto x = ctx();
  // The time-out is a process-wide setting, so the old value is put back once the pull is done;
  // otherwise later tests would run with one second.
  auto saved = confs::Conf.QuenlorCallsTimeoutSecs;
  confs::Conf.QuenlorCallsTimeoutSecs = 1;
  sim().SetState({{"resource_groups", Json::array({{{"id", 1}, {"name", "a"}}, {{"id", 2}, {"name", "b"}}})}});
  UpdateResourceGroupsForCluster(x, cl);  // a session for the port
  sim().ForgetCalls();
  // The answer takes 3 seconds against a time-out of 1, so the call is sure to time out. The {id}
  // in the path makes the delay apply to both groups.
  sim().Fault({{"kind", "delay"}, {"delay", 3.0}, {"path", "api/resource_groups/{id}/pcidevs"}, {"times", 0}});
  UpdateResourceGroupsForCluster(x, cl);
  confs::Conf.QuenlorCallsTimeoutSecs = saved;
  // Group 1's PCI call was sent and timed out. Everything that would follow it, the group's
  // platform devices and both calls for group 2, is left out.
  EXPECT_FALSE(sim().Calls("api/resource_groups/1/pcidevs").empty());
  EXPECT_TRUE(sim().Calls("api/resource_groups/1/pltdevs").empty());
  EXPECT_TRUE(sim().Calls("api/resource_groups/2/pcidevs").empty());
  EXPECT_TRUE(sim().Calls("api/resource_groups/2/pltdevs").empty());
  // The groups themselves are still stored and kept.
  EXPECT_EQ(Count<db::ResourceGroup>(h(), cl.ID), 2u);
}

// ---- changes on the cluster ----

TEST_F(WithSim, CreationSendsControllerIDsAndStoresTheAnswer) {
  auto cl = cluster("c1");
  auto other = cluster("c2");
  auto x = ctx();
  db::Datastore ds;
  ds.ClusterID = cl.ID;
  ds.QuenlorID = "ds-1";
  ASSERT_FALSE(ds.Create(h()));
  db::Core foreign;
  foreign.ClusterID = other.ID;
  foreign.QuenlorID = "core-x";
  ASSERT_FALSE(foreign.Create(h()));

  ResourceGroupOpts opts;
  opts.Name = "g";
  // Callers give database IDs. The request body must carry the controller's IDs instead, so ds.ID
  // goes out as "ds-1".
  opts.Datastores = {ds.ID};
  auto [rec, err] = ResourceGroupCtrl(x).CreateResourceGroup(cl.ID, opts);
  ASSERT_FALSE(err) << err.Text();
  auto calls = sim().Calls("api/resource_groups", "POST");
  ASSERT_FALSE(calls.empty());
  auto body = Json::parse(calls.back()["body"].get<std::string>());
  EXPECT_EQ(body["datastores"], Json({"ds-1"}));
  // Members and limits that the caller left unset go out as null, not as an empty list or 0.
  EXPECT_EQ(body["network_ids"], nullptr);
  EXPECT_EQ(body["cpu_overcommit"], nullptr);
  EXPECT_NE(rec["id"], 0);
  EXPECT_EQ(rec["datastores"].size(), 1u);

  struct Case {
    const char* name;
    ResourceGroupOpts opts;
    int status;
    int64_t code;
  };
  ResourceGroupOpts missing = opts, crossCluster = opts, refused = opts;
  missing.Datastores = {9999};
  // Both IDs are unknown, so the error code tells which was looked up first: 10108132 is the
  // datastore's code.
  missing.Cores = {9999};  // datastores are translated first
  // The core exists but belongs to c2. It is refused with a code of its own and not sent under
  // this cluster.
  crossCluster.Cores = {foreign.ID};
  refused.Name = "";  // the simulator refuses an empty name
  for (const Case& c : {Case{"missing datastore", missing, 422, 10108132},
                        Case{"another cluster's core", crossCluster, 422, 10108133},
                        Case{"controller refusal", refused, 422, 2001 + 11000000}}) {
    sim().ForgetCalls();
    auto [r, e] = ResourceGroupCtrl(x).CreateResourceGroup(cl.ID, c.opts);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Status(), c.status) << c.name;
    auto ej = errors::ErrorJson::FromJson(errors::ErrorBody({e}));
    ASSERT_TRUE(ej) << c.name;
    EXPECT_EQ(ej->ErrorCode, c.code) << c.name;
    // The first two cases are refused while IDs are being translated, so nothing may reach the
    // controller. The third needs the call: the code expected for the controller's refusal is 2001
    // plus 11000000, 11002001.
    if (c.code != 2001 + 11000000) {
      EXPECT_TRUE(sim().Calls().empty()) << c.name;
    } else {
      EXPECT_EQ(ej->Errors.size(), 1u) << c.name;
    }
  }
  // Only the first creation left a row; none of the three refused ones did.
  EXPECT_EQ(Count<db::ResourceGroup>(h(), cl.ID), 1u);

  // Deletion only answers; the row stays until the next pull.
  uint32_t id = rec["id"];
  auto [d, derr] = ResourceGroupCtrl(x).DeleteResourceGroup(id);
  EXPECT_FALSE(derr);
  EXPECT_FALSE(db::GetResourceGroup(h(), id).err);
  UpdateResourceGroupsForCluster(x, cl);
  EXPECT_TRUE(db::GetResourceGroup(h(), id).err);
}

TEST_F(WithSim, MemberChangesRefuseAnotherClustersObjectsBeforeAnyCall) {
  auto cl = cluster("c1");
  auto other = cluster("c2");
  auto x = ctx();
  sim().SetState({{"resource_groups", Json::array({{{"id", 1}, {"name", "g"}}})}});
  UpdateResourceGroupsForCluster(x, cl);
  auto [rg, rerr] = db::GetResourceGroupByClusterAndQuenlorID(h(), cl.ID, 1);
  ASSERT_FALSE(rerr);
  db::Network mine, theirs;
  mine.ClusterID = cl.ID, mine.QuenlorID = 5;
  theirs.ClusterID = other.ID, theirs.QuenlorID = 6;
  ASSERT_FALSE(mine.Create(h()));
  ASSERT_FALSE(theirs.Create(h()));
  db::Core core;
  core.ClusterID = cl.ID;
  // The slash and the space test the encoding of IDs in URLs. An unencoded slash would split the
  // ID into two path segments and address something else.
  core.QuenlorID = "a/b c";
  ASSERT_FALSE(core.Create(h()));
  db::PltDev plt;
  plt.ClusterID = other.ID;
  plt.QuenlorID = 3;
  ASSERT_FALSE(plt.Create(h()));

  using M = ResourceGroupCtrl::Member;
  sim().ForgetCalls();
  // The network exists, but in the other cluster. The answer is 404, the same as for an object
  // that does not exist.
  auto [a, aerr] = ResourceGroupCtrl(x).ChangeMember(M::Network, true, rg.ID, theirs.ID);
  ASSERT_TRUE(aerr);
  EXPECT_EQ(aerr.Status(), 404);
  auto [p, perr] = PltDevCtrl(x).AddRGPLTDev(rg.ID, plt.ID);
  ASSERT_TRUE(perr);
  EXPECT_EQ(perr.Status(), 404);
  EXPECT_TRUE(sim().Calls().empty());

  auto [ok, okerr] = ResourceGroupCtrl(x).ChangeMember(M::Network, true, rg.ID, mine.ID);
  EXPECT_FALSE(okerr) << okerr.Text();
  auto [c, cerr] = ResourceGroupCtrl(x).ChangeMember(M::Core, true, rg.ID, core.ID);
  EXPECT_FALSE(cerr) << cerr.Text();
  auto calls = sim().Calls();
  // Exactly one request per accepted change, in the order they were made, each with the
  // controller's IDs in its path.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["path"], "api/resource_groups/1/networks/5");
  EXPECT_EQ(calls[1]["path"], "api/resource_groups/1/cores/a%2Fb%20c");
  // The link comes with the next pull, not with the answer.
  EXPECT_TRUE(db::GetResourceGroupNetworksByRGID(h(), rg.ID).value.empty());

  // A core the group does not hold is not found, without a call.
  sim().ForgetCalls();
  // The controller accepted this core a few lines up, but no pull has run since. Membership is
  // judged by the stored group, so the removal is still answered with 404.
  auto [r, rmerr] = ResourceGroupCtrl(x).ChangeMember(M::Core, false, rg.ID, core.ID);
  ASSERT_TRUE(rmerr);
  EXPECT_EQ(rmerr.Status(), 404);
  EXPECT_TRUE(sim().Calls().empty());
}

TEST_F(WithSim, AttachGivesOnlyDevicesOfTheInstancesGroupAndMarksThem) {
  auto cl = cluster("c1");
  auto other = cluster("c2");
  auto x = ctx();
  // Each group holds one device, so device 2 is in the right cluster but in the wrong group for
  // the instance below.
  sim().SetState({{"resource_groups", Json::array({{{"id", 1}, {"name", "g"}, {"pltdevs_ids", {1}}},
                                                   {{"id", 2}, {"name", "h"}, {"pltdevs_ids", {2}}}})},
                  {"pltdevs", Json::array({{{"id", 1}, {"vm", ""}}, {{"id", 2}, {"vm", ""}}})}});
  UpdatePLTDevsForCluster(x, cl);
  UpdateResourceGroupsForCluster(x, cl);
  auto [rg, rerr] = db::GetResourceGroupByClusterAndQuenlorID(h(), cl.ID, 1);
  ASSERT_FALSE(rerr);
  db::Instance inst;
  inst.ClusterID = cl.ID;
  inst.QuenlorID = 30;
  inst.ResourceGroupID = rg.ID;
  ASSERT_FALSE(inst.Create(h()));
  auto mine = db::GetPLTDevByClusterIDAndQuenlorID(h(), cl.ID, 1).value;
  auto otherGroups = db::GetPLTDevByClusterIDAndQuenlorID(h(), cl.ID, 2).value;
  db::PltDev foreign;
  foreign.ClusterID = other.ID;
  // This device shares its controller ID with device 1 and carries the instance's own group ID.
  // Only its cluster differs, so the group check alone would let it through.
  foreign.QuenlorID = 1;
  foreign.ResourceGroupID = rg.ID;
  ASSERT_FALSE(foreign.Create(h()));

  struct Case {
    const char* name;
    // The group named in the request path, or none when the route has no group.
    std::optional<uint32_t> rg;
    std::string role;
    std::vector<uint32_t> ids;
    int status;
    int64_t code;
  };
  for (const Case& c : {Case{"another group's device", {}, "admin", {otherGroups.ID}, 404, 10133135},
                        Case{"another cluster's device", {}, "admin", {foreign.ID}, 404, 10133135},
                        Case{"path group is not the instance's", rg.ID + 1, "admin", {mine.ID}, 404, 10133130},
                        Case{"role without a pair", {}, "nobody", {mine.ID}, 403, 10133132}}) {
    sim().ForgetCalls();
    auto [r, e] = PltDevCtrl(x).AttachPLTDevicesToInstance(inst.ID, c.rg, c.role, {c.ids});
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Status(), c.status) << c.name;
    EXPECT_EQ(errors::ErrorJson::FromJson(errors::ErrorBody({e}))->ErrorCode, c.code) << c.name;
    EXPECT_TRUE(sim().Calls().empty()) << c.name;
  }

  auto [served, err] = PltDevCtrl(x).AttachPLTDevicesToInstance(inst.ID, rg.ID, "admin", {std::vector<uint32_t>{mine.ID}});
  ASSERT_FALSE(err) << err.Text();
  auto call = sim().Calls("api/instances/30/pltdevs", "POST");
  ASSERT_FALSE(call.empty());
  // The body holds controller ID 1, translated from the database ID mine.ID.
  EXPECT_EQ(Json::parse(call.back()["body"].get<std::string>()), Json({{"ids", {1}}}));
  // The instance is stored with the answer, without waiting for a pull as the group's members do.
  EXPECT_EQ(db::GetPLTDev(h(), mine.ID).value.VM, inst.ID);
  EXPECT_EQ(served["plt_devs"].size(), 1u);

  auto [back, derr] = PltDevCtrl(x).DetachPLTDevicesFromInstance(inst.ID, {}, "admin", {std::vector<uint32_t>{mine.ID}});
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_FALSE(db::GetPLTDev(h(), mine.ID).value.VM);
  EXPECT_TRUE(back["plt_devs"].empty());
}

TEST_F(WithSim, DHCPSubnetAddAndDeleteKeepTheMirrorInStep) {
  auto cl = cluster("c1");
  auto x = ctx();
  auto [s, err] = DHCPSubnetCtrl(x).AddClusterDhcpSubnet(cl.ID, {"10.9.0.0/24"});
  ASSERT_FALSE(err) << err.Text();
  // The add stores its row from the controller's answer, so the ID is there at once.
  EXPECT_NE(s.ID, 0u);
  EXPECT_EQ(s.CIDR, "10.9.0.0/24");
  // A pull after the add finds the same row.
  UpdateDHCPSubnetsForCluster(x, cl);
  auto [list, lerr] = DHCPSubnetCtrl(x).GetClusterDHCPSubnets(cl.ID);
  ASSERT_EQ(list.size(), 1u);
  // The pull must recognise the row the add stored. Had it failed to match, the subnet would be
  // listed twice or under a new ID.
  EXPECT_EQ(list[0].ID, s.ID);

  auto [bad, berr] = DHCPSubnetCtrl(x).AddClusterDhcpSubnet(cl.ID, {""});
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Status(), 422);
  EXPECT_EQ(errors::ErrorJson::FromJson(errors::ErrorBody({berr}))->Errors.size(), 1u);

  // An undecodable 2xx answer stores nothing.
  sim().Fault({{"kind", "not_json"}, {"path", "api/dhcp_subnets"}, {"method", "POST"}, {"apply", false}});
  auto [u, uerr] = DHCPSubnetCtrl(x).AddClusterDhcpSubnet(cl.ID, {"10.8.0.0/24"});
  ASSERT_TRUE(uerr);
  EXPECT_EQ(uerr.Text(), "Failed to unmarshal Quenlor DHCP Subnet response.");

  auto [d, derr] = DHCPSubnetCtrl(x).DeleteClusterDHCPSubnet(cl.ID, s.ID);
  EXPECT_FALSE(derr) << derr.Text();
  // An empty list also confirms that neither the refused nor the undecodable add left a row
  // behind.
  EXPECT_TRUE(DHCPSubnetCtrl(x).GetClusterDHCPSubnets(cl.ID).value.empty());
  auto [g, gerr] = DHCPSubnetCtrl(x).DeleteClusterDHCPSubnet(cl.ID, s.ID);
  EXPECT_EQ(gerr.Status(), 404);
}

TEST_F(WithSim, NetworkCreationWorksOutPathsAndEditSendsTheRequestAsItIs) {
  auto cl = cluster("c1");
  auto x = ctx();
  // Of the five stored networks only 3 and 7 count for the paths: 9 is a VLAN, "x" is not a number
  // and 11 is private.
  for (auto [vnet, vlan, priv] : {std::tuple{"3", false, false}, {"7", false, false}, {"9", true, false},
                                   {"x", false, false}, {"11", false, true}}) {
    db::Network n;
    n.ClusterID = cl.ID;
    n.State = "enabled";
    n.VirtualNetID = vnet;
    n.IsVLAN = vlan;
    n.IsPrivate = priv;
    ASSERT_FALSE(n.Create(h()));
  }
  NetworkOpts opts;
  opts.Name = "n";
  opts.NATForwarding = true;
  // The creation overrides this version and the path 42 below: the request goes out with version 4
  // and the paths worked out from the stored networks, [3, 7].
  opts.IPVersion = 6;
  opts.PhysicalPaths = std::vector<int64_t>{42};
  auto [net, err] = NetworkCtrl(x).AddClusterNetwork(cl.ID, opts);
  ASSERT_FALSE(err) << err.Text();
  auto body = Json::parse(sim().Calls("api/networks", "POST").back()["body"].get<std::string>());
  EXPECT_EQ(body["physical_paths"], Json({3, 7}));
  EXPECT_EQ(body["ip_version"], 4);
  EXPECT_EQ(body["is_routable"], true);
  EXPECT_EQ(body["ip_root_namespace"], nullptr);
  EXPECT_EQ(net["physical_paths"], OJson({3, 7}));

  uint32_t id = net["id"];
  NetworkOpts edit;
  edit.Name = "renamed";
  edit.NATForwarding = true;
  auto [changed, eerr] = NetworkCtrl(x).EditClusterNetwork(cl.ID, id, edit);
  ASSERT_FALSE(eerr) << eerr.Text();
  auto ebody = Json::parse(sim().Calls("", "PUT").back()["body"].get<std::string>());
  // The edit fills in nothing. The fields not set in edit go out with their defaults, false and 0,
  // where the creation sent true and 4.
  EXPECT_EQ(ebody["is_routable"], false);
  EXPECT_EQ(ebody["ip_version"], 0);
  EXPECT_EQ(changed["name"], "renamed");
  EXPECT_EQ(changed["id"], id);

  // A 2xx address answer that is not the record is an error, not two nulls.
  sim().Fault({{"kind", "error"}, {"status", 200}, {"body", Json::array()}, {"path", "api/networks/{id}/ips"}});
  auto [ips, ierr] = NetworkCtrl(x).GetClusterNetworkIPs(cl.ID, id);
  EXPECT_TRUE(ierr);

  auto [gone, derr] = NetworkCtrl(x).DeleteClusterNetwork(cl.ID, id);
  EXPECT_FALSE(derr) << derr.Text();
  // Here the row goes with the deletion itself; no pull is needed before the network is no longer
  // found.
  EXPECT_EQ(NetworkCtrl(x).GetClusterNetwork(cl.ID, id).err.Status(), 404);

  // An AWS cluster takes the reserved port whatever the stored networks are.
  db::Cluster aws = cluster("aws");
  aws.Host = "aws";
  ASSERT_FALSE(aws.Update(h()));
  EXPECT_EQ(NetworkCtrl(x).PhysicalPathsFor(aws), std::vector<int64_t>{1});
}

// The typed group that runs work in is the group the routes serve: the same members with the
// same values, and the same refusals.
TEST_F(WithSim, TheTypedGroupHoldsWhatTheServedGroupServesAndRefusesAlike) {
  // The same group is read twice, once as the JSON that routes serve and once as a typed record,
  // and the two are compared member by member. A field added to only one of them should make this
  // test fail.
  auto cl = cluster("c1");
  auto x = ctx();
  db::ResourceGroup g;
  g.Name = "g", g.ClusterID = cl.ID, g.QuenlorID = 7, g.OvercommitCore = 3;
  ASSERT_FALSE(g.Create(h()));
  for (const char* name : {"fast", "slow"}) {
    db::Datastore ds;
    ds.ClusterID = cl.ID, ds.QuenlorID = std::string("q-") + name, ds.Name = name, ds.TotalMB = 2048;
    ASSERT_FALSE(ds.Create(h()));
    db::ResourceGroupDatastore link;
    link.DatastoreID = ds.ID, link.ResourceGroupID = g.ID;
    ASSERT_FALSE(link.Create(h()));
  }
  // One network with a subnet and its pools, one without a subnet.
  for (const char* name : {"app", "bare"}) {
    db::Network n;
    n.ClusterID = cl.ID, n.Name = name, n.NATForwarding = true;
    ASSERT_FALSE(n.Create(h()));
    db::ResourceGroupNetwork link;
    link.ResourceGroupID = g.ID, link.NetworkID = n.ID;
    ASSERT_FALSE(link.Create(h()));
    // Leaves "bare" without a subnet row, so both forms also have to agree on what a missing
    // subnet looks like.
    if (std::string(name) != "app") continue;
    db::Subnet sub;
    sub.NetworkID = n.ID, sub.GatewayIP = "10.0.0.1", sub.DHCPType = "static";
    // The row keeps the pools as JSON text, which the typed record has to parse into a list.
    sub.AllocationPools = R"([{"ip_start":"10.0.0.10","ip_end":"10.0.0.20"}])";
    ASSERT_FALSE(sub.Create(h()));
  }
  db::Flavor f;
  f.ClusterID = cl.ID, f.Name = "small", f.VCPUs = 2, f.MemoryMB = 1024, f.RootDiskInGB = 10;
  ASSERT_FALSE(f.Create(h()));
  db::PciDev pci;
  // The device is taken by an instance, and it must still be listed in both forms.
  pci.ResourceGroupID = g.ID, pci.ClusterID = cl.ID, pci.Vendor = "nv", pci.PCIModel = "a100", pci.VM = 5;
  ASSERT_FALSE(pci.Create(h()));
  db::PltDev plt;
  plt.ResourceGroupID = g.ID, plt.ClusterID = cl.ID, plt.ModelName = "m";
  ASSERT_FALSE(plt.Create(h()));

  auto [served, serr] = ResourceGroupCtrl(x).GetResourceGroup(g.ID, "admin");
  ASSERT_FALSE(serr) << serr.Text();
  auto [rec, rerr] = ResourceGroupCtrl(x).GetResourceGroupRecord(g.ID, "admin");
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(rec.ID, served["id"]);
  EXPECT_EQ(rec.Name, served["name"]);
  EXPECT_EQ(rec.QuenlorID, served["quenlor_id"]);
  EXPECT_EQ(rec.CPUOvercommit, served["cpu_overcommit"]);
  // Writes a typed list out as JSON text. The comparison with dump() is therefore exact and covers
  // key order and formatting as well as values.
  auto listed = [](const auto& list) {
    std::string out;
    json::AppendList(out, list);
    return out;
  };
  // The sizes are checked before the texts, because two empty lists would also be equal.
  ASSERT_EQ(rec.Datastores.size(), 2u);
  EXPECT_EQ(listed(rec.Datastores), served["datastores"].dump());
  ASSERT_EQ(rec.Flavors.size(), 1u);
  EXPECT_EQ(listed(rec.Flavors), served["flavors"].dump());
  ASSERT_EQ(rec.PCIDevs.size(), 1u);
  EXPECT_EQ(listed(rec.PCIDevs), served["pcidevs"].dump());
  ASSERT_EQ(rec.PLTDevs.size(), 1u);
  EXPECT_EQ(listed(rec.PLTDevs), served["pltdevs"].dump());
  ASSERT_EQ(rec.Networks.size(), 2u);
  // Networks are matched by position, so both forms have to return them in the same order.
  for (size_t i = 0; i < rec.Networks.size(); ++i) {
    const auto& n = rec.Networks[i];
    const auto& want = served["networks"][i];
    SCOPED_TRACE(n.Name);
    EXPECT_EQ(n.ID, want["id"]);
    EXPECT_EQ(n.Name, want["name"]);
    EXPECT_EQ(n.NATForwarding, want["nat_forwarding"]);
    EXPECT_EQ(n.Subnet.GatewayIP, want["subnet"]["gateway_ip"]);
    EXPECT_EQ(n.Subnet.DHCPType, want["subnet"]["dhcp_type"]);
    auto pools = nlohmann::ordered_json::array();
    for (const auto& p : n.Subnet.AllocationPools) pools.push_back({{"ip_start", p.IPStart}, {"ip_end", p.IPEnd}});
    // Where the served subnet has no pools key, an empty array stands in for it, to match the
    // empty typed list.
    EXPECT_EQ(pools, want["subnet"].value("allocation_pools", nlohmann::ordered_json::array()));
  }
  // Makes sure that the comparison above saw at least one real pool and not just empty lists on
  // both sides.
  EXPECT_EQ(rec.Networks[0].Subnet.AllocationPools.size(), 1u);

  auto off = cluster("c-off", "disabled");
  db::ResourceGroup offGroup;
  offGroup.Name = "o", offGroup.ClusterID = off.ID;
  ASSERT_FALSE(offGroup.Create(h()));
  db::ResourceGroup orphan;
  // No cluster has this ID, so the group exists while its cluster does not.
  orphan.Name = "x", orphan.ClusterID = 9999;
  ASSERT_FALSE(orphan.Create(h()));
  struct Case {
    const char* what;
    uint32_t rgID;
    const char* role;
    int status;
    int64_t code;
  } cases[] = {
      {"no such group", 99999, "admin", 404, 10100122},
      {"a role without the group", g.ID, "viewer", 403, 10100002},
      {"its cluster is gone", orphan.ID, "admin", 500, 10108105},
      {"its cluster is not connected", offGroup.ID, "admin", 500, 10108106},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto servedErr = ResourceGroupCtrl(x).GetResourceGroup(c.rgID, c.role).err;
    auto typedErr = ResourceGroupCtrl(x).GetResourceGroupRecord(c.rgID, c.role).err;
    // Both reads have to give the same status and code, and below also the same text, so a caller
    // sees one behaviour whichever form it uses.
    for (const auto* e : {&servedErr, &typedErr}) {
      ASSERT_TRUE(*e);
      EXPECT_EQ(e->Status(), c.status);
      ASSERT_TRUE(errors::AsJson(*e));
      EXPECT_EQ(errors::AsJson(*e)->ErrorCode, c.code);
    }
    EXPECT_EQ(servedErr.Text(), typedErr.Text());
  }
}

}  // namespace
}  // namespace models
