/*
 * Tests how a recipe template is matched against a group's networks, devices, disks and nodes, and
 * how its VMs are then made. The first tests call the matching, parsing and naming functions
 * directly on hand-built values. The later ones need a database and a simulated controller:
 * RecipeInfraSimTest stores a cluster with a node, a group and a datastore and asks
 * verifyConfiguration for a placement, and RecipeProvisioningTest adds a recipe row and images and
 * lets createConfiguration make the VMs. Rows, images and settings pile up within a test, so the
 * order of its steps matters.
 */
#include "models/recipes/recipe_infrastructure.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "app/test_clock.hpp"
#include "db/clusters/core.hpp"
#include "db/clusters/node.hpp"
#include "db/instances/instance.hpp"
#include "db/recipes/recipe.hpp"
#include "db/recipes/recipe_installed_template.hpp"
#include "db/recipes/recipe_vm.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/resource_groups/resource_group_datastore.hpp"
#include "db/resource_groups/resource_group_network.hpp"
#include "db/resource_groups/subnet.hpp"
#include "db/storage/datastore.hpp"
#include "db/storage/disk.hpp"
#include "db/storage/image.hpp"
#include "errors/errors.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"

namespace models {
namespace {

using OJson = nlohmann::ordered_json;

// ---- the tests of networks and devices ----

OJson Net(const std::string& name, const std::string& gw, bool nat, const std::string& dhcp, OJson pools) {
  // Builds the JSON of a cluster network with one subnet. A null pools argument gives a subnet
  // without an address range.
  return OJson{{"name", name},
               {"nat_forwarding", nat},
               {"subnet", {{"gateway_ip", gw}, {"dhcp_type", dhcp}, {"allocation_pools", std::move(pools)}}}};
}

// A virtual network is judged by gateway, forwarding, pool and DHCP, not by name: "other" suits
// the template's "app". A physical one is judged by name without regard to case, and on an "aws"
// host "Physical NIC 1" is refused even when the names agree.
TEST(RecipeNetworkTest, OneTemplateNetworkAgainstOneClusterNetwork) {
  // The single range equals the StartIP and EndIP of the wanted network, so a row fails only
  // through the one value it changes.
  const OJson pool = OJson::array({{{"ip_start", "10.0.0.10"}, {"ip_end", "10.0.0.20"}}});
  TemplateNetwork want{.Name = "app", .StartIP = "10.0.0.10", .EndIP = "10.0.0.20", .NATForwarding = true,
                       .Gateway = "10.0.0.1", .HasDHCPServer = true};
  TemplateNetwork phys{.Name = "Physical NIC 1", .IsPhysical = true};
  TemplateNetwork phys2{.Name = "physical nic 2", .IsPhysical = true};
  // DHCP counts in one direction only. A template that wants it refuses a "static" subnet, while a
  // template without it accepts a subnet that has it.
  TemplateNetwork noDHCP = want;
  noDHCP.HasDHCPServer = false;
  struct Case {
    const char* what;
    std::string host;
    OJson net;
    TemplateNetwork want;
    bool ok;
  } cases[] = {
      {"all equal", "orvella", Net("other", "10.0.0.1", true, "internal", pool), want, true},
      {"other gateway", "orvella", Net("app", "10.0.0.2", true, "internal", pool), want, false},
      {"other NAT", "orvella", Net("app", "10.0.0.1", false, "internal", pool), want, false},
      {"other pool", "orvella",
       Net("app", "10.0.0.1", true, "internal", OJson::array({{{"ip_start", "10.0.0.10"}, {"ip_end", "10.0.0.21"}}})),
       want, false},
      {"no pool", "orvella", Net("app", "10.0.0.1", true, "internal", nullptr), want, false},
      {"static subnet, template DHCP", "orvella", Net("app", "10.0.0.1", true, "static", pool), want, false},
      {"DHCP subnet, template without", "orvella", Net("app", "10.0.0.1", true, "internal", pool), noDHCP, true},
      {"physical by name, any case", "orvella", Net("physical nic 1", "", false, "", nullptr), phys, true},
      {"physical, other name", "orvella", Net("physical nic 3", "", false, "", nullptr), phys, false},
      {"reserved port on AWS", "aws", Net("physical nic 1", "", false, "", nullptr), phys, false},
      {"other port on AWS", "aws", Net("PHYSICAL NIC 2", "", false, "", nullptr), phys2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isCompatibleRecipeNetwork(c.host, c.net, c.want), c.ok) << c.what;
}

// Entries are served in order, and each takes a free device that no earlier entry took. In mixed,
// device 1 is attached to VM 7; onN1 therefore passes over 1 and 2 and takes 3, and the entry
// without fields gets 2, which gives {3, 2}.
TEST(RecipeDeviceTest, EveryEntryTakesAFreeDeviceOfItsOwn) {
  // A device given a vm counts as attached and may not be handed out.
  auto dev = [](uint32_t id, const std::string& vendor, const std::string& node, std::optional<uint32_t> vm = {}) {
    PCIDev d;
    d.ID = id, d.Vendor = vendor, d.PCIModel = "a100", d.Type = "gpu", d.Node = node, d.VM = vm;
    return d;
  };
  std::vector<PCIDev> one = {dev(1, "nv", "n1")};
  std::vector<PCIDev> mixed = {dev(1, "nv", "n1", 7), dev(2, "nv", "n2"), dev(3, "amd", "n1")};
  // A field left empty sets no condition, so a template entry narrows the choice only by what it
  // fills in.
  TemplatePCIDev anyNV{.Vendor = "nv"}, onN1{.Node = "n1"}, any{};
  struct Case {
    const char* what;
    std::vector<PCIDev> devs;
    std::vector<TemplatePCIDev> want;
    bool ok;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"nothing asked, nothing there", {}, {}, true, {}},
      {"two entries, one device", one, {anyNV, anyNV}, false, {}},
      {"attached device skipped", mixed, {anyNV}, true, {2}},
      {"empty fields match any, in entry order", mixed, {onN1, any}, true, {3, 2}},
      {"only the attached one matches", mixed, {TemplatePCIDev{.Vendor = "nv", .Node = "n1"}}, false, {}},
  };
  for (const auto& c : cases) {
    // A failed match must return no IDs at all: with one device and two entries the first entry
    // could be served, yet ids is expected empty.
    auto got = isValidRecipePCIDev(c.devs, c.want);
    EXPECT_EQ(got.ok, c.ok) << c.what;
    EXPECT_EQ(got.ids, c.ids) << c.what;
  }
}

// ---- disks of the recipe's datastores ----

TEST(RecipeDiskTableTest, EachWantedEntryTakesALargerEntryOfItsOwn) {
  // Makes a candidate table from plain numbers, with the flag of each entry off at the start.
  auto table = [](std::vector<int64_t> n) {
    std::vector<DiskTableEntry> t;
    for (auto v : n) t.push_back({v, false});
    return t;
  };
  // Equal is enough: 2 is too small, then 3 and 4 serve one wanted 3 each. In the next check only
  // one of 1 and 3 reaches 3, so the second wanted entry has nothing left.
  EXPECT_TRUE(isCompatibleDiskTable({3, 3}, table({2, 3, 4})));
  EXPECT_FALSE(isCompatibleDiskTable({3, 3}, table({1, 3})));
  EXPECT_TRUE(isCompatibleDiskTable({}, table({})));
  // A test that fails leaves the candidate's table as it was for the next template datastore.
  auto t = table({3});
  // The same t goes into both calls on purpose. The first can serve only one of its two entries;
  // had it left that entry marked, the second call would find nothing.
  EXPECT_FALSE(isCompatibleDiskTable({3, 3}, t));
  EXPECT_TRUE(isCompatibleDiskTable({3}, t));
}

// Each number in NumberDisksPerNode asks for that many disks on one node, and the disks chosen for
// a datastore must together hold its need. The result has one list of disk IDs for each datastore,
// in the order given.
TEST(RecipeDiskWindowTest, DisksChosenPerNodeInWindows) {
  auto node = [](const std::string& n, std::vector<std::pair<uint32_t, int64_t>> disks) {
    Availabledisk a{.Node = n, .Storage = {}};
    for (auto [id, mb] : disks) a.Storage.push_back({id, mb});
    return a;
  };
  // With a need of 50 and disks of 100, 10 and 60, the 10 is too small and 60 is the smallest that
  // suffices, so disk 3 is chosen over disk 1. Two disks of 30 hold 60 together. For entries {1,
  // 1}, two replicas force one disk from each node ({1, 3}), while one replica lets n1 give both
  // ({1, 2}). A datastore without entries fails even when its need is 0.
  struct Case {
    const char* what;
    std::vector<TemplateDatastore> ds;
    std::vector<Availabledisk> free;
    std::vector<int64_t> need;
    std::vector<std::vector<uint32_t>> disks;  // per datastore; empty: the call fails
  } cases[] = {
      {"two small disks hold the need together",
       {{.Name = "a", .NumberDisksPerNode = {2}, .NumberReplicas = 1}},
       {node("n1", {{1, 30}, {2, 30}})},
       {50},
       {{1, 2}}},
      {"the smallest window that holds the need",
       {{.Name = "a", .NumberDisksPerNode = {1}, .NumberReplicas = 1}},
       {node("n1", {{1, 100}, {2, 10}, {3, 60}})},
       {50},
       {{3}}},
      {"two replicas: entries on different nodes",
       {{.Name = "a", .NumberDisksPerNode = {1, 1}, .NumberReplicas = 2}},
       {node("n1", {{1, 100}, {2, 100}}), node("n2", {{3, 100}, {4, 100}, {5, 100}})},
       {50},
       {{1, 3}}},
      {"one replica: one node may serve both entries",
       {{.Name = "a", .NumberDisksPerNode = {1, 1}, .NumberReplicas = 1}},
       {node("n1", {{1, 100}, {2, 100}}), node("n2", {{3, 100}, {4, 100}, {5, 100}})},
       {50},
       {{1, 2}}},
      {"taken disks are gone for the next datastore",
       {{.Name = "a", .NumberDisksPerNode = {1}, .NumberReplicas = 1},
        {.Name = "b", .NumberDisksPerNode = {1}, .NumberReplicas = 1}},
       {node("n1", {{1, 100}})},
       {50, 50},
       {}},
      {"an entry no node serves fails the datastore",
       {{.Name = "a", .NumberDisksPerNode = {1, 3, 1}, .NumberReplicas = 2}},
       {node("n1", {{1, 100}}), node("n2", {{2, 100}})},
       {50},
       {}},
      {"no entries", {{.Name = "a", .NumberDisksPerNode = {}, .NumberReplicas = 1}}, {node("n1", {{1, 100}})}, {0}, {}},
  };
  // The cases are not const because FindDisksForDS takes pointers to modifiable datastores; the
  // pointers refer into c.ds, which outlives the call.
  for (auto& c : cases) {
    std::vector<TemplateDatastore*> ptrs;
    for (auto& d : c.ds) ptrs.push_back(&d);
    auto got = FindDisksForDS(ptrs, c.free, c.need);
    // One datastore that cannot be served fails the whole call, even if an earlier one got its
    // disks, as when two datastores compete for a single disk.
    if (c.disks.empty()) {
      ASSERT_TRUE(got.err) << c.what;
      const auto* j = errors::AsJson(got.err);
      ASSERT_TRUE(j) << c.what;
      EXPECT_EQ(j->ErrorCode, 10113117) << c.what;
      EXPECT_NE(j->Message.find("Insufficient disk space is available to create "), std::string::npos);
      continue;
    }
    ASSERT_FALSE(got.err) << c.what << ": " << got.err.Text();
    ASSERT_EQ(got.value.size(), c.disks.size()) << c.what;
    for (size_t i = 0; i < c.disks.size(); ++i) {
      EXPECT_EQ(got.value[i].Disks, c.disks[i]) << c.what;
      EXPECT_EQ(got.value[i].Name, c.ds[i].Name);
      // IsThin stays without a value, which is different from being set to false.
      EXPECT_FALSE(got.value[i].IsThin.has_value());
    }
  }
}

// ---- resources file, VM split, flavor stamp ----

TEST(RecipeResourcesTest, TheFileAsTypedRecords) {
  // The key extra_disk_2_datastrore is the spelling the parser must read into ExtraDisk2Datastore.
  auto j = OJson::parse(R"({"infrastructure": {"cluster_type": "aws", "execution_provider_id": 4,
      "nodes": [{"min_cores": 2, "min_memory": 8}],
      "datastores": [{"name": "d", "number_disks_per_node": [2, 1], "number_replicas": 2}],
      "resource_group": {"name": "rg", "cpu_overcommit_cores": 3, "fault_tolerance": {"is_enabled": true}}},
    "configuration": {"recipe_type": "ansible", "instances": [{"instance_name": "db 1",
      "extra_disk_2_datastrore": "d", "ansible_host_vars": {"port": "5432"}, "memory": 2048}]}})");
  auto [r, err] = ParseRecipeResources(j);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Infrastructure.ExecutionProviderID, 4u);
  EXPECT_EQ(r.Infrastructure.Datastores[0].NumberDisksPerNode, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(r.Infrastructure.ResourceGroup.CPUOvercommitCores, 3);
  EXPECT_TRUE(r.Infrastructure.ResourceGroup.FaultTolerance.IsEnabled);
  ASSERT_EQ(r.Configuration.Instances.size(), 1u);
  EXPECT_EQ(r.Configuration.Instances[0].ExtraDisk2Datastore, "d");
  EXPECT_EQ(r.Configuration.Instances[0].AnsibleHostVars.at("port"), "5432");
  EXPECT_EQ(r.Configuration.Instances[0].Memory, 2048);

  // Only the type of the port changes, from text to number. The host variables are a map of
  // strings, and the parser must report an error rather than turn 5432 into "5432".
  j["configuration"]["instances"][0]["ansible_host_vars"]["port"] = 5432;
  EXPECT_TRUE(ParseRecipeResources(j).err);
  // A string where a list of nodes belongs is an error too, not an empty list.
  EXPECT_TRUE(ParseRecipeResources(OJson::parse(R"({"infrastructure": {"nodes": "x"}})")).err);
}

