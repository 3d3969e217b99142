/*
 * Maps the states of an AWS cluster to the texts of its status column and back, and sorts them
 * into failures and build steps. One table holds state, text and failure flag, and three of the
 * functions scan it from the top. The build test is a separate switch and does not read the table.
 * Other has no row, so it gets an empty text and counts as neither a failure nor a build step.
 */
#include "db/clusters/aws_status.hpp"

namespace db {

namespace {

// The text is a view of a string literal, so the views handed out stay valid for the life of the
// program.
struct Entry {
  AWSClusterStatus status;
  std::string_view text;
  bool failure;
};

// The first match wins, so states and texts must both be unique for a text to read back as its own
// state. Spelling is uneven, as in "Creating DKNodes" and "Deleting DK Nodes", and must match what
// the column holds exactly.
constexpr Entry kEntries[] = {
    {AWSClusterStatus::CreatingVPC, "Creating VPC", false},
    {AWSClusterStatus::CreatingSubnet, "Creating Subnet", false},
    {AWSClusterStatus::CreatingSecurityGroup, "Creating Security Group", false},
    {AWSClusterStatus::CreatingManagerInstance, "Creating Manager Instance", false},
    {AWSClusterStatus::CreatingDKNodes, "Creating DKNodes", false},
    {AWSClusterStatus::PreparingManagerVM, "Preparing Manager VM", false},
    {AWSClusterStatus::PreparingStorageNodes, "Preparing Storage Nodes", false},
    {AWSClusterStatus::PreparingController, "Preparing Quenlor Controller", false},
    {AWSClusterStatus::CompletingClusterCreation, "Completing Cluster Creation", false},
    {AWSClusterStatus::ErrorConnectingAWSService, "Error Connecting AWS Service", true},
    {AWSClusterStatus::ErrorCreatingVPC, "Error Creating VPC", true},
    {AWSClusterStatus::ErrorCreatingSubnet, "Error Creating Subnet", true},
    {AWSClusterStatus::ErrorCreatingSecurityGroup, "Error Creating Security Group", true},
    {AWSClusterStatus::ErrorCreatingManagerVM, "Error Creating ManagerVM", true},
    {AWSClusterStatus::ErrorCreatingNics, "Error Creating Nics", true},
    {AWSClusterStatus::ErrorCreatingDKNodes, "Error Creating DK Nodes", true},
    {AWSClusterStatus::ControllerNotAlive, "Controller is Not Alive", true},
    {AWSClusterStatus::ErrorPreparingNetworks, "Error preparing Networks", true},
    {AWSClusterStatus::ErrorPreparingRacks, "Error Preparing Racks", true},
    {AWSClusterStatus::ErrorCheckingHealth, "Error Checking cluster's health", true},
    {AWSClusterStatus::ErrorCreatingReverseTunnel, "Error Creating Reverse Tunnel", true},
    {AWSClusterStatus::ErrorDisksExistence, "Error Disks existence", true},
    {AWSClusterStatus::ErrorCreatingSSHPairKeys, "Error Creating SSH pair keys", true},
    {AWSClusterStatus::DeletingPublicIPs, "Deleting public IPs", false},
    {AWSClusterStatus::DeletingDKNodes, "Deleting DK Nodes", false},
    {AWSClusterStatus::DeletingNetworks, "Deleting Networks", false},
    {AWSClusterStatus::DeletingSecurityGroup, "Deleting Security Group", false},
    {AWSClusterStatus::DeletingSubnet, "Deleting Subnet", false},
    {AWSClusterStatus::DeletingVPC, "Deleting VPC", false},
    {AWSClusterStatus::ErrorDeletingPublicIPs, "Error deleting public IPs", true},
    {AWSClusterStatus::ErrorDeletingDKNodes, "Error deleting DK Nodes", true},
    {AWSClusterStatus::ErrorDeletingNetworks, "Error deleting Networks", true},
    {AWSClusterStatus::ErrorDeletingSecurityGroup, "Error deleting Security Group", true},
    {AWSClusterStatus::ErrorDeletingSubnet, "Error deleting Subnet", true},
    {AWSClusterStatus::ErrorDeletingVPC, "Error deleting VPC", true},
};

}  // namespace

AWSClusterStatus ParseAWSClusterStatus(std::string_view text) {
  for (const auto& e : kEntries)
    if (e.text == text) return e.status;
  return AWSClusterStatus::Other;
}

std::string_view AWSClusterStatusText(AWSClusterStatus s) {
  for (const auto& e : kEntries)
    if (e.status == s) return e.text;
  return {};
}

// Reads the flag instead of testing the text for "Error", because ControllerNotAlive is a failure
// whose text lacks that word.
bool IsAWSFailure(AWSClusterStatus s) {
  for (const auto& e : kEntries)
    if (e.status == s) return e.failure;
  return false;
}

// Lists the build steps by hand, so a new one must be added here as well as to the table;
// otherwise it falls to the default and reads as not building.
bool IsAWSBuilding(AWSClusterStatus s) {
  switch (s) {
    case AWSClusterStatus::CreatingVPC:
    case AWSClusterStatus::CreatingSubnet:
    case AWSClusterStatus::CreatingSecurityGroup:
    case AWSClusterStatus::CreatingManagerInstance:
    case AWSClusterStatus::CreatingDKNodes:
      return true;
    default:
      return false;
  }
}

}  // namespace db
