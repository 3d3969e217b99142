// The VM list writer hands its text out in slices of a page, so that a streamed answer whose
// reader stalls holds a slice and the pages read ahead, not the list; the slices join into the
// whole list, in the groups' order and each group's in ID order, across page boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/storage/image.hpp"
#include "db/storage/vdisk.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instances.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "web/web.hpp"

namespace models {
namespace {

class ListWriterTest : public peer::testing::ClusterSimTest {
 protected:
  // Groups of the given sizes on the cluster, their VMs stored interleaved (the first VM of
  // each group, then the second of each, ...), so that no group's IDs form one run.
  std::vector<db::ResourceGroup> InterleavedGroups(const db::Cluster& cl, const std::vector<size_t>& sizes) {
    std::vector<db::ResourceGroup> rgs(sizes.size());
    for (size_t g = 0; g < rgs.size(); ++g) {
      rgs[g].Name = "g" + std::to_string(g), rgs[g].ClusterID = cl.ID, rgs[g].QuenlorID = static_cast<uint32_t>(g + 1);
      EXPECT_FALSE(rgs[g].Create(h()));
    }
    std::vector<db::Instance> rows;
    const size_t most = *std::max_element(sizes.begin(), sizes.end());
    for (size_t i = 0; i < most; ++i) {
      for (size_t g = 0; g < rgs.size(); ++g) {
        if (i >= sizes[g]) continue;
        db::Instance r;
        r.Name = "vm" + std::to_string(g) + "-" + std::to_string(i);
        r.ClusterID = cl.ID, r.ResourceGroupID = rgs[g].ID;
        r.QuenlorID = static_cast<uint32_t>(rows.size() + 1);
        rows.push_back(r);
      }
    }
    for (const auto& err : db::CreateInstances(h(), rows)) EXPECT_FALSE(err) << err.Text();
    return rgs;
  }
};

TEST_F(ListWriterTest, SlicesJoinIntoTheWholeListAcrossPages) {
  db::Cluster cl = StoredCluster("enabled");
  db::ResourceGroup rg;
  rg.Name = "g", rg.ClusterID = cl.ID, rg.QuenlorID = 7;
  ASSERT_FALSE(rg.Create(h()));
  const size_t kVMs = 1150;  // more than one page of the reads
  std::vector<db::Instance> rows(kVMs);
  for (size_t i = 0; i < kVMs; ++i) {
    rows[i].Name = "vm" + std::to_string(i);
    rows[i].ClusterID = cl.ID;
    rows[i].ResourceGroupID = rg.ID;
    rows[i].QuenlorID = static_cast<uint32_t>(i + 1);
  }
  for (const auto& err : db::CreateInstances(h(), rows)) ASSERT_FALSE(err) << err.Text();

  InstanceListWriter w(*ctx, {rg.ID}, true);
  std::string all;
  size_t parts = 0, largest = 0, small = 0;
  for (;;) {
    std::string part;
    const bool more = w.Next(part);
    largest = std::max(largest, part.size());
    if (part.size() < web::kStreamPart) ++small;
    all += part;
    ++parts;
    if (!more) break;
  }
  ASSERT_FALSE(w.Failure());
  auto list = nlohmann::json::parse(all);
  ASSERT_EQ(list.size(), kVMs);
  for (size_t i = 1; i < kVMs; ++i) EXPECT_LT(list[i - 1]["id"].get<uint32_t>(), list[i]["id"].get<uint32_t>());
  // Each part reaches the size of the server's streamed parts (so it is sent without a copy)
  // by at most one VM's text, except the last part of each of the two pages and the closing
  // bracket; and none holds much more.
  const size_t vm = all.size() / kVMs;
  ASSERT_GT(all.size(), 3 * web::kStreamPart);  // the fixture makes several parts
  EXPECT_LE(largest, web::kStreamPart + 2 * vm);
  EXPECT_LE(small, 3u);
  EXPECT_GE(parts, all.size() / (web::kStreamPart + 2 * vm));
}

// Pages are read ahead in parallel; the list still follows the groups in the order asked, each
// group's VMs in ID order, also where a page spans groups and a group spans pages.
TEST_F(ListWriterTest, PagesReadAheadKeepTheGroupsOrder) {
  db::Cluster cl = StoredCluster("enabled");
  const std::vector<size_t> sizes = {700, 1250, 3};
  const std::vector<db::ResourceGroup> rgs = InterleavedGroups(cl, sizes);
  ASSERT_FALSE(HasFailure());

  const std::vector<uint32_t> order = {rgs[1].ID, rgs[0].ID, rgs[2].ID};
  auto [all, err] = InstanceListWriter::All(*ctx, order, true);
  ASSERT_FALSE(err) << err.Text();
  auto list = nlohmann::json::parse(all);
  ASSERT_EQ(list.size(), 700u + 1250u + 3u);
  size_t at = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t n = sizes[k == 0 ? 1 : k == 1 ? 0 : 2];
    for (size_t i = 0; i < n; ++i, ++at) {
      ASSERT_EQ(list[at]["resource_group_id"].get<uint32_t>(), order[k]) << at;
      EXPECT_EQ(list[at]["resource_group"]["id"].get<uint32_t>(), order[k]) << at;
      if (i) EXPECT_LT(list[at - 1]["id"].get<uint32_t>(), list[at]["id"].get<uint32_t>()) << at;
    }
  }
}

// Groups in ascending ID order are read together, so a page can end inside any group of the
// run, groups can be empty and deleted VMs lie among the live ones: the list is the same as
// group by group.
TEST_F(ListWriterTest, GroupsReadTogetherEndPagesInsideAnyGroup) {
  db::Cluster cl = StoredCluster("enabled");
  const std::vector<size_t> sizes = {300, 900, 0, 5};
  const std::vector<db::ResourceGroup> rgs = InterleavedGroups(cl, sizes);
  ASSERT_FALSE(HasFailure());
  // Every tenth VM deleted: the first page (300 of the first group, then the second's) ends
  // inside the second group, after deleted rows were passed over.
  std::map<uint32_t, std::vector<uint32_t>> live;
  auto [stored, ferr] = db::GetInstancesByCluster(h(), cl.ID);
  ASSERT_FALSE(ferr) << ferr.Text();
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i % 10 == 3)
      ASSERT_FALSE(stored[i].Delete(h()));
    else
      live[stored[i].ResourceGroupID].push_back(stored[i].ID);
  }

  std::vector<uint32_t> order;
  for (const auto& rg : rgs) order.push_back(rg.ID);
  auto [all, err] = InstanceListWriter::All(*ctx, order, true);
  ASSERT_FALSE(err) << err.Text();
  auto list = nlohmann::json::parse(all);
  std::vector<uint32_t> want, got;
  for (uint32_t id : order) want.insert(want.end(), live[id].begin(), live[id].end());
  for (const auto& vm : list) got.push_back(vm["id"].get<uint32_t>());
  ASSERT_GT(want.size(), 1000u);  // more than one page
  EXPECT_EQ(got, want);
}

