// The states an AWS cluster's "status" column passes through while the server builds it, brings
// it up on its manager VM or tears it down, and the error status each step leaves when it fails.
// The column holds a cluster's general states too (db::ClusterStatus); a text of neither list
// reads as Other and keeps its text.
#pragma once

#include <string_view>

namespace db {

enum class AWSClusterStatus {
  // the build
  CreatingVPC,
  CreatingSubnet,
  CreatingSecurityGroup,
  CreatingManagerInstance,
  CreatingDKNodes,
  // the bring-up
  PreparingManagerVM,
  PreparingStorageNodes,
  PreparingController,
  CompletingClusterCreation,
  // the failures of the build and the bring-up
  ErrorConnectingAWSService,
  ErrorCreatingVPC,
  ErrorCreatingSubnet,
  ErrorCreatingSecurityGroup,
  ErrorCreatingManagerVM,
  ErrorCreatingNics,
  ErrorCreatingDKNodes,
  ControllerNotAlive,
  ErrorPreparingNetworks,
  ErrorPreparingRacks,
  ErrorCheckingHealth,
  ErrorCreatingReverseTunnel,
  ErrorDisksExistence,
  ErrorCreatingSSHPairKeys,
  // the teardown and its failures
  DeletingPublicIPs,
  DeletingDKNodes,
  DeletingNetworks,
  DeletingSecurityGroup,
  DeletingSubnet,
  DeletingVPC,
  ErrorDeletingPublicIPs,
  ErrorDeletingDKNodes,
  ErrorDeletingNetworks,
  ErrorDeletingSecurityGroup,
  ErrorDeletingSubnet,
  ErrorDeletingVPC,
  Other,
};
AWSClusterStatus ParseAWSClusterStatus(std::string_view text);
// The column's text of a state; empty for Other.
std::string_view AWSClusterStatusText(AWSClusterStatus s);
// Whether the state is a step's failure (its alert says "Failure", not "Success").
bool IsAWSFailure(AWSClusterStatus s);
// Whether the state is one of the build's, before its bring-up: the cluster's objects are being
// made in AWS.
bool IsAWSBuilding(AWSClusterStatus s);

// The status of a build refused because the manager VM's files are not usable: this text and
// the reason.
inline constexpr std::string_view kManagerVMFilesError = "Error Manager VM Files: ";

}  // namespace db
