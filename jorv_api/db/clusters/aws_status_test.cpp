// The AWS states of a cluster's "status" column: each reads back as the text the column holds
// (the texts users and the pytest suites see), and a failure is exactly an "Error..." text or
// the controller's "Controller is Not Alive".
#include "db/clusters/aws_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace db {
namespace {

// Checks each state in both directions and derives the expected classes from its text. "Creating
// VPC" must be building and no failure. "Error Creating VPC" also contains "Creating", but its
// "Error" makes it a failure and rules out building. "Completing Cluster Creation" is neither,
// since "Creation" is not "Creating".
TEST(AWSClusterStatus, TextsReadBackAndFailuresAreTheErrorTexts) {
  using S = AWSClusterStatus;
  // The texts are spelled out again instead of taken from the table under test, so a changed
  // spelling there fails here. A new state is covered only once it has a line in this list.
  const std::pair<S, const char*> texts[] = {
      {S::CreatingVPC, "Creating VPC"},
      {S::CreatingSubnet, "Creating Subnet"},
      {S::CreatingSecurityGroup, "Creating Security Group"},
      {S::CreatingManagerInstance, "Creating Manager Instance"},
      {S::CreatingDKNodes, "Creating DKNodes"},
      {S::PreparingManagerVM, "Preparing Manager VM"},
      {S::PreparingStorageNodes, "Preparing Storage Nodes"},
      {S::PreparingController, "Preparing Quenlor Controller"},
      {S::CompletingClusterCreation, "Completing Cluster Creation"},
      {S::ErrorConnectingAWSService, "Error Connecting AWS Service"},
      {S::ErrorCreatingVPC, "Error Creating VPC"},
      {S::ErrorCreatingSubnet, "Error Creating Subnet"},
      {S::ErrorCreatingSecurityGroup, "Error Creating Security Group"},
      {S::ErrorCreatingManagerVM, "Error Creating ManagerVM"},
      {S::ErrorCreatingNics, "Error Creating Nics"},
      {S::ErrorCreatingDKNodes, "Error Creating DK Nodes"},
      {S::ControllerNotAlive, "Controller is Not Alive"},
      {S::ErrorPreparingNetworks, "Error preparing Networks"},
      {S::ErrorPreparingRacks, "Error Preparing Racks"},
      {S::ErrorCheckingHealth, "Error Checking cluster's health"},
      {S::ErrorCreatingReverseTunnel, "Error Creating Reverse Tunnel"},
      {S::ErrorDisksExistence, "Error Disks existence"},
      {S::ErrorCreatingSSHPairKeys, "Error Creating SSH pair keys"},
      {S::DeletingPublicIPs, "Deleting public IPs"},
      {S::DeletingDKNodes, "Deleting DK Nodes"},
      {S::DeletingNetworks, "Deleting Networks"},
      {S::DeletingSecurityGroup, "Deleting Security Group"},
      {S::DeletingSubnet, "Deleting Subnet"},
      {S::DeletingVPC, "Deleting VPC"},
      {S::ErrorDeletingPublicIPs, "Error deleting public IPs"},
      {S::ErrorDeletingDKNodes, "Error deleting DK Nodes"},
      {S::ErrorDeletingNetworks, "Error deleting Networks"},
      {S::ErrorDeletingSecurityGroup, "Error deleting Security Group"},
      {S::ErrorDeletingSubnet, "Error deleting Subnet"},
      {S::ErrorDeletingVPC, "Error deleting VPC"},
  };
  for (const auto& [s, text] : texts) {
    // Adds the text to any failure message, so the output shows which pair of the loop broke.
    SCOPED_TRACE(text);
    EXPECT_EQ(AWSClusterStatusText(s), text);
    EXPECT_EQ(ParseAWSClusterStatus(text), s);
    const std::string t = text;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with "Error".
    EXPECT_EQ(IsAWSFailure(s), t.rfind("Error", 0) == 0 || t == "Controller is Not Alive");
    // Building: a "Creating" text that is no error (the deletion waits for these).
    EXPECT_EQ(IsAWSBuilding(s), t.find("Creating") != std::string::npos && t.find("Error") == std::string::npos);
  }
  // These must not match any state: a general cluster status, the manager VM files error with its
  // reason attached, a known text in the wrong letter case, and an empty text.
  for (const char* other : {"enabled", "Error Manager VM Files: corald.conf", "creating vpc", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ParseAWSClusterStatus(other), S::Other);
  }
  EXPECT_EQ(AWSClusterStatusText(S::Other), "");
  // Texts that parse as Other are thus not reported as failures, even one that begins with
  // "Error", such as the manager VM files error above.
  EXPECT_FALSE(IsAWSFailure(S::Other));
}

}  // namespace
}  // namespace db
