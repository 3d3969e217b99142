// What a cluster leaves on the server's own host: its controller's public key as a line of the
// authorized-keys file (so the controller can open its SSH tunnel), its own RSA key pair in the
// ".ssh" folder of home_folder, and (own hardware) its web exposure by the exposure scripts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "errors/errors.hpp"
#include "models/clusters/key_line.hpp"

namespace models {

// "id_rsa_recipes_cluster_id_" + the cluster ID: the key pair's file name, also stored in the
// cluster row's SSHKeyPairName.
std::string ClusterKeyPairName(uint32_t clusterID);
// home_folder + "/.ssh/" + the pair's name (private key, PEM) and the same + ".pub".
std::string ClusterPrivateKeyPath(const confs::Configuration& conf, uint32_t clusterID);
std::string ClusterPublicKeyPath(const confs::Configuration& conf, uint32_t clusterID);

// Whether a line of the file (its line end and a carriage return before it left off) equals
// the text. A file that cannot be opened is an error (logged) and answers false.
base::Result<bool> findInFile(const uxlog::RequestLog& log, const std::string& path, std::string_view text);

// What an addition wrote: nothing when the key was already a line of the file, else the text
// appended to its end.
struct AuthorizedKeyAdd {
  bool written = false;
  std::string appended;
};
// Adds the key as a line of authorized_keys_file (made with mode 0600 when missing). A key that
// is not one well-formed key line (see PublicKeyLineError) is refused with that 422 and nothing
// is written, so that no path writes options, control characters or several lines.
base::Result<AuthorizedKeyAdd> addPublicKeyToAuthorizedKeys(app::Context& ctx, const std::string& key);
// Undoes an addition of this key: the appended text when the file still ends with it, else the
// key's lines. Nothing when the addition wrote nothing.
base::Error takeBackPublicKey(app::Context& ctx, const std::string& key, const AuthorizedKeyAdd& add);
// Removes every line that is the key, the last line included, keeping every other line as it
// is; an empty key touches nothing. Additions and removals of the file run one at a time.
base::Error removePublicKeyFromAuthorizedKeys(app::Context& ctx, const std::string& key);
// Removes the cluster's key line unless another live cluster has the same key (its controller
// opens its tunnel with that line). Runs under the port-draw lock, so no add that found the line
// in the file can store its row meanwhile; a failed read keeps the line.
base::Error removeClusterKeyUnlessShared(app::Context& ctx, const db::Cluster& cluster);


// The 422 of a key that is no such line: 10100105 "Failed to create cluster due to validation
// errors." with the field error 10100194 on "Public Key"; none for a well-formed line.
base::Error PublicKeyLineError(std::string_view key);
// The field error alone, for a validation that collects several.
errors::FieldError PublicKeyFieldError();

// Makes the cluster's 4096-bit RSA key pair (both files mode 0600, existing ones replaced) and
// stores the pair's name in the row, in the server's Locked mode.
base::Error CreateSSHKeyPair(app::Context& ctx, db::Cluster cluster);
// Removes the cluster's two key files; a missing file is no failure.
void RemoveSSHKeyPairFiles(app::Context& ctx, uint32_t clusterID);

// Runs "expose_cluster.sh" and, when the server has a domain, "secure_expose_cluster.sh", and
// writes their alerts; waits for both. In the server's Locked mode.
void exposeClusterAccess(app::Context& ctx, db::Cluster cluster);
// Starts "revoke_expose_cluster.sh" without waiting for it. In the server's Locked mode.
void revokeExposeClusterAccess(app::Context& ctx, uint32_t tunnelPort);

// The two above on the job pool with a context of their own (the caller's request ID and
// user), so that the caller does not wait.
void StartExposeClusterAccess(const app::Context& ctx, const db::Cluster& cluster);
void StartRevokeExposeClusterAccess(const app::Context& ctx, uint32_t tunnelPort);

}  // namespace models