// A VM lands in exactly one of the three lists, and PCI devices win: "both" also has a PLT device
// but appears under pci only. An entry with no fields filled in is enough to count as having a
// device.
TEST(RecipePlacementOrderTest, VMsWithDevicesFirst) {
  RecipeInstances both{.InstanceName = "both", .PCIDevs = {{}}, .PLTDevs = {{}}};
  RecipeInstances plt{.InstanceName = "plt", .PLTDevs = {{}}};
  RecipeInstances plain{.InstanceName = "plain"};
  // The VMs go in with the plain one first, the reverse of the order of the lists.
  auto s = findGPUInstances({plain, plt, both});
  ASSERT_EQ(s.pci.size(), 1u);
  EXPECT_EQ(s.pci[0].InstanceName, "both");
  ASSERT_EQ(s.plt.size(), 1u);
  EXPECT_EQ(s.plt[0].InstanceName, "plt");
  ASSERT_EQ(s.rest.size(), 1u);
}

TEST(RecipeFlavorNameTest, StampOnTheDayClockWithThreeDigitMilliseconds) {
  // Builds a moment from local calendar fields, since mktime reads them as local time. The
  // expected text therefore holds in any time zone where these hours exist.
  auto at = [](int hour, int ms) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
    tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 3, tm.tm_hour = hour, tm.tm_min = 5, tm.tm_sec = 9;
    // A negative value lets mktime find out whether daylight saving applies.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
  };
  // The parts are 2024 03 03, 14 05 09 and 042. Hours run to 23, so 14 and 2 o'clock give
  // different stamps, and milliseconds are padded to three digits, so 42 becomes 042 and cannot be
  // mistaken for 420.
  EXPECT_EQ(FlavorTimeStamp(at(14, 42)), "20240303140509042");
  EXPECT_EQ(FlavorTimeStamp(at(2, 42)), "20240303020509042");
  EXPECT_EQ(FlavorTimeStamp(at(2, 420)), "20240303020509420");
}

