// A cluster's template repositories: added and removed on the cluster's controller, mirrored
// into the database and served from the mirror. Passwords and tokens go to the controller
// only: they are neither stored nor served.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/clusters/repo.hpp"

namespace models {

// The body of the add route and of the controller call; empty values are left out of JSON.
struct CreateRepoOpts {
  std::string Username;
  std::string Password;
  std::string RepoName;
  std::string URL;
  std::string Region;
  template <class V>
  void Fields(V& v) {
    v("Username", Username, {.json = "username"});
    v("Password", Password, {.json = "password"});
    v("RepoName", RepoName, {.json = "repository_name"});
    v("URL", URL, {.json = "url"});
    v("Region", Region, {.json = "region"});
  }
  std::string ToJSON() const;
};

// The controller's repository record, and the served one ("id" is the row ID there, and
// "password" and "token" are always empty).
struct Repo {
  uint32_t ID = 0;
  std::string Username;
  std::string Password;
  std::string RepoName;
  std::string URL;
  std::string Region;
  std::string Token;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Username", Username, {.json = "username"});
    v("Password", Password, {.json = "password"});
    v("RepoName", RepoName, {.json = "repository_name"});
    v("URL", URL, {.json = "url"});
    v("Region", Region, {.json = "region"});
    v("Token", Token, {.json = "token"});
  }
};

std::vector<Repo> SerializeRepos(const std::vector<db::Repo>& rows);
// The cluster's mirrored repositories (an empty list when there is none); a failed read is a 500.
base::Result<std::vector<Repo>> GetClusterRepos(app::Context& ctx, uint32_t clusterID);
base::Result<Repo> AddClusterRepo(app::Context& ctx, uint32_t clusterID, const CreateRepoOpts& opts);
base::Result<base::Empty> DeleteClusterRepo(app::Context& ctx, uint32_t clusterID, uint32_t repoID);
// The pull of the asset sync (registered as "UpdateReposForCluster").
void UpdateReposForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
