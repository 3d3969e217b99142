// The storage nodes of the platform: which disk to use on each (from the platform database),
// commands on a node over SSH, copies into a node's disk with rsync over ssh, the boot-loader
// change, and the restart of every node's hypervisor through corald, the primary last.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace models {

struct Storage {
  std::string Members;
  std::string IP;
  std::string Devices;
  std::string NodeType;
  std::string ZkgroupID;
};

struct VDisk {
  std::string Type, Status, Name, RealName, VMAttached;
  bool IsReserved = false;
  int64_t SizeMB = 0;
  std::string UUID, DatastoreID, Members;
  int64_t Percentage = 0;
  std::string VMMeta;
  int64_t Replicas = 0;
  std::string MasterNodes, MasterFlags;
  // Set here: the member shared with the node, the node's device for it turned into the
  // installation partition, the node's type and its ID at corald.
  std::string SelectedMember, SelectedDevice, NodeType, DKID;
};

// Node address -> the node's controller disk.
using NodeMap = std::map<std::string, VDisk>;

// The first disk member that is also a node member, with the node's device at that member's
// position; two empty texts when none.
std::pair<std::string, std::string> storageInVDiskMembers(const std::string& diskMembers,
                                                          const std::string& nodeMembers,
                                                          const std::string& nodeDevices);

// The installation partition of the disk that holds `device`: partition 1 of the same disk
// (/dev/sdb2 -> /dev/sdb1, /dev/nvme0n1p2 -> /dev/nvme0n1p1, /dev/sdc -> /dev/sdc1).
std::string InstallationPartition(const std::string& device);

// The creation stamp in a disk's real name ("x_MMDDYYYYhhmmss_..."); the earliest possible time
// when there is none.
int64_t RealNameStamp(const std::string& realName);

// Chooses each node's controller disk from the rows of the two queries.
NodeMap ChooseControllerDisks(const std::vector<Storage>& nodes, const std::vector<VDisk>& disks);

// The node map from the platform database; an unreachable database or a failed query is an error.
base::Result<NodeMap> getControllerVDisksPerStorageNode();

// A text as one shell word.
std::string ShellQuote(const std::string& s);

// The ssh command line (without destination) the service uses for a node.
std::vector<std::string> SSHOptions(int port);

// Runs a shell command on the node over SSH as root; the exit status is the error.
base::Error RunOnNode(const std::string& address, int port, const std::string& command);

// Copies `source` into the disk `device` of the node at `destination` (below its mount point),
// keeping the old file as ".back" when asked. The disk is unmounted again on every way out.
base::Error copyFileToStorageNode(const std::string& address, const std::string& device, const std::string& source,
                                  const std::string& destination, bool backup);
base::Error updateGrubToStorageNode(const std::string& address, const std::string& device,
                                    const std::vector<std::string>& params, bool backup);

// PUT corald_url/zkNode/<id> "reboot", up to four attempts five seconds apart.
base::Error restartDravik(const std::string& id);
// Restarts every node, the primary last. The first failure stops the round; its error says
// which nodes were restarted and which were not.
base::Error RestartAllNodes();

}  // namespace models
