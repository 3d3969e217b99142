// Images, flavors, virtual disks, datastores and disks against a real MariaDB.
#include <gtest/gtest.h>

#include "db/storage/datastore.hpp"
#include "db/db_test_fixture.hpp"
#include "db/storage/disk.hpp"
#include "db/storage/flavor.hpp"
#include "db/storage/image.hpp"
#include "db/storage/vdisk.hpp"

namespace db {
namespace {

using namespace testing;

// Adds nothing to DBTest; it only gives these tests their own suite name.
class StorageRecords : public DBTest {};

// Saves an image with just the columns the lookups test and returns the saved copy, whose ID the
// expectations use. The default status "active" keeps an image out of the "queued" search.
Image Img(uint32_t cluster, uint32_t q, const char* name, const char* distro, const char* version,
          const char* type, const char* status = "active") {
  Image i;
  i.ClusterID = cluster;
  i.QuenlorID = q;
  i.Name = name;
  i.OSDistro = distro;
  i.OSVersion = version;
  i.VMType = type;
  i.Status = status;
  return Saved(i);
}

// The four images overlap on purpose. The first two share QuenlorID 7 and a name but sit in
// clusters 1 and 2, so a lookup that ignored the cluster could return the wrong one. The last two
// share distribution, version and VM type under different names, which shows that the lowest ID is
// picked.
TEST_F(StorageRecords, ImagesAreDeletedHardAndFoundByNameWithFallback) {
  Image a = Img(1, 7, "ubuntu", "ubuntu", "22.04", "kvm");
  // The distribution differs from the first image's only in its capital letter, so the exact match
  // among equal names has to respect case.
  Image b = Img(2, 7, "ubuntu", "Ubuntu", "22.04", "kvm", "queued");
  Image c = Img(1, 8, "alpine", "alpine", "3.19", "kvm");
  Image d = Img(2, 9, "other", "alpine", "3.19", "kvm");
  // Single lookups of images report the plural label too, since image.cpp uses one label for all
  // its calls.
  const std::string nf = "DB: Could not find images: record not found";
  // A row holds a label, the outcome of a call, the expected IDs and, for a failure, the exact
  // error text. One wraps calls that return a single record, Set those that return a list.
  Check({
      {"quenlor+cluster", One(GetImageByQuenlorIDAndClusterID(h(), 7, 2)), {b.ID}},
      {"id+cluster", One(GetImageByIDAndClusterID(h(), c.ID, 1)), {c.ID}},
      {"id+other cluster", One(GetImageByIDAndClusterID(h(), c.ID, 2)), {}, nf},
      // The status comes first, the cluster second.
      {"status then cluster", Set(GetAllImagesByClusterAndStatus(h(), "queued", 2)), {b.ID}},
      {"by cluster", Set(GetAllImagesByCluster(h(), 1)), {a.ID, c.ID}},
      {"one by name", One(GetImageByNameWithFallback(h(), "alpine", "x", "y", "z")), {c.ID}},
      {"two by name, exact match", One(GetImageByNameWithFallback(h(), "ubuntu", "Ubuntu", "22.04", "kvm")),
       {b.ID}},
      {"two by name, none exact",
       One(GetImageByNameWithFallback(h(), "ubuntu", "UBUNTU", "22.04", "kvm")),
       {},
       "DB: Could not find Multiple images found with the same name but none exactly match the "
       "specified parameters."},
      {"no name: lowest id of the triple", One(GetImageByNameWithFallback(h(), "nope", "alpine", "3.19", "kvm")),
       {c.ID}},
      {"no name, no triple", One(GetImageByNameWithFallback(h(), "nope", "arch", "1", "kvm")), {}, nf},
      {"triple", One(GetImageByDistroVersionVMType(h(), "alpine", "3.19", "kvm")), {c.ID}},
  });
  (void)d;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded. This
  // removes one image of cluster 1 and the next line both of cluster 2, so 4 - 3 = 1 remains.
  ASSERT_FALSE(a.Delete(h()));
  ASSERT_FALSE(DeleteImagesByCluster(h(), 2));
  // Starts at -1, so a callback that never ran could not pass for a real count.
  int64_t left = -1;
  // Counts with plain SQL rather than a record lookup, so a row merely marked as deleted would
  // still show up in the number.
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*) FROM `images`", {}, [&](const sql::Row& r) { left = r.Int(0); }));
  EXPECT_EQ(left, 1);  // no soft-deleted copies remain
  EXPECT_EQ(One(GetImageByIDAndClusterID(h(), a.ID, 1)).err, nf);
}

// Both clusters reuse the same controller IDs, 3 for flavors and 40 for virtual disks, so the
// cluster condition must tell the rows apart. The second virtual disk has no instance and must
// appear only in the list by cluster.
TEST_F(StorageRecords, FlavorsAndVDisks) {
  Flavor f1, f2;
  f1.ClusterID = 1, f1.QuenlorID = 3;
  f2.ClusterID = 2, f2.QuenlorID = 3;
  // The saved copy replaces the local one, because the expectations below need the ID of the
  // stored row.
  f1 = Saved(f1), f2 = Saved(f2);
  VDisk v1, v2, v3;
  v1.ClusterID = 1, v1.QuenlorID = 40, v1.InstanceID = 8;
  v2.ClusterID = 1, v2.QuenlorID = 41;
  v3.ClusterID = 2, v3.QuenlorID = 40, v3.InstanceID = 8;
  v1 = Saved(v1), v2 = Saved(v2), v3 = Saved(v3);
  // Runs before the table so that the table can show both sides: the flavor of cluster 2 is gone,
  // while the one with the same QuenlorID in cluster 1 is still found.
  ASSERT_FALSE(DeleteFlavorsByClusterID(h(), 2));
  Check({
      {"flavor cluster+quenlor", One(GetFlavorByClusterIDAndQuenlorID(h(), 1, 3)), {f1.ID}},
      {"flavor deleted by cluster", One(GetFlavorByClusterIDAndQuenlorID(h(), 2, 3)), {},
       "DB: Could not find flavor: record not found"},
      {"flavor cluster+id", One(GetFlavorByClusterIDAndID(h(), 1, f1.ID)), {f1.ID}},
      {"flavors", Set(GetFlavorsByClusterID(h(), 1)), {f1.ID}},
      {"vdisk cluster+quenlor", One(GetVDiskByClusterIDAndQuenlorID(h(), 2, 40)), {v3.ID}},
      {"vdisk cluster+id", One(GetVDiskByClusterIDAndID(h(), 1, v3.ID)), {},
       "DB: Could not find vdisk: record not found"},
      {"vdisks by instance", Set(GetVDisksByInstance(h(), 8)), {v1.ID, v3.ID}},
      {"vdisks by cluster", Set(GetVDisksByClusterID(h(), 1)), {v1.ID, v2.ID}},
  });
  // Has to follow the table, which still looks up the virtual disks of cluster 1.
  ASSERT_FALSE(DeleteVDisksByCluster(h(), 1));
  EXPECT_TRUE(GetVDisksByClusterID(h(), 1).value.empty());
}

// Here QuenlorID is text, and "ds-a" and "d-1" each occur in both clusters. The disks differ in
// node, device, address and initialised flag, so each filter has a row that it must leave out.
TEST_F(StorageRecords, DatastoresAndDisksUseTextIDs) {
  Datastore s1, s2;
  s1.ClusterID = 1, s1.QuenlorID = "ds-a";
  s2.ClusterID = 2, s2.QuenlorID = "ds-a";
  s1 = Saved(s1), s2 = Saved(s2);
  // The defaults give a disk the same device and address as the first one, so a call spells out
  // only what differs. The node argument is stored in ZKGroupID, the value the node lookups below
  // are expected to match.
  auto disk = [](uint32_t cluster, const char* q, const char* node, bool init, std::optional<uint32_t> ds,
                 const char* dev = "sda", const char* ip = "10.0.0.1") {
    Disk d;
    d.ClusterID = cluster, d.QuenlorID = q, d.ZKGroupID = node, d.IsInitialised = init, d.DatastoreID = ds;
    d.Device = dev, d.IP = ip;
    return Saved(d);
  };
  // The only initialised disk and the only one in a datastore. It shares node "n1" with the next
  // disk, so the unconfigured list of that node must return the second and drop this one.
  Disk d1 = disk(1, "d-1", "n1", true, s1.ID);
  Disk d2 = disk(1, "d-2", "n1", false, {}, "sdb");
  // Same device name as the first disk but another node and address; the lookup by group, device
  // and address must fail when only the address is wrong.
  Disk d3 = disk(1, "d-3", "n2", false, {}, "sda", "10.0.0.2");
  Disk d4 = disk(2, "d-1", "n1", false, {});
  const std::string nf = "DB: Could not find disk: record not found";
  Check({
      {"datastore by text id", One(GetDatastoreByClusterIDAndQuenlorID(h(), 2, "ds-a")), {s2.ID}},
      {"datastore by id", One(GetDatastoreByID(h(), s1.ID)), {s1.ID}},
      {"datastore cluster+id", One(GetDatastoreByClusterIDAndID(h(), 2, s1.ID)), {},
       "DB: Could not find datastore: record not found"},
      {"datastores", Set(GetDatastoresByClusterID(h(), 1)), {s1.ID}},
      {"disk by text id", One(GetDiskByClusterIDAndQuenlorID(h(), 1, "d-1")), {d1.ID}},
      {"disk cluster+id", One(GetDiskByClusterIDAndID(h(), 2, d4.ID)), {d4.ID}},
      {"disks of datastore", Set(GetDisksByClusterIDAndDatastoreID(h(), 1, s1.ID)), {d1.ID}},
      {"all disks", Set(GetAllDisksByClusterID(h(), 1)), {d1.ID, d2.ID, d3.ID}},
      {"initialised", Set(GetInitialisedDisksByClusterID(h(), 1)), {d1.ID}},
      {"unconfigured", Set(GetUnconfiguredDisksByClusterID(h(), 1)), {d2.ID, d3.ID}},
      // An initialised disk is never unconfigured, whatever its node.
      {"unconfigured of node", Set(GetUnconfiguredDisksByClusterIDAndNodeID(h(), 1, "n1")), {d2.ID}},
      {"unconfigured one", One(GetUnconfiguredDiskByIDAndNodeIDAndClusterID(h(), d2.ID, "n1", 1)), {d2.ID}},
      {"unconfigured one, initialised", One(GetUnconfiguredDiskByIDAndNodeIDAndClusterID(h(), d1.ID, "n1", 1)),
       {}, nf},
      {"group+device+ip", One(GetDiskByClusterIDAndZKGroupIDAndDeviceAndIP(h(), 1, "n2", "sda", "10.0.0.2")),
       {d3.ID}},
      {"group+device+wrong ip", One(GetDiskByClusterIDAndZKGroupIDAndDeviceAndIP(h(), 1, "n2", "sda", "10.0.0.1")),
       {}, nf},
  });
  // The deletes come last because the table needs the rows of cluster 1.
  ASSERT_FALSE(DeleteDisksByClusterID(h(), 1));
  ASSERT_FALSE(DeleteDatastoresByClusterID(h(), 1));
  EXPECT_TRUE(GetAllDisksByClusterID(h(), 1).value.empty());
  EXPECT_TRUE(GetDatastoresByClusterID(h(), 1).value.empty());
  // The disk of cluster 2 must survive, although it has the same text ID as a deleted one.
  EXPECT_EQ(Set(GetAllDisksByClusterID(h(), 2)).ids, std::vector<uint32_t>{d4.ID});
}

}  // namespace
}  // namespace db
