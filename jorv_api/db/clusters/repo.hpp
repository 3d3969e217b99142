// The image-template repositories of every cluster.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Repo : sql::Model {
  static constexpr const char* kTable = "repos";
  // The generic column-subset update would store the secrets in plain: UpdateFields seals them.
  static constexpr bool kSealedSecrets = true;

  uint32_t QuenlorID = 0;
  uint32_t ClusterID = 0;
  std::string Username;
  // Password and Token are secrets that go to the controller only: the repositories' model
  // clears them before every write, so no row holds one. Should a row ever be given one, the
  // writes still seal it under the server's RSA key pair (see mycrypto) and the reads open it.
  std::string Password;
  std::string RepoName;
  std::string URL;
  std::string Region;
  std::string Token;

  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("Username", Username, {.type = "text"});
    v("Password", Password, {.type = "text"});
    v("RepoName", RepoName);
    v("URL", URL);
    v("Region", Region);
    // Sealed, a token no longer fits a varchar(255).
    v("Token", Token, {.type = "text"});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  // Writes only the named fields (see sql::Update), secrets among them sealed.
  base::Error UpdateFields(Handle& tx, std::initializer_list<std::string_view> fields);
  base::Error Delete(Handle& tx);
};

base::Result<Repo> GetRepoByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<Repo> GetRepoByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID, uint32_t quenlorID);
base::Error DeleteReposByCluster(Handle& tx, uint32_t clusterID);
base::Result<std::vector<Repo>> GetReposByClusterID(Handle& tx, uint32_t clusterID);

}  // namespace db
