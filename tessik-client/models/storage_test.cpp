/*
 * Checks the text rules behind the choice of a node's disk and its boot partition, along with
 * shell quoting and the file name taken from an archive address. The cases use literal texts and
 * rows built in the test itself. Their expected values pin the edge cases: device names that end
 * in a digit, members without a device, disk names without a stamp and addresses without a last
 * path element.
 */
#include "models/storage.hpp"

#include <gtest/gtest.h>

#include "models/plinths.hpp"

namespace models {
namespace {

TEST(InstallationPartition, IsPartitionOneOfTheSameDisk) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/sdb2", "/dev/sdb1"},
      {"/dev/sda3", "/dev/sda1"},
      {"/dev/sda1", "/dev/sda1"},
      {"/dev/sdc", "/dev/sdc1"},
      {"/dev/sdaa12", "/dev/sdaa1"},
      {"/dev/nvme0n1p2", "/dev/nvme0n1p1"},  // not /dev/nvme1n1p1, another disk
      {"/dev/nvme10n3p14", "/dev/nvme10n3p1"},
      {"/dev/nvme0n1", "/dev/nvme0n1p1"},
      {"/dev/mmcblk0p3", "/dev/mmcblk0p1"},
      {"/dev/mmcblk1", "/dev/mmcblk1p1"},
      {"/dev/loop7p2", "/dev/loop7p1"},
      {"/dev/vdb2", "/dev/vdb1"},
      {"/dev/xvda10", "/dev/xvda1"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(InstallationPartition(in), want) << in;
}

TEST(StorageInVDiskMembers, PairsTheFirstSharedMemberWithItsDevice) {
  // m9 is no node member, so m2, the next in the disk's order, wins; it stands second in the
  // node's list and takes the second device.
  EXPECT_EQ(storageInVDiskMembers("m9,m2,m1", "m1,m2", "/dev/sda2,/dev/sdb2"),
            std::make_pair(std::string("m2"), std::string("/dev/sdb2")));
  EXPECT_EQ(storageInVDiskMembers("m3", "m1,m2", "/dev/sda2,/dev/sdb2"), std::make_pair(std::string(), std::string()));
  // A member without a device at its position is no match.
  EXPECT_EQ(storageInVDiskMembers("m2", "m1,m2", "/dev/sda2"), std::make_pair(std::string(), std::string()));
}

TEST(ChooseControllerDisks, KeepsTheEarliestDiskPerNode) {
  std::vector<Storage> nodes = {{"m1", "10.0.0.1", "/dev/sda2", "primary", "a1"},
                                {"m2", "10.0.0.2", "/dev/nvme0n1p2", "secondary", "a2"}};
  VDisk later, earlier, unstamped;
  later.RealName = "vd_01022023000000_a";  // 2 January 2023
  later.Members = "m1,m2";
  later.UUID = "later";
  // As plain text 01022023 sorts before 12312022, so this pair passes only when the year is
  // weighed before month and day.
  earlier.RealName = "vd_12312022000000_b";  // 31 December 2022
  earlier.Members = "m2";
  earlier.UUID = "earlier";
  unstamped.RealName = "nostamp";
  unstamped.Members = "m1";
  unstamped.UUID = "unstamped";
  // Both row orders must give the same choice, whichever disk is seen first.
  for (auto order : {std::vector<VDisk>{later, earlier, unstamped}, std::vector<VDisk>{earlier, unstamped, later}}) {
    NodeMap m = ChooseControllerDisks(nodes, order);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m["10.0.0.2"].UUID, "earlier");
    EXPECT_EQ(m["10.0.0.2"].SelectedDevice, "/dev/nvme0n1p1");
    EXPECT_EQ(m["10.0.0.2"].DKID, "a2");
    // A name without a stamp counts as the earliest of all.
    EXPECT_EQ(m["10.0.0.1"].UUID, "unstamped");
    EXPECT_EQ(m["10.0.0.1"].NodeType, "primary");
  }
}

TEST(ShellQuote, KeepsEveryTextOneWord) {
  EXPECT_EQ(ShellQuote("/dev/sda1"), "'/dev/sda1'");
  // Each inner quote becomes '\'': close the quoted part, add an escaped quote, open again.
  EXPECT_EQ(ShellQuote("a'; rm -rf /; '"), "'a'\\''; rm -rf /; '\\'''");
}

TEST(ArchiveName, IsTheLastPathElement) {
  EXPECT_EQ(ArchiveName("http://h:1/a/b/pkg.tar.gz").value, "pkg.tar.gz");
  EXPECT_EQ(ArchiveName("http://h:1/a/pkg.tar.gz/?x=1").value, "pkg.tar.gz");
  for (const char* bad : {"", "http://h:1/", "http://h:1", "http://h:1/a/..", "http://h:1/."})
    EXPECT_TRUE(ArchiveName(bad).err) << bad;
}

}  // namespace
}  // namespace models