// ---- placement and provisioning against the database and a simulated controller ----

class RecipeInfraSimTest : public peer::testing::ClusterSimTest {
 protected:
  // The base class comes first, because StoredCluster, h() and sim() belong to it. Rows are then
  // created in the order in which they need each other's IDs.
  void SetUp() override {
    ClusterSimTest::SetUp();
    // confs::Conf is global. Tests may change it, and TearDown puts this copy back for the next
    // test.
    saved = confs::Conf;
    // Waits are recorded in whole seconds instead of slept through, so a test can check how long
    // the code would have waited.
    clock.pause = [this](std::chrono::milliseconds d) {
      paused.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    cl = StoredCluster("enabled");
    db::Node n;
    n.ClusterID = cl.ID, n.QuenlorID = "node-1", n.DKGroupID = "zkg-1", n.TotalCores = 8;
    n.TotalMemory = 64000, n.AvailableMemory = 64000;
    ASSERT_FALSE(n.Create(h()));
    node = n;
    db::ResourceGroup g;
    // QuenlorID 5 is the controller's number for the group; the cores below carry it as
    // resource_group_id, not the database ID.
    g.Name = "grp", g.ClusterID = cl.ID, g.QuenlorID = 5, g.OvercommitCore = 2, g.RealCores = 8;
    ASSERT_FALSE(g.Create(h()));
    rg = g;
    // The group's 8 cores, all on node-1.
    json cores = json::array();
    // A core's ID joins the zkgroup, the node and the number, from zkg-1_node-1_0 to
    // zkg-1_node-1_7.
    for (int i = 0; i < 8; ++i) {
      cores.push_back({{"id", "zkg-1_node-1_" + std::to_string(i)}, {"number", i}, {"node_id", "node-1"},
                       {"zkgroup_id", "zkg-1"}, {"resource_group_id", 5}});
    }
    sim().SetState({{"cores", cores}, {"image_download_delay", 0}});
    db::Datastore ds;
    // 100 * 1024 MB is the limit that PlacementStorageAndGroupChecks exceeds by asking for 101.
    ds.ClusterID = cl.ID, ds.QuenlorID = "ds-q1", ds.Name = "fast", ds.Replicas = 1, ds.AvailableMB = 100 * 1024;
    ASSERT_FALSE(ds.Create(h()));
    db::Disk disk;
    // The shared "zkg-1" ties the datastore's disk to the node.
    disk.ClusterID = cl.ID, disk.QuenlorID = "disk-1", disk.DatastoreID = ds.ID, disk.ZKGroupID = "zkg-1";
    ASSERT_FALSE(disk.Create(h()));
    db::ResourceGroupDatastore link;
    link.ResourceGroupID = rg.ID, link.DatastoreID = ds.ID;
    ASSERT_FALSE(link.Create(h()));
    // served describes the same cluster in the form the functions under test take. It is filled by
    // hand, so a change to the node's ID, group or memory above must be repeated here.
    served.ID = cl.ID, served.Port = cl.Port, served.Status = "enabled", served.Host = cl.Host;
    served.Nodes = OJson::array({{{"id", node.ID}, {"zkgroup_id", "zkg-1"}, {"avail_memory", 64000}}});
  }
  void TearDown() override {
    confs::Conf = saved;
    ClusterSimTest::TearDown();
  }

  // Stores a VM of this group on the node, so that it uses up cores and memory there. The counter
  // keeps names and controller IDs apart: old1 with 901, then old2 with 902.
  void ExistingVM(int64_t vcpus, int64_t memory) {
    db::Instance i;
    i.Name = "old" + std::to_string(++vmCount), i.ClusterID = cl.ID, i.ResourceGroupID = rg.ID,
    i.QuenlorID = 900 + vmCount, i.NodeID = node.ID, i.VCPUs = vcpus, i.MemoryMB = memory;
    ASSERT_FALSE(i.Create(h()));
  }
  // Stores a device attached to no VM and returns its database ID, which differs from the
  // quenlorID the controller knows.
  uint32_t PciDev(uint32_t clusterID, const std::string& node, uint32_t quenlorID) {
    db::PciDev d;
    d.ClusterID = clusterID, d.QuenlorID = quenlorID, d.Vendor = "nv", d.PCIModel = "a100", d.Type = "gpu";
    d.Node = node;
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_FALSE(d.Create(h()));
    return d.ID;
  }
  // The root disk is placed on "fast", the datastore SetUp links to the group.
  static RecipeInstances VM(const std::string& name, int64_t cores, int64_t memory) {
    RecipeInstances vm;
    vm.InstanceName = name, vm.Cores = cores, vm.Memory = memory, vm.RootDiskSize = 10,
    vm.RootDiskDatastore = "fast";
    return vm;
  }
  static RecipeResources Template(std::vector<RecipeInstances> vms) {
    RecipeResources r;
    r.Infrastructure.Datastores = {{.Name = "fast", .NumberDisksPerNode = {1}, .NumberReplicas = 1}};
    r.Configuration.RecipeType = "ansible";
    r.Configuration.Instances = std::move(vms);
    return r;
  }
  // Places as "admin" on the fixture's own cluster; tests of another role or cluster call
  // verifyConfiguration themselves.
  base::Result<Configuration> Place(const RecipeResources& r) {
    return verifyConfiguration(*ctx, rg.ID, "admin", cl.ID, served, r);
  }

  confs::Configuration saved;
  db::Cluster cl;
  db::Node node;
  db::ResourceGroup rg;
  Cluster served;
  app::TestClock clock;
  std::vector<int64_t> paused;
  int vmCount = 0;
};

// The node's row still says 64000 memory is available, so the group's VMs have to be subtracted:
// 64000 - 2 * 20000 leaves 24000, which fits, while 24001 does not.
TEST_F(RecipeInfraSimTest, PlacementCountsTheGroupsCoresAndMemoryLeftOnANode) {
  // 8 cores at overcommit 2 are 16 virtual cores; two VMs of 4 use 8 of them, and their memory.
  struct Case {
    const char* what;
    int64_t cores, memory;
    // Null means the placement must succeed.
    const char* err;
  } cases[] = {
      {"the 8 virtual cores left", 8, 1000, nullptr},
      {"one core more", 9, 1000, "failed to find Nodes for the VM creation"},
      {"the memory left after the group's VMs", 4, 24000, nullptr},
      {"more memory than the group's VMs left", 4, 24001, "failed to find Nodes for the VM creation"},
  };
  ExistingVM(4, 20000);
  ExistingVM(4, 20000);
  for (const auto& c : cases) {
    // A placement reserves nothing for the next call. If the 8 cores of the first case stayed
    // taken, the third case would have none left.
    auto got = Place(Template({VM("app", c.cores, c.memory)}));
    if (c.err) {
      EXPECT_EQ(got.err.Text(), c.err) << c.what;
    } else {
      ASSERT_FALSE(got.err) << c.what << ": " << got.err.Text();
      ASSERT_EQ(got.value.Instances.size(), 1u);
      EXPECT_EQ(got.value.Instances[0].RootDiskDatastore, "fast") << c.what;
    }
  }
  // Two VMs share what is left: 4 + 4 fit, 4 + 5 do not.
  EXPECT_FALSE(Place(Template({VM("a", 4, 100), VM("b", 4, 100)})).err);
  // Each VM would fit alone, but 4 + 5 = 9 exceeds the 8 cores left, so VMs placed earlier in the
  // same call must be counted.
  EXPECT_EQ(Place(Template({VM("a", 4, 100), VM("b", 5, 100)})).err.Text(), "failed to find Nodes for the VM creation");
}

TEST_F(RecipeInfraSimTest, PlacementGivesOneDeviceToOneVMOfThisCluster) {
  auto gpu = [](const std::string& name) {
    auto vm = VM(name, 1, 100);
    vm.PCIDevs = {{.Vendor = "nv"}};
    return vm;
  };
  auto other = StoredCluster("enabled", "c2", 1);
  // A free device with the same node key on another cluster does not count.
  PciDev(other.ID, "zkg-1", 70);
  EXPECT_EQ(Place(Template({gpu("a")})).err.Text(), "failed to find PCI device for the VM creation");
  PciDev(cl.ID, "zkg-1", 71);
  // The plain VM is listed first, so finding "a" at the front shows that the placement reordered
  // them.
  auto one = Place(Template({VM("plain", 1, 100), gpu("a")}));
  ASSERT_FALSE(one.err) << one.err.Text();
  EXPECT_EQ(one.value.Instances[0].InstanceName, "a");  // devices first
  // Two VMs wanting the one device: the second finds none left.
  EXPECT_EQ(Place(Template({gpu("a"), gpu("b")})).err.Text(), "failed to find PCI device for the VM creation");
}

TEST_F(RecipeInfraSimTest, PlacementStorageAndGroupChecks) {
  // A demand larger than the datastore's space (100 GB), and a role without the group.
  auto big = VM("a", 1, 100);
  big.RootDiskSize = 101;
  EXPECT_EQ(Place(Template({big})).err.Text(),
            "There is not enough storage for VM creation, please increase your resources");
  // The role is checked against the group: the same small VM that "admin" could place is refused
  // with 403.
  auto refused = verifyConfiguration(*ctx, rg.ID, "viewer", cl.ID, served, Template({VM("a", 1, 100)}));
  EXPECT_EQ(refused.err.Status(), 403);
  // No cluster has ID 999 here, and the empty template leaves nothing about VMs to complain of, so
  // the error comes from the cluster lookup.
  EXPECT_EQ(verifyConfiguration(*ctx, rg.ID, "admin", 999, served, Template({})).err.Text(),
            "ClusterID does not exist.");
}

// A VM names networks as the template does, and the placement replaces those names with the names
// of the group's own networks.
TEST_F(RecipeInfraSimTest, PlacementPutsTheVMsOnTheGroupNetworkThatSuitsEachTemplateNetwork) {
  db::Network net;
  net.ClusterID = cl.ID, net.Name = "grp-net", net.NATForwarding = true;
  ASSERT_FALSE(net.Create(h()));
  db::ResourceGroupNetwork link;
  link.ResourceGroupID = rg.ID, link.NetworkID = net.ID;
  ASSERT_FALSE(link.Create(h()));
  db::Subnet sub;
  sub.NetworkID = net.ID, sub.GatewayIP = "10.0.0.1", sub.DHCPType = "internal";
  // The pools are kept in the row as JSON text, so they have to be parsed before they can be
  // compared with the template's range.
  sub.AllocationPools = R"([{"ip_start":"10.0.0.10","ip_end":"10.0.0.20"}])";
  ASSERT_FALSE(sub.Create(h()));
  auto place = [&](const TemplateNetwork& want) {
    auto vm = VM("a", 1, 100);
    // The second name matches no template network. It is dropped without an error, which is why
    // the result below holds grp-net alone.
    vm.Networks = {"app", "not in the template"};
    auto r = Template({vm});
    r.Infrastructure.Networks = {want};
    return Place(r);
  };
  const TemplateNetwork app{
      .Name = "app", .StartIP = "10.0.0.10", .EndIP = "10.0.0.20", .NATForwarding = true, .Gateway = "10.0.0.1"};
  auto got = place(app);
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_EQ(got.value.Instances.size(), 1u);
  EXPECT_EQ(got.value.Instances[0].Networks, std::vector<std::string>{"grp-net"});
  // A pool, a gateway or a forwarding the group's network lacks.
  auto otherPool = app, otherGateway = app, noNAT = app;
  // Each copy differs from the working template in one field, so each refusal proves one
  // comparison. Forwarding has to be equal both ways: a template without it refuses a network that
  // has it.
  otherPool.EndIP = "10.0.0.21", otherGateway.Gateway = "10.0.0.254", noNAT.NATForwarding = false;
  for (const auto& want : {otherPool, otherGateway, noNAT}) {
    EXPECT_EQ(place(want).err.Text(), "failed to find all networks from grp RG");
  }
}

// Adds what createConfiguration needs beyond a placement: a recipe row to record its status in, an
// enabled image and the group as a record.
class RecipeProvisioningTest : public RecipeInfraSimTest {
 protected:
  void SetUp() override {
    RecipeInfraSimTest::SetUp();
    db::RecipeInstalledTemplate t;
    // The space in the name is deliberate; the flavor test expects it as an underscore.
    t.Name = "My App", t.Version = "1";
    ASSERT_FALSE(t.Create(h()));
    recipe.TemplateID = t.ID, recipe.Status = "BUILD", recipe.ClusterID = cl.ID, recipe.ResourceGroupID = rg.ID;
    ASSERT_FALSE(recipe.Create(h()));
    Image("ubuntu", "enabled", 40);
    // The record lists the datastore but no devices; a test that needs a device adds it.
    group = ResourceGroupRecord{.ID = rg.ID, .Datastores = {{.QuenlorID = "ds-q1", .Name = "fast"}}};
  }
  // Stores an image both in the database and in the simulator. A simStatus makes the two disagree,
  // as when a download has finished but the row does not show it yet.
  void Image(const std::string& name, const std::string& status, uint32_t quenlorID,
             const std::string& simStatus = "") {
    db::Image img;
    img.ClusterID = cl.ID, img.QuenlorID = quenlorID, img.Name = name, img.Status = status;
    ASSERT_FALSE(img.Create(h()));
    // The whole list is sent again each time, so images added earlier stay known to the simulator.
    images.push_back({{"id", quenlorID}, {"name", name}, {"status", simStatus.empty() ? status : simStatus}});
    sim().SetState({{"images", images}});
  }
  RecipeInstances VMOn(const std::string& name, const std::string& image) {
    auto vm = VM(name, 2, 1024);
    // Name holds the image to start from, while InstanceName holds the VM's own name.
    vm.Name = image;
    vm.UserName = "ubuntu";
    return vm;
  }
  // Reads the row from the database, so a status that was set in memory but not saved does not
  // count.
  std::string Status() {
    auto [r, err] = db::GetRecipe(h(), recipe.ID);
    return r.Status;
  }
  base::Result<std::vector<ApplicationInstanceInfo>> Provision(const std::vector<RecipeInstances>& vms) {
    return createConfiguration(*ctx, vms, group, served, recipe, "admin");
  }