// The list writes each VM from its fetched row, not from the served record: its text is, byte for
// byte, the record's as one VM is served, for VMs of every shape (texts that need escapes, the
// optional keys set and not, an image of its own cluster or another's, disks, devices, and
// interfaces named by their network or by their address), across pages.
TEST_F(ListWriterTest, EachVMIsWrittenAsItsServedRecord) {
  db::Cluster cl = StoredCluster("enabled");
  db::Cluster other = StoredCluster("enabled", "c2");
  db::ResourceGroup rg;
  rg.Name = "g \"one\"", rg.ClusterID = cl.ID, rg.QuenlorID = 3;
  ASSERT_FALSE(rg.Create(h()));
  db::Image own, foreign;
  own.Name = "deb", own.ClusterID = cl.ID, own.QuenlorID = 1, own.OSDistro = "debian";
  foreign.Name = "alien", foreign.ClusterID = other.ID, foreign.QuenlorID = 2;
  ASSERT_FALSE(own.Create(h()));
  ASSERT_FALSE(foreign.Create(h()));
  db::Network lan, hidden;
  lan.Name = "lan", lan.ClusterID = cl.ID, lan.QuenlorID = 51;
  hidden.Name = "wan", hidden.ClusterID = other.ID, hidden.QuenlorID = 52, hidden.IsHidden = true;
  ASSERT_FALSE(lan.Create(h()));
  ASSERT_FALSE(hidden.Create(h()));

  const size_t kVMs = 1003;  // past one page
  std::vector<db::Instance> rows(kVMs);
  for (size_t i = 0; i < kVMs; ++i) {
    db::Instance& r = rows[i];
    r.Name = i % 7 == 0 ? "vm \"quoted\"\n\t\\ é" + std::to_string(i) : "vm" + std::to_string(i);
    r.ClusterID = cl.ID, r.ResourceGroupID = rg.ID, r.QuenlorID = static_cast<uint32_t>(i + 1);
    r.UUID = "u-" + std::to_string(i), r.State = "ACTIVE", r.NodeID = static_cast<uint32_t>(i % 3);
    r.VMMemory = -1 - static_cast<int64_t>(i), r.VCPUs = 2147483647, r.Hostname = "h" + std::to_string(i);
    r.IsStorageOptimized = i % 2, r.HasCloudinit = i % 3 == 0, r.FactoryResetEnabled = i % 5 == 0;
    r.ClusterTypeID = "k8s", r.IsLeader = true, r.SwarmNodeRole = "manager";  // not served in a list
    if (i % 4 == 1) r.CDROMImageID = static_cast<uint32_t>(i), r.BootFromCDROM = i % 8 == 1;
    if (i % 3 == 1) r.ImageID = own.ID;
    if (i % 3 == 2) r.ImageID = foreign.ID;
    r.UserData = i % 6 == 0 ? std::string(600, 'u') + "\"\x01" : "", r.MetaData = "m", r.RebootInstance = i % 2;
    r.MinRAMGB = 4, r.VMType = "vm", r.StorageOptimizedState = "none", r.DiskFormat = "qcow2";
    r.DomainName = "dn" + std::to_string(i), r.DomainID = "di", r.Owner = "o", r.VMStatus = "running";
    r.OSDistro = "debian", r.OSVersion = "12", r.Architecture = "x86_64", r.FlavorID = 7;
    r.RootDiskInGB = 20, r.ExtraDisk1InGB = 1, r.ExtraDisk2InGB = 2, r.MemoryMB = 512, r.VMCPUs = 3, r.MinDiskGB = 10;
  }
  for (const auto& err : db::CreateInstances(h(), rows)) ASSERT_FALSE(err) << err.Text();
  auto [stored, ferr] = db::GetInstancesByCluster(h(), cl.ID);
  ASSERT_FALSE(ferr) << ferr.Text();
  ASSERT_EQ(stored.size(), kVMs);
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (size_t i = 0; i < kVMs; i += 5) {
    const uint32_t vm = stored[i].ID;
    const char* ips[] = {"10.0.0.1", "11.1.0.1", "12.1.0.1", ""};
    for (size_t k = 0; k < 2; ++k) {
      db::InstanceInterface n;
      n.InstanceID = vm, n.ClusterID = cl.ID, n.QuenlorID = static_cast<uint32_t>(2 * i + k);
      n.Name = "eth" + std::to_string(k), n.IP = ips[(i / 5 + k) % 4], n.MAC = "02:00", n.CanBeAssociated = k;
      n.NetworkID = k ? hidden.ID : (i % 10 ? lan.ID : 9999);  // one without a network row
      ASSERT_FALSE(n.Create(h()));
    }
    if (i % 10 == 0) {
      db::VDisk d;
      d.ClusterID = cl.ID, d.InstanceID = vm, d.Name = "d" + std::to_string(i), d.SizeMB = 1024;
      ASSERT_FALSE(d.Create(h()));
      db::PciDev pci;
      pci.ClusterID = cl.ID, pci.VM = vm, pci.Vendor = "v", pci.QuenlorID = static_cast<uint32_t>(i);
      ASSERT_FALSE(pci.Create(h()));
      db::PltDev plt;
      plt.ClusterID = cl.ID, plt.VM = vm, plt.ModelName = "p", plt.QuenlorID = static_cast<uint32_t>(i);
      ASSERT_FALSE(plt.Create(h()));
    }
  }

  std::string want = "[";
  for (size_t i = 0; i < kVMs; ++i) {
    if (i) want += ',';
    want += InstanceJSON(initializeInstanceFromDB(*ctx, stored[i]));
  }
  want += ']';
  auto [all, err] = InstanceListWriter::All(*ctx, {rg.ID}, true);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(all.size(), want.size());
  for (size_t at = 0; at < all.size(); ++at)
    ASSERT_EQ(all[at], want[at]) << "at " << at << ": " << all.substr(at < 200 ? 0 : at - 200, 400);
}

}  // namespace
}  // namespace models