  db::Recipe recipe;
  ResourceGroupRecord group;
  json images = json::array();
};

TEST_F(RecipeProvisioningTest, VMsOfOneSizeShareAFlavorAndAreLinkedToTheRecipe) {
  // Both VMs come from VMOn with 2 cores and 1024 memory, so one flavor request has to serve them
  // both.
  auto res = Provision({VMOn("db 1", "ubuntu"), VMOn("db 2", "ubuntu")});
  ASSERT_FALSE(res.err) << res.err.Text();
  ASSERT_EQ(res.value.size(), 2u);
  EXPECT_EQ(res.value[1].Username, "ubuntu");
  auto flavors = sim().Calls("api/flavors", "POST");
  ASSERT_EQ(flavors.size(), 1u);
  std::string name = json::parse(flavors[0]["body"].get<std::string>())["name"];
  // The flavor is named after the recipe and the first VM, with spaces turned into underscores.
  EXPECT_EQ(name.rfind("flavor_My_App_db_1_", 0), 0u) << name;
  // The 17 characters are the time stamp: 14 digits down to the second and 3 for the milliseconds.
  EXPECT_EQ(name.size(), std::string("flavor_My_App_db_1_").size() + 17) << name;
  auto created = sim().Calls("api/instances", "POST");
  ASSERT_EQ(created.size(), 2u);
  auto body = json::parse(created[0]["body"].get<std::string>());
  // The request carries the controller's IDs, 40 and "ds-q1", where the template gave the names
  // "ubuntu" and "fast".
  EXPECT_EQ(body["image_id"], 40);
  EXPECT_EQ(body["datastores"]["root_disk"], "ds-q1");
  auto [links, lerr] = db::GetRecipeVMs(h(), recipe.ID);
  EXPECT_EQ(links.size(), 2u);
  // Success leaves the row at CREATING_VMS; createConfiguration does not move it further.
  EXPECT_EQ(Status(), "CREATING_VMS");
  EXPECT_TRUE(sim().Calls("api/images/40/download", "PUT").empty());
}

TEST_F(RecipeProvisioningTest, ImageDownloads) {
  // Set before the first Provision, because it also limits the download requests counted below.
  confs::Conf.CheckImageStatusRetries = 2;
  // Stored as downloading and enabled at the next read: waited for, not a failure, and not
  // asked for again.
  Image("busy", "downloading", 41, "enabled");
  auto res = Provision({VMOn("a", "busy")});
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(sim().Calls("api/images/41/download", "PUT").empty());
  // One wait of 60 seconds was enough, as the next read found the image enabled.
  EXPECT_EQ(paused, (std::vector<int64_t>{60}));

  // Disabled, and every download fails: retries + 1 requests, 5 seconds apart.
  paused.clear();
  sim().SetState({{"image_download_result", "error"}});
  Image("broken", "disabled", 42);
  res = Provision({VMOn("b", "broken")});
  EXPECT_EQ(res.err.Text(), "Failed to download image from the Quenlor");
  // With CheckImageStatusRetries at 2, the first request and two more make 3.
  EXPECT_EQ(sim().Calls("api/images/42/download", "PUT").size(), 3u);
  EXPECT_EQ(Status(), "ERROR");

  // No image of that name, distro, version or type.
  EXPECT_EQ(Provision({VMOn("c", "none")}).err.Text(), "Failed to download image from the Quenlor");
}

TEST_F(RecipeProvisioningTest, AVMIsNotMadeWithoutWhatItAsksFor) {
  // A datastore the group lacks.
  auto elsewhere = VMOn("a", "ubuntu");
  // "slow" is not among the datastores of group, and the error must name it so that the user can
  // tell which one is missing.
  elsewhere.RootDiskDatastore = "slow";
  auto res = Provision({elsewhere});
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.Text().find("\"slow\""), std::string::npos) << res.err.Text();
  EXPECT_EQ(Status(), "ERROR");

  // A device: the group's one free device goes to the first VM, the second VM gets none and is
  // not made.
  uint32_t dev = PciDev(cl.ID, "zkg-1", 80);
  // The record carries the database ID of the device, because the device must be found in both the
  // group and the database.
  group.PCIDevs = {{.ID = dev, .Vendor = "nv", .PCIModel = "a100", .Type = "gpu"}};
  auto gpu = [&](const std::string& name) {
    auto vm = VMOn(name, "ubuntu");
    vm.PCIDevs = {{.Vendor = "nv"}};
    return vm;
  };
  res = Provision({gpu("g1"), gpu("g2")});
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.Text().find("No free PCI device"), std::string::npos) << res.err.Text();
  auto created = sim().Calls("api/instances", "POST");
  // The failure of g2 does not undo g1: its request has already been sent.
  ASSERT_EQ(created.size(), 1u);
  // The controller gets its own number 80, not the database ID held in dev.
  EXPECT_EQ(json::parse(created[0]["body"].get<std::string>())["pcidev_ids"], json::array({80}));
}

TEST_F(RecipeProvisioningTest, ConnectionsOnlyForTheRunsOwnVMs) {
  db::Instance mine, foreign;
  mine.Name = "mine", mine.ClusterID = cl.ID, mine.ResourceGroupID = rg.ID, mine.QuenlorID = 50;
  // Adding 1 to the group ID puts this VM outside the group passed to the call.
  foreign.Name = "foreign", foreign.ClusterID = cl.ID, foreign.ResourceGroupID = rg.ID + 1, foreign.QuenlorID = 51;
  ASSERT_FALSE(mine.Create(h()));
  ASSERT_FALSE(foreign.Create(h()));
  // The VM of the group comes first on purpose. A check made one VM at a time would already have
  // opened its connection before meeting the foreign one.
  quenlorRecipe target{.ID = "t", .Name = "t", .Instances = {{.ID = mine.ID}, {.ID = foreign.ID}},
                       .ClusterID = cl.ID, .RecipeID = recipe.ID};
  auto res = createTunnelFromVMsToJorv(*ctx, target, false, rg.ID);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(errors::AsJson(res.err)->ErrorCode, 10109399);
  // One foreign VM refuses the whole target, so ownership has to be settled before the first
  // connection is requested.
  EXPECT_TRUE(sim().Calls("api/instances_jorv_connections", "POST").empty());
}

}  // namespace
}  // namespace models
